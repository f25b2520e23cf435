// The top-fan board over a stage of the live frame's shape, fed by the assistant
// page; in edit mode the board can be dragged and resized, and where it ends up
// goes back to the page.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const edit = new URLSearchParams(location.search).has('edit');
  let data = null;
  let idx = 0;
  let lastSwitch = Date.now();
  let lastKey = '';
  let dragging = false;
  let drag = null;

  if (edit) document.body.classList.add('edit');

  const fanOf = () => (data && isObject(data.fan) ? data.fan : null);
  const boardsOf = (fan) => (fan && Array.isArray(fan.boards) ? fan.boards : []);
  const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

  function posOf(fan) {
    if (!isObject(fan.pos)) fan.pos = {};
    return fan.pos;
  }

  function onData(d) {
    data = d;
    if (idx >= boardsOf(fanOf()).length) idx = 0;
    draw();
  }

  function place(fan) {
    const pos = isObject(fan.pos) ? fan.pos : {};
    const wrap = $('fanWrap');
    wrap.style.left = num(pos.x, 0.04) * 100 + 'vw';
    wrap.style.top = num(pos.y, 0.16) * 100 + 'vh';
    wrap.style.width = num(pos.w, 0.44) * 100 + 'vw';
  }

  function render(fan, force) {
    const boards = boardsOf(fan);
    const board = boards[idx % boards.length] || {};
    const sample = window.FanBoard ? window.FanBoard.SAMPLE.slice(0, 5) : [];
    const rows = Array.isArray(board.rows) && board.rows.length ? board.rows : sample;
    const model = { mode: fan.mode, style: fan.style, title: fan.title, avatar: fan.avatar, score: fan.score, speed: fan.tickerSpeed, label: board.label, rows };
    const key = JSON.stringify(model);
    if (key === lastKey && !force) return;
    lastKey = key;
    if (window.FanBoard) window.FanBoard.render($('fan'), model);
  }

  function draw(force) {
    const safe = data && isObject(data.safe) ? data.safe : {};
    $('safeTop').style.height = num(safe.top, 0.13) * 100 + 'vh';
    $('safeBot').style.height = num(safe.bottom, 0.2) * 100 + 'vh';
    const fan = fanOf();
    const wrap = $('fanWrap');
    const boards = boardsOf(fan);
    if (!fan || !boards.length) { wrap.hidden = true; return; }
    wrap.hidden = false;
    wrap.style.opacity = fan.on === true ? '1' : '0.45';
    if (!dragging) place(fan);
    const rotate = num(fan.rotateSec, 0) || 12;
    if (boards.length > 1 && Date.now() - lastSwitch > rotate * 1000) {
      lastSwitch = Date.now();
      idx = (idx + 1) % boards.length;
      wrap.classList.add('fade');
      setTimeout(() => { lastKey = ''; const now = fanOf(); if (now && boardsOf(now).length) render(now, false); wrap.classList.remove('fade'); }, 350);
      return;
    }
    render(fan, force);
  }

  // Only the page that holds this frame feeds it.
  window.addEventListener('message', (e) => {
    if (e.source !== window.parent || e.origin !== location.origin) return;
    if (!isObject(e.data) || e.data.type !== 'overlay' || typeof e.data.data !== 'string') return;
    let parsed;
    try { parsed = JSON.parse(e.data.data); } catch (err) { return; }
    if (isObject(parsed)) onData(parsed);
  });

  const round4 = (v) => Math.round(v * 10000) / 10000;
  const clamp = (v, low, high) => Math.min(high, Math.max(low, v));

  const wrap = $('fanWrap');
  wrap.addEventListener('pointerdown', (e) => {
    const fan = fanOf();
    if (!edit || !fan) return;
    const pos = posOf(fan);
    drag = { kind: e.target === $('grip') ? 'size' : 'move', x: e.clientX, y: e.clientY,
      start: { x: num(pos.x, 0.04), y: num(pos.y, 0.16), w: num(pos.w, 0.44) } };
    dragging = true;
    wrap.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  wrap.addEventListener('pointermove', (e) => {
    const fan = fanOf();
    if (!dragging || !drag || !fan) return;
    const pos = posOf(fan);
    const dx = (e.clientX - drag.x) / window.innerWidth;
    const dy = (e.clientY - drag.y) / window.innerHeight;
    if (drag.kind === 'move') {
      const w = num(pos.w, drag.start.w);
      pos.x = clamp(drag.start.x + dx, 0, 1 - w);
      pos.y = clamp(drag.start.y + dy, 0, 0.97);
    } else {
      const least = fan.mode === 'board' ? 0.22 : 0.4;
      const x = num(pos.x, drag.start.x);
      pos.w = Math.min(Math.max(drag.start.w + dx, least), 1 - x);
    }
    place(fan);
  });
  wrap.addEventListener('pointerup', () => {
    const fan = fanOf();
    if (!dragging) return;
    dragging = false;
    drag = null;
    if (!fan) return;
    const pos = posOf(fan);
    window.parent.postMessage({ type: 'fanpos', mode: fan.mode, pos: { x: round4(num(pos.x, 0.04)), y: round4(num(pos.y, 0.16)), w: round4(num(pos.w, 0.44)) } }, '*');
  });

  setInterval(() => draw(false), 1000);
  draw(false);
})();
