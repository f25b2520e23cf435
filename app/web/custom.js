// The selected game's own pages and settings below the chooser: its custom page
// and the music page in frames served by the line's core, and the rules form
// built from the game's configuration schema.
import { $, esc, icons, toast, hasOwn, textOf } from './ui.js';
import { view, curPort } from './state.js';
import { renderGames } from './chooser.js';
import { rpc, poll } from './app.js';

const PREP_RETRY_MS = 2000;
const FRAME_MIN_H = 200;
const FRAME_MAX_H = 4000;
// Game-supplied pages run in these frames: they may script themselves and their
// own origin, but never navigate this window or open others.
const FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-forms allow-modals allow-downloads';

let prepBusy = false;
const prepFail = new Map();
let customKey = '';
let cfgKey = '';
const cfgOpen = new Map();
let musicKey = '';

// A switch of the shown game draws its panels afresh.
export function forgetCustomKeys() {
  customKey = '';
  cfgKey = '';
  musicKey = '';
}

function WAIT_HTML(what) {
  return `<div class="customOff"><p><span class="spin"></span> Đang mở ${esc(what)}… chờ vài giây, không cần bấm gì.</p></div>`;
}

function gameEntry(games, id) {
  return id ? games.find((g) => g.id === id) : undefined;
}

// A core page of the shown line, always on the loopback address and a line's port.
function linePageAddress(path, query) {
  const port = curPort();
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  const base = `http://127.0.0.1:${port}`;
  const address = base + '/' + encodeURI(String(path).replace(/^\/+/, '')) + query;
  try {
    const parsed = new URL(address);
    return parsed.protocol === 'http:' && parsed.host === `127.0.0.1:${port}` ? address : null;
  } catch (e) {
    return null;
  }
}

function frameHtml(id, address) {
  if (!address) return '<div class="empty">Không mở được trang của game.</div>';
  return `<iframe id="${id}" class="customFrame" sandbox="${FRAME_SANDBOX}" src="${esc(address)}"></iframe>`;
}

// ---- Preparing the selected game ---------------------------------------------

export async function prepGame(id) {
  const key = view.curLine + '|' + id;
  if (prepBusy || (prepFail.has(key) && Date.now() - prepFail.get(key) < PREP_RETRY_MS)) return;
  prepBusy = true;
  try {
    await rpc('core.prep', { game: id }, 30000);
  } catch (e) {
    prepFail.set(key, Date.now());
  }
  prepBusy = false;
  poll();
}

// ---- Custom panel ------------------------------------------------------------

export function renderCustom(games, sel, running, prep) {
  const game = gameEntry(games, sel);
  const panel = $('customPanel');
  if (!game || !game.custom) {
    panel.hidden = true;
    customKey = '';
    return;
  }
  panel.hidden = false;
  $('customTitle').textContent = 'Tùy chỉnh · ' + textOf(game.name);
  const live = view.core.up && (game.id === running || game.id === prep);
  const key = live ? curPort() + '|' + game.id : 'off|' + game.id + (running ? '|run' : '|wait');
  if (key === customKey) return;
  customKey = key;
  const body = $('customBody');
  if (live) body.innerHTML = frameHtml('customFrame', linePageAddress(game.custom, '?embed=1'));
  else if (!running) body.innerHTML = WAIT_HTML('phần tùy chỉnh');
  else showStartBox(body, 'Đang chạy game khác. Bấm <b>Bắt đầu game</b> để đổi sang game này và tùy chỉnh.', 'customStart', 'Đổi sang game này');
}

// The box shown while another game runs; its button is the Start button's.
function showStartBox(body, text, id, label) {
  body.innerHTML = `<div class="customOff"><p>${text}</p>`
    + `<button id="${id}" class="btn pri"><i data-lucide="play"></i><span>${esc(label)}</span></button></div>`;
  $(id).addEventListener('click', () => $('btnStart').click());
  icons();
}

// ---- Rules and voice form ----------------------------------------------------

function configControl(item, value) {
  const key = esc(item.key);
  if (item.type === 'bool') {
    return `<label class="sw"><input type="checkbox" data-k="${key}"${value ? ' checked' : ''}><i></i></label>`;
  }
  if (item.type === 'select') {
    const options = Array.isArray(item.options) ? item.options : [];
    const chosen = Math.max(0, options.findIndex((o) => o && o.value === value));
    return `<select class="sel" data-k="${key}">` + options.map((o, i) =>
      `<option value="${esc(o && o.value)}"${i === chosen ? ' selected' : ''}>${esc(o && o.label)}</option>`).join('') + '</select>';
  }
  if (item.type === 'number') {
    const bound = (name) => (item[name] === undefined || item[name] === null ? '' : ` ${name}="${esc(item[name])}"`);
    const step = item.step === undefined || item.step === null ? '1' : item.step;
    return `<input class="num" type="number" data-k="${key}" value="${esc(value)}"${bound('min')}${bound('max')} step="${esc(step)}">`
      + `<span class="unit">${esc(item.unit || '')}</span>`;
  }
  return `<label class="inp txt"><input type="text" data-k="${key}" value="${esc(value)}" maxlength="500" spellcheck="false"></label>`;
}

function configGroups(schema) {
  const groups = new Map();
  for (const item of schema) {
    const name = textOf(item.group);
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(item);
  }
  return groups;
}

function typingInForm() {
  const focused = document.activeElement;
  if (!focused || !$('cfgBody').contains(focused)) return false;
  return (focused.tagName === 'INPUT' && focused.type !== 'checkbox') || focused.tagName === 'SELECT';
}

export function renderConfig(games, sel, running, prep) {
  const cf = view.st.config;
  const game = gameEntry(games, sel);
  const schema = cf && Array.isArray(cf.schema) ? cf.schema.filter((item) => item && item.key !== undefined) : [];
  const panel = $('cfgPanel');
  if (!cf || !game || cf.game !== sel || (sel !== running && sel !== prep) || !view.core.up || !schema.length) {
    panel.hidden = true;
    cfgKey = '';
    return;
  }
  panel.hidden = false;
  $('cfgTitle').textContent = 'Luật & giọng đọc · ' + textOf(game.name);
  const key = JSON.stringify([view.curLine, cf.game, schema.map((item) => item.key), cf.values, cf.changed]);
  if (key === cfgKey || typingInForm()) return;
  cfgKey = key;
  const values = cf.values && typeof cf.values === 'object' ? cf.values : {};
  const changed = Array.isArray(cf.changed) ? cf.changed : [];
  let first = true;
  let html = '';
  for (const [name, items] of configGroups(schema)) {
    const open = cfgOpen.has(name) ? cfgOpen.get(name) === true : first;
    first = false;
    html += `<details class="cfgGroup" data-g="${esc(name)}"${open ? ' open' : ''}><summary>${esc(name)}</summary>`;
    for (const item of items) {
      const note = item.note ? `<small>${esc(item.note)}</small>` : '';
      html += `<div class="cfgRow${changed.includes(item.key) ? ' changed' : ''}"><div class="lb"><span>${esc(item.label)}</span>${note}</div>`
        + configControl(item, hasOwn(values, item.key) ? values[item.key] : undefined) + '</div>';
    }
    html += '</details>';
  }
  $('cfgBody').innerHTML = html;
}

function redrawConfig() {
  cfgKey = '';
  if (view.st) renderGames();
}

async function sendConfig(control) {
  const cf = view.st && view.st.config;
  if (!cf) return;
  const value = control.type === 'checkbox' ? control.checked : control.value;
  try {
    const answer = await rpc('core.setConfig', { game: cf.game, values: { [control.dataset.k]: value } }, 5000);
    if (answer && answer.game && view.st) view.st.config = answer;
  } catch (e) {
    toast((e && e.message) || 'Không lưu được', true);
  }
  if (document.activeElement === control) control.blur();
  redrawConfig();
}

async function resetConfig() {
  if (!view.st || !view.st.config) return;
  try {
    const answer = await rpc('core.resetConfig', {}, 5000);
    if (answer && answer.game && view.st) view.st.config = answer;
    toast('Đã đưa luật và giọng đọc của game này về mặc định.');
  } catch (e) {
    toast((e && e.message) || 'Không đặt lại được', true);
  }
  redrawConfig();
}

// ---- Music page --------------------------------------------------------------

export function renderMusic(games, sel, running, prep) {
  const id = view.core.up && running ? running : sel;
  const game = gameEntry(games, id);
  const live = !!game && view.core.up && (game.id === running || game.id === prep);
  let key;
  if (!game) key = 'none';
  else if (!game.music) key = 'no|' + game.id;
  else if (live) key = curPort() + '|' + game.id;
  else key = (running ? 'off|' : 'wait|') + game.id;
  if (key === musicKey) return;
  musicKey = key;
  $('musicTitle').textContent = game ? 'Nhạc nền · ' + textOf(game.name) : 'Nhạc nền';
  const body = $('musicBody');
  if (!game) {
    body.innerHTML = '<div class="empty">Chọn game ở tab Live trước.</div>';
  } else if (!game.music) {
    body.innerHTML = '<div class="empty">Game này chưa có phần set nhạc nền.</div>';
  } else if (live) {
    const music = String(game.music);
    body.innerHTML = frameHtml('musicFrame', linePageAddress(music, (music.includes('?') ? '&' : '?') + 'embed=1'));
  } else if (!running) {
    body.innerHTML = WAIT_HTML('phần nhạc nền');
  } else {
    showStartBox(body, 'Bấm <b>Bắt đầu game</b> để set nhạc nền: thêm file hoặc link YouTube, thứ tự phát, âm lượng.', 'musicStart', 'Bắt đầu game này');
  }
}

// ---- Frame heights -----------------------------------------------------------

// Only the frame this page made, from the origin it was given, sets its height.
function takeFrameHeight(frameId, e) {
  const frame = $(frameId);
  if (!frame || frame.tagName !== 'IFRAME' || e.source !== frame.contentWindow) return;
  let expected;
  try { expected = new URL(frame.src).origin; } catch (err) { return; }
  if (e.origin !== expected) return;
  const data = e.data;
  if (!data || typeof data !== 'object' || !data.fwCustomH) return;
  const height = Number(data.fwCustomH);
  const clamped = Math.min(FRAME_MAX_H, Math.max(FRAME_MIN_H, Number.isFinite(height) ? height : 0));
  frame.style.height = clamped + 'px';
}

export function bindCustom() {
  $('cfgBody').addEventListener('change', (e) => {
    const control = e.target.closest('[data-k]');
    if (control) sendConfig(control);
  });
  // Only the user's own opening and closing is kept, not the default of a redraw.
  $('cfgBody').addEventListener('click', (e) => {
    const summary = e.target.closest('.cfgGroup > summary');
    if (summary) cfgOpen.set(summary.parentElement.dataset.g, !summary.parentElement.open);
  });
  $('cfgReset').addEventListener('click', resetConfig);
  window.addEventListener('message', (e) => takeFrameHeight('customFrame', e));
  window.addEventListener('message', (e) => takeFrameHeight('musicFrame', e));
}
