// The live helper's layer over a game page: the top-fan board and the reader's
// voice, played on the line's own audio output. Driven from the desktop program
// through window.__fwOv; reports go back to its preview server at __APP_PORT__.
(function () {
  'use strict';
  if (window.top !== window || window.__fwOv) return;
  var APP = 'http://127.0.0.1:__APP_PORT__';
  var TOKEN = '__APP_TOKEN__';
  var CSS = '__CSS__';
  var VI_RANGE = 'U+0102-0103,U+0110-0111,U+0128-0129,U+0168-0169,U+01A0-01A1,U+01AF-01B0,U+0300-0301,U+0303-0304,U+0308-0309,U+0323,U+0329,U+1EA0-1EF9,U+20AB';
  var LATIN_RANGE = 'U+0000-00FF,U+2000-206F,U+2605';
  var root = null;
  var data = null;
  var idx = 0;
  var lastSwitch = Date.now();
  var lastKey = '';
  var q = { data: null, speak: [] };
  var sinkCache = {};
  var ovAudio = new Audio();
  ovAudio.preload = 'auto';
  var unlocked = false;
  var current = null;
  var appliedSink = '';
  // Output lookups under way, by key, so a reading joins the one begun at mounting.
  var lookups = {};
  // Ids of items whose caller gave up waiting: they never start after that.
  var givenUp = {};

  function el(id) { return root && root.getElementById(id); }

  function mount() {
    if (root || !document.body) return;
    if (document.head) {
      var faces = document.createElement('style');
      faces.textContent =
        "@font-face{font-family:'FWBVP';font-weight:700;font-style:normal;src:url('" + APP + "/fonts/be-vietnam-pro-vietnamese-700-normal.woff2') format('woff2');unicode-range:" + VI_RANGE + "}" +
        "@font-face{font-family:'FWBVP';font-weight:700;font-style:normal;src:url('" + APP + "/fonts/be-vietnam-pro-latin-700-normal.woff2') format('woff2');unicode-range:" + LATIN_RANGE + "}";
      document.head.appendChild(faces);
    }
    var host = document.createElement('div');
    host.id = '__fw_overlay';
    host.setAttribute('style', 'position:fixed;inset:0;pointer-events:none;z-index:2147483647;background:transparent');
    document.body.appendChild(host);
    root = host.attachShadow({ mode: 'open' });
    var sheet = document.createElement('style');
    sheet.textContent = CSS + ' :host{all:initial} .fanwrap{position:absolute;transition:opacity .35s} .fanwrap.fade{opacity:0}';
    root.appendChild(sheet);
    var wrap = document.createElement('div');
    wrap.id = 'fanWrap';
    wrap.className = 'fanwrap';
    wrap.style.display = 'none';
    wrap.appendChild(Object.assign(document.createElement('div'), { id: 'fan' }));
    root.appendChild(wrap);
    if (q.data) { var d = q.data; q.data = null; setData(d); }
    var waiting = q.speak.splice(0);
    waiting.forEach(function (m) { speak(m); });
    // The first lookup of a fresh window can take seconds (the microphone grant, the
    // device list): it is done now for the page's own output, not inside a reading's limit.
    var out = '';
    try { out = new URLSearchParams(location.search).get('out') || ''; } catch (e) { out = ''; }
    findSink(out);
  }

  function boardsOf(d) {
    var fan = d && d.fan;
    return fan && Array.isArray(fan.boards) ? fan.boards : [];
  }

  function setData(d) {
    data = d;
    if (idx >= boardsOf(d).length) idx = 0;
    if (!root) { q.data = d; return; }
    draw();
  }

  function modelOf(fan, board) {
    return { mode: fan.mode, style: fan.style, title: fan.title, label: board.label, rows: board.rows,
      avatar: fan.avatar, score: fan.score, speed: fan.tickerSpeed };
  }

  function renderBoard() {
    var fan = data && data.fan;
    var boards = boardsOf(data);
    if (!fan || !boards.length) return;
    var model = modelOf(fan, boards[idx % boards.length] || {});
    var key = JSON.stringify(model);
    if (key === lastKey) return;
    lastKey = key;
    // A bad row never breaks the page.
    try { window.__FWFanBoard.render(el('fan'), model); } catch (e) { console.warn('[Fernwick] Không vẽ được bảng fan:', e); }
  }

  function draw() {
    if (!root) return;
    var wrap = el('fanWrap');
    var fan = data && data.fan;
    var boards = boardsOf(data);
    if (!fan || fan.on !== true || !boards.length) { wrap.style.display = 'none'; return; }
    var pos = fan.pos || {};
    var x = typeof pos.x === 'number' ? pos.x : 0.04;
    var y = typeof pos.y === 'number' ? pos.y : 0.16;
    var w = typeof pos.w === 'number' ? pos.w : 0.44;
    wrap.style.display = '';
    wrap.style.left = x * 100 + 'vw';
    wrap.style.top = y * 100 + 'vh';
    wrap.style.width = w * 100 + 'vw';
    var period = (Number(fan.rotateSec) || 12) * 1000;
    if (boards.length > 1 && Date.now() - lastSwitch > period) {
      lastSwitch = Date.now();
      idx = (idx + 1) % boards.length;
      wrap.classList.add('fade');
      setTimeout(function () {
        lastKey = '';
        renderBoard();
        wrap.classList.remove('fade');
      }, 350);
      return;
    }
    renderBoard();
  }

  // A report that fails is only told here: the desktop program's waiter has its own time limit.
  function report(id, body) {
    var failed = function (e) { console.warn('[Fernwick] Không báo được lượt đọc ' + id + ' đã xong:', e); };
    try {
      fetch(APP + '/ov/ended?id=' + encodeURIComponent(id) + '&k=' + TOKEN, { method: 'POST', mode: 'no-cors', body: JSON.stringify(body) })
        .catch(failed);
    } catch (e) {
      failed(e);
    }
  }

  function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

  function findSink(key) {
    if (!key) return Promise.resolve('');
    if (Object.prototype.hasOwnProperty.call(sinkCache, key)) return Promise.resolve(sinkCache[key]);
    if (!lookups[key]) lookups[key] = lookUpSink(key).then(function (id) { delete lookups[key]; return id; });
    return lookups[key];
  }

  async function lookUpSink(key) {
    if (!unlocked) {
      try {
        var stream = await navigator.mediaDevices.getUserMedia({ audio: true });
        stream.getTracks().forEach(function (t) { t.stop(); });
        unlocked = true;
      } catch (e) {
        // Refused: the next new key asks again.
        console.warn('[Fernwick] Không được dùng micro nên chưa thấy tên loa:', e);
      }
    }
    var id = '';
    try {
      var devices = await navigator.mediaDevices.enumerateDevices();
      var want = String(key).toLowerCase();
      for (var i = 0; i < devices.length; i++) {
        if (devices[i].kind === 'audiooutput' && String(devices[i].label).toLowerCase().indexOf(want) >= 0) { id = devices[i].deviceId; break; }
      }
    } catch (e) { id = ''; }
    sinkCache[key] = id;
    return id;
  }

  async function speak(m) {
    m = m || {};
    if (!root) { q.speak.push(m); return; }
    var began = Date.now();
    while (window.__fwGameSpeaking === true && Date.now() - began < 6000)
      await new Promise(function (r) { setTimeout(r, 150); });
    if (givenUp[m.id]) { delete givenUp[m.id]; return; }
    if (current) current.stop();
    window.__fwOvSpeaking = true;
    var src = m.url || ('data:' + m.mime + ';base64,' + m.data);
    var objectUrl = null;
    if (m.url && String(m.url).indexOf('data:') !== 0) {
      try {
        var answer = await fetch(m.url, { cache: 'no-store' });
        if (answer.ok) {
          var blob = await answer.blob();
          if (blob.size > 44) { objectUrl = URL.createObjectURL(blob); src = objectUrl; }
        }
      } catch (e) { src = m.url; }
    }
    var player = ovAudio;
    player.preservesPitch = true;
    // A new source resets the rate to the default one, so both are set.
    var rate = clamp(Number(m.rate) || 1, 0.5, 2);
    player.defaultPlaybackRate = rate;
    player.playbackRate = rate;
    var volume = m.volume === undefined || m.volume === null ? 1 : Number(m.volume);
    player.volume = clamp(isFinite(volume) ? volume : 1, 0, 1);
    var ended = false;
    var item = {};
    function finish(body) {
      if (ended) return;
      ended = true;
      window.__fwOvSpeaking = false;
      player.onended = null;
      player.onerror = null;
      if (current === item) current = null;
      if (objectUrl) setTimeout(function () { URL.revokeObjectURL(objectUrl); }, 500);
      report(m.id, body);
    }
    item.stop = function () { player.pause(); finish({ skipped: true }); }; // pause() never throws, playing or not
    player.onended = function () { finish({ dur: player.duration }); };
    player.onerror = function () { finish({ error: 'phát lỗi' }); };
    try {
      var sink = await findSink(m.outKey);
      if (sink && sink !== appliedSink && typeof player.setSinkId === 'function') {
        await player.setSinkId(sink);
        appliedSink = sink;
      }
    } catch (e) {
      console.warn('[Fernwick] Không chuyển được loa cho giọng đọc, giữ loa cũ:', e);
    }
    if (givenUp[m.id]) { delete givenUp[m.id]; finish({ skipped: true }); return; }
    current = item;
    player.src = src;
    player.playbackRate = rate;
    try { await player.play(); } catch (e) { finish({ error: String(e && e.message || e) }); }
  }

  window.__fwOv = {
    data: function (d) { setData(d); },
    speak: function (m) { return speak(m); },
    // With the id of an item whose caller stopped waiting, that item is also kept from starting.
    stop: function (id) {
      if (id !== undefined && id !== null) {
        // Ids of items that had ended already are never taken back: the table is kept small.
        if (Object.keys(givenUp).length >= 64) givenUp = {};
        givenUp[id] = true;
      }
      if (current) current.stop();
    }
  };
  setInterval(draw, 1000);
  if (document.readyState !== 'loading') mount();
  else document.addEventListener('DOMContentLoaded', mount);
  window.addEventListener('load', mount);
})();
