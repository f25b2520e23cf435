// The main window's page: one poll a second keeps every page in step with the
// native side and the core; every core call goes through the rpc channel. This
// file draws the Live page and the window's frame; the other pages come from
// their own modules, and main.js starts them all.
import { $, esc, fmt, icons, toast, errText, ask, setBtn, setBtnOnce, storageGet, storageSet, cleanUser, logFailure, toastFailure } from './ui.js';
import { view, EULER_MASK, OUT_BASE, summaryOf, portOf, curPort, curSummary } from './state.js';
import { checkCatalogue, refreshThumbs, renderGames, forgetChooserKeys, forgetGamesKey } from './chooser.js';
import { pvSync, renderCtl, renderFans } from './control.js';
import { readLog, renderFix, refreshChrome, loadHelp } from './repair.js';
import { aSub, openAssist, loadAssist, pollTts } from './assist.js';

// ---- Page-wide state -------------------------------------------------------

// The last state of every line seen, so that a switch shows one at once.
const stCache = {};
let ttwv = { shown: {}, active: {}, blockVideo: true };
const liveSince = {};
// True while a poll runs; the test suites wait on it too.
export let busy = false;

// Drawing keys: a renderer that builds markup returns at once while its key is unchanged.
let linksKey = '';
let linesKey = '';
let outKeyMemo = '';
let cableDone = false;
const linksShown = new Set();
let linksDrawn = [];
let starting = false;
// Raised when the page learns of a change before the core and the native side report it (a
// game just stopped): a poll that began earlier may bring answers from before the change, and
// drops them instead of drawing them.
let knownChange = 0;

// Where the page sends people for an Euler key.
const EULER_DASHBOARD = 'https://www.eulerstream.com/dashboard';

const TT_MODES = {
  auto: { toast: 'Tự động (Euler dự phòng)' },
  euler_first: { toast: 'Ưu tiên Euler', pill: 'Ưu tiên Euler · Máy dự phòng' },
  webview_only: { toast: 'Chỉ bắt trên máy', pill: 'Chỉ bắt trên máy' },
};

const LINK_MASK = '•'.repeat(20);
const STAT_IDS = ['sViewers', 'sChat', 'sLike', 'sCoins', 'sActive', 'sTime'];

// ---- Calls to the shown line's core ------------------------------------------

export function rpc(method, params, ms) {
  return window.fw.rpc(curPort(), method, params, ms);
}

async function actAt(port, method, params, okMsg, ms) {
  try {
    const result = await window.fw.rpc(port, method, params, ms);
    if (okMsg) toast(okMsg);
    poll();
    return result;
  } catch (e) {
    toast(errText(e), true);
    return null;
  }
}

export function act(method, params, okMsg, ms) {
  return actAt(curPort(), method, params, okMsg, ms);
}

// ---- Theme and palette -----------------------------------------------------

const darkQuery = matchMedia('(prefers-color-scheme: dark)');

function isDark() {
  const theme = document.documentElement.dataset.theme;
  return theme === undefined ? darkQuery.matches : theme === 'dark';
}

function paintThemeBtn() {
  $('btnTheme').innerHTML = `<i data-lucide="${isDark() ? 'sun' : 'moon'}"></i>`;
  icons();
}

function toggleTheme() {
  const next = isDark() ? 'light' : 'dark';
  document.documentElement.dataset.theme = next;
  storageSet('fw-theme', next);
  // The page keeps the chosen theme either way; only the native side may miss it.
  const unsent = (e) => logFailure('không báo được giao diện sáng/tối cho chương trình', e);
  try { window.fw.setTheme(next).catch(unsent); } catch (e) { unsent(e); }
  paintThemeBtn();
}

function bindPalette() {
  const stored = storageGet('fw-pal');
  for (const radio of document.querySelectorAll('input[name="fw-pal"]')) {
    if (radio.value === stored) radio.checked = true;
    radio.addEventListener('change', () => { if (radio.checked) storageSet('fw-pal', radio.value); });
  }
}

// ---- Pages -----------------------------------------------------------------

export function go(p) {
  view.page = p;
  for (const item of document.querySelectorAll('#nav a')) item.classList.toggle('on', item.dataset.p === p);
  for (const section of document.querySelectorAll('main > section.page')) section.hidden = section.id !== 'p-' + p;
  if (p === 'log') readLog(true);
  else if (p === 'fix') refreshChrome();
  else if (p === 'help') loadHelp();
  else if (p === 'assist') openAssist();
  pvSync();
}

function render() {
  renderTop();
  renderLines();
  if (!view.core.up || !view.st) { renderOffline(); return; }
  if (view.filledLine !== view.curLine) fillInputs();
  renderStats();
  renderGames();
  renderOut();
  renderStatus();
  renderLinks();
  pvSync();
  renderCtl();
  renderFans();
  renderFix();
}

// ---- Poll ------------------------------------------------------------------

export async function poll() {
  if (busy) return;
  busy = true;
  const change = knownChange;
  const current = () => change === knownChange;
  try {
    view.core = (await window.fw.coreStatus()) || { up: false, msg: '' };
    if (view.core.up) {
      try {
        const list = await window.fw.rpc(view.basePort, 'lines.list', null, 3000);
        if (current()) view.lines = Array.isArray(list) ? list : [];
      } catch (e) {
        // The previous list stays.
        logFailure('không đọc được danh sách line', e);
      }
      if (view.lines.length && !summaryOf(view.curLine)) {
        view.curLine = view.lines[0].id;
        view.filledLine = 0;
      }
      // A line switch during the wait must not receive the other line's state.
      const line = view.curLine;
      try {
        const state = await window.fw.rpc(portOf(line), 'core.getState', null, 3000);
        if (current()) {
          stCache[line] = state;
          if (view.curLine === line) view.st = state;
        }
      } catch (e) {
        if (view.curLine === line && current()) view.st = stCache[line] || null;
      }
      if (view.devices === null) loadDevices();
      if (view.st && Array.isArray(view.st.games)) await checkCatalogue();
    }
    const windows = await window.fw.gameStatus();
    if (current()) view.gs = windows || view.gs;
    try {
      ttwv = (await window.fw.ttwvStatus()) || ttwv;
    } catch (e) {
      // The previous status stays.
      logFailure('không đọc được trạng thái trình duyệt ngầm', e);
    }
  } catch (e) {
    // core:status or game:status failed: this poll ends here and the next tick tries again.
    logFailure('không hỏi được trạng thái lõi và cửa sổ game', e);
  }
  busy = false;
  render();
}

async function loadDevices() {
  view.devices = [];
  try {
    const list = await window.fw.rpc(view.basePort, 'core.audioDevices', null, 20000);
    view.devices = Array.isArray(list) ? list : [];
  } catch (e) {
    view.devices = [];
  }
  renderOut(true);
}

// ---- Top bar and line tabs -------------------------------------------------

function renderTop() {
  const s = view.core.up ? view.st : null;
  const t = (s && s.tiktok) || {};
  let cls;
  let text;
  if (!view.core.up) {
    cls = view.core.err ? 'bad' : '';
    text = view.core.msg || 'Lõi đang tắt';
  } else if (t.connected) {
    cls = 'live';
    text = `Đang LIVE · @${t.username || ''} · ${fmt(t.viewerCount)} mắt`;
  } else if (s && s.game) {
    cls = 'ok';
    text = 'Game đang chạy · ' + (s.game.name || '') + (t.connecting ? ' · đang kết nối TikTok…' : '');
  } else {
    cls = 'ok';
    text = 'Lõi đang chạy · chưa chạy game';
  }
  const chip = $('coreChip');
  chip.className = cls ? 'chip ' + cls : 'chip';
  chip.querySelector('.txt').textContent = text;
  chip.title = text;

  const running = !!(s && s.game);
  $('btnStop').hidden = !running;
  if (running) setBtnOnce($('btnStart'), 'rotate-cw', 'Chạy lại / Đổi game');
  else setBtnOnce($('btnStart'), 'play', 'Bắt đầu game');
  $('btnStart').disabled = !view.core.up || starting;

  const sim = !!(s && s.settings && s.settings.autoSim === true);
  $('btnSim').classList.toggle('on', sim);
  $('btnSim').querySelector('span').textContent = sim ? 'Khán giả ảo: Bật' : 'Khán giả ảo';
}

function renderLines() {
  const key = JSON.stringify([view.curLine, view.lines.map((l) => [l.id, !!l.game, !!l.connected])]);
  if (key === linesKey) return;
  linesKey = key;
  let html = view.lines.map((l) => {
    const dot = l.connected ? 'st live' : l.game ? 'st run' : 'st';
    const tip = ((l.game && l.game.name) || 'Chưa chạy game') + (l.channel ? ' · @' + l.channel : '');
    return `<b data-id="${esc(l.id)}"${l.id === view.curLine ? ' class="on"' : ''} title="${esc(tip)}"><i class="${dot}"></i>Line ${esc(l.id)}</b>`;
  }).join('');
  if (view.core.up) html += '<b data-add="1" title="Thêm line">+</b>';
  $('lines').innerHTML = html;
}

export function switchLine(id) {
  if (id === view.curLine) return;
  view.curLine = id;
  view.filledLine = 0;
  view.st = stCache[id] || null;
  linesKey = '';
  forgetChooserKeys();
  render();
  poll();
}

async function addLine() {
  toast('Đang thêm line…');
  try {
    const added = await window.fw.rpc(view.basePort, 'lines.add', null, 20000);
    toast(`Đã thêm Line ${added.id}. Chọn game, kênh, tiếng rồi bấm Bắt đầu.`);
    await poll();
    switchLine(added.id);
  } catch (e) {
    toast(errText(e), true);
  }
}

function renderOffline() {
  for (const id of STAT_IDS) $(id).textContent = '—';
  $('games').innerHTML = `<div class="empty">${esc(view.core.msg || 'Chưa kết nối được lõi')}</div>`;
  forgetGamesKey();
}

function fillInputs() {
  view.filledLine = view.curLine;
  const settings = view.st.core || {};
  const t = view.st.tiktok || {};
  $('user').value = settings.tiktokUser || t.username || '';
  const limA = $('limA');
  const limB = $('limB');
  if (limA) limA.value = settings.commentLimitSec ?? '';
  if (limB) limB.value = settings.commentLimitGifterSec ?? '';
  outKeyMemo = '';
}

// ---- Statistics and status -------------------------------------------------

function liveClock(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  return `${Math.floor(total / 3600)}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

function renderStats() {
  const t = view.st.tiktok || {};
  const ls = (view.st.debug && view.st.debug.liveStats) || {};
  $('sViewers').textContent = t.connected ? fmt(t.viewerCount) : '—';
  $('sChat').textContent = fmt(ls.chat);
  $('sLike').textContent = fmt(ls.like);
  const board = Array.isArray(view.st.board) ? view.st.board : [];
  const coins = board.reduce((sum, row) => sum + (row && typeof row.score === 'number' && Number.isFinite(row.score) ? row.score : 0), 0);
  $('sCoins').textContent = fmt(coins);
  $('sActive').textContent = fmt(view.st.realViewers);
  if (t.connected) { if (!liveSince[view.curLine]) liveSince[view.curLine] = Date.now(); } else delete liveSince[view.curLine];
  $('sTime').textContent = liveSince[view.curLine] ? liveClock(Date.now() - liveSince[view.curLine]) : '—';
}

function outputOf() {
  return String((view.st && view.st.settings && view.st.settings.output) || 'speaker');
}

function outLabel(value) {
  const fixed = OUT_BASE.find((o) => o[0] === value);
  let text = fixed ? fixed[1] : String(value).replace(/^dev:/, '');
  if (text.endsWith(')')) {
    const at = text.indexOf(' (');
    if (at >= 0) text = text.slice(0, at);
  }
  return text;
}

function routeHint(route) {
  if (route === 'euler_backup') return 'Đang nhận bình luận, tim, quà qua Khoá Euler dự phòng.';
  if (route === 'webview_backup') return 'Euler bận — đang nhận trực tiếp trên máy (cứu hộ tự động).';
  if (route === 'euler') return 'Đang nhận bình luận, tim, quà qua Khoá Euler.';
  return 'Đang nhận bình luận, tim, quà trực tiếp trên máy (0 tốn khoá).';
}

function tiktokRow(t, er) {
  if (t.connected) return ['ok', t.route === 'euler_backup' ? 'Đã vào LIVE (Dự phòng)' : 'Đã vào LIVE', routeHint(t.route)];
  if (t.assist === 'need_verify') return ['warn', 'Chờ xác nhận 1 lần', 'Bấm "Mở cửa sổ xác nhận" bên trái kéo mảnh ghép 2 giây (hoặc dán khoá Euler dự phòng).'];
  if (/chưa bật live|isn't online|19881007/iu.test(er)) return ['warn', 'Chờ bạn phát LIVE', 'Kênh chưa phát LIVE. Bấm Phát trực tiếp trên TikTok / LIVE Studio, app tự vào, không cần bấm gì.'];
  if (t.connecting) return ['warn', 'Đang kết nối…', 'Đang vào phòng live, chờ vài giây.'];
  if (/rate.?limit/i.test(er)) return ['bad', 'TikTok chặn tạm', 'Kết nối quá nhiều lần, app tự thử lại sau ít phút.'];
  if (er) return ['bad', 'Không vào được LIVE', 'Kiểm tra tên kênh đúng chưa và kênh đã phát LIVE chưa. App vẫn tự thử lại.'];
  if (!t.username && !(view.st.debug && view.st.debug.desiredChannel)) return ['', 'Chưa nhập kênh', 'Chỉ cần nhập @tên_kênh TikTok rồi bấm Kết nối.'];
  return ['', 'Chưa kết nối', 'Bấm Kết nối để vào phòng live.'];
}

function winState() {
  const ge = (view.gs.electron || {})[view.curLine];
  if (ge && ge.open) return { k: 'electron', txt: 'Đang mở', cls: 'ok' };
  if (Array.isArray(view.gs.chrome) && view.gs.chrome.some((id) => Number(id) === view.curLine)) return { k: 'chrome', txt: 'Chrome (app cũ)', cls: 'warn' };
  if (!(view.st && view.st.game)) return { k: 'none', txt: 'Chưa chạy game', cls: '' };
  if (outputOf() === 'source') return { k: 'none', txt: 'Không cần (tiếng vào OBS)', cls: '' };
  if ((view.gs.autoOpen || {})[view.curLine] === false) return { k: 'none', txt: 'Đã đóng', cls: 'bad' };
  return { k: 'none', txt: 'Đang mở…', cls: '' };
}

function renderStatus() {
  const t = view.st.tiktok || {};
  const debug = view.st.debug || {};
  const er = t.lastError === null || t.lastError === undefined ? '' : String(t.lastError);
  const hasEuler = !!(view.st.hasEulerKey || debug.hasEulerKey);
  const mode = view.st.ttMode || debug.ttMode || 'auto';
  const active = !!(t.connected || t.connecting);

  const [cls, text, note] = tiktokRow(t, er);
  const kTik = $('kTik');
  kTik.className = cls;
  kTik.textContent = text;
  kTik.title = er;
  $('kTikNote').className = cls === 'bad' ? 'note warn' : 'note';
  $('kTikNote').textContent = note;

  const pill = $('ttModePill');
  pill.textContent = mode === 'auto' || !TT_MODES[mode]
    ? (hasEuler ? 'Tự động · Có Euler dự phòng' : 'Tự động · Không cần khoá')
    : TT_MODES[mode].pill;
  pill.className = t.connected ? 'tagpill ok' : 'tagpill';
  for (const button of document.querySelectorAll('#ttModes .mode')) button.classList.toggle('on', button.dataset.mode === mode);
  const hint = $('eulerSumHint');
  hint.textContent = hasEuler ? '✓ Đã lưu khoá dự phòng' : 'Chưa lưu khoá (Không bắt buộc)';
  hint.className = hasEuler ? 'tt-fold-hint ok' : 'tt-fold-hint';
  $('eulerArea').classList.toggle('tt-dim', mode === 'webview_only');
  $('btnEulerClear').hidden = !hasEuler;

  const box = $('ttAssist');
  if (t.assist === 'need_verify' && !t.connected) {
    box.className = 'tt-assist';
    $('ttAssistTitle').textContent = 'TikTok cần xác nhận 1 lần trên trình duyệt (hoặc dùng Khoá Euler dự phòng)';
    $('ttAssistDesc').textContent = 'Mạng hiện tại bị TikTok hỏi thanh trượt ghép hình (hoặc phòng giới hạn 18+). Mở cửa sổ kéo tay 2 giây là xong cho mọi lần sau.';
    $('ttAssistBtns').hidden = false;
    box.hidden = false;
  } else if ((t.assist === 'switched_euler' || t.assist === 'switched_webview') && active) {
    box.className = 'tt-assist ok';
    $('ttAssistTitle').textContent = 'Đã tự động chuyển sang đường dự phòng';
    $('ttAssistDesc').textContent = t.assist === 'switched_euler'
      ? 'Trình duyệt ngầm vào chậm quá 12 giây nên app đã tự kích hoạt Khoá Euler dự phòng.'
      : 'Khoá Euler gặp sự cố nên app đã tự chuyển sang bắt trực tiếp trên máy.';
    $('ttAssistBtns').hidden = true;
    box.hidden = false;
  } else {
    box.hidden = true;
  }

  const noVideo = $('chkTtNoVideo');
  if (document.activeElement !== noVideo) noVideo.checked = ttwv.blockVideo !== false;
  const shown = !!(ttwv.shown && ttwv.shown[view.curLine]);
  $('btnTtWin').classList.toggle('on', shown);
  if (shown) setBtnOnce($('btnTtWin'), 'eye-off', 'Ẩn trình duyệt ngầm');
  else setBtnOnce($('btnTtWin'), 'globe', 'Hiện trình duyệt ngầm');

  $('kGame').textContent = (view.st.game && view.st.game.name) || 'Chưa chạy';
  const w = winState();
  $('kWin').className = w.cls;
  $('kWin').textContent = w.txt;
  $('kOut').textContent = outLabel(outputOf());

  const settings = view.st.settings || {};
  const tts = view.st.tts || {};
  const kTts = $('kTts');
  if (settings.ttsEnabled === false || settings.ttsEnabled === null || settings.ttsEnabled === undefined) {
    kTts.className = '';
    kTts.textContent = 'Tắt';
  } else if (tts.status === 'ready') {
    kTts.className = 'ok';
    kTts.textContent = 'Bật' + (tts.queued !== undefined && tts.queued !== null && tts.queued !== 0 ? ` · chờ ${tts.queued}` : '');
  } else if (tts.status === 'off') {
    kTts.className = 'bad';
    kTts.textContent = 'Chưa cài';
  } else {
    kTts.className = 'warn';
    kTts.textContent = 'Đang khởi động…';
  }

  const ge = (view.gs.electron || {})[view.curLine] || {};
  const btnWin = $('btnWin');
  btnWin.hidden = !view.st.game && w.k === 'none';
  if (w.k === 'electron') setBtnOnce(btnWin, 'x', 'Đóng cửa sổ game');
  else if (w.k === 'chrome') setBtnOnce(btnWin, 'arrow-right-left', 'Chuyển sang cửa sổ mới');
  else setBtnOnce(btnWin, 'app-window', 'Mở cửa sổ game');
  $('btnWinReload').hidden = w.k !== 'electron';
  $('btnLiveShow').hidden = !(w.k === 'electron' && ge.framed);
  if (ge.framed) {
    if (ge.shown) setBtnOnce($('btnLiveShow'), 'eye-off', 'Cất cửa sổ live');
    else setBtnOnce($('btnLiveShow'), 'eye', 'Hiện cửa sổ live');
  }

  const conn = $('btnConn');
  conn.className = active ? 'btn danger-ghost' : 'btn pri';
  if (active) setBtnOnce(conn, 'unlink', 'Ngắt kênh');
  else setBtnOnce(conn, 'link', 'Kết nối');
}

// ---- Channel name ----------------------------------------------------------

function bindChannelField() {
  const user = $('user');
  user.addEventListener('paste', () => setTimeout(() => {
    const clean = cleanUser(user.value);
    if (clean) user.value = clean;
  }, 0));
  user.addEventListener('blur', () => {
    const clean = cleanUser(user.value);
    if (clean || !user.value.trim()) user.value = clean;
  });
}

// ---- Actions of the Live page ----------------------------------------------

export async function startGame() {
  if (!view.st) return;
  const line = view.curLine;
  const state = view.st;
  const game = view.selGame[line] || (state.game && state.game.id) || (state.core && state.core.lastGame);
  if (!game) { toast('Chọn game trước.', true); return; }
  const channel = cleanUser($('user').value);
  $('user').value = channel;
  const output = $('out').value || 'speaker';
  if (state.tiktok && state.tiktok.connected
      && !await ask('Line này đang LIVE. Chạy lại game?', 'Game sẽ nạp lại từ đầu, màn live chớp 1-2 giây.', true)) return;
  const entry = Array.isArray(state.games) ? state.games.find((g) => g && g.id === game) : null;
  const name = (entry && entry.name) || game;
  toast(`Đang khởi động ${name}…`);
  starting = true;
  $('btnStart').disabled = true;
  try {
    await window.fw.rpc(portOf(line), 'core.start', { game, tiktokUser: channel, output, openPreview: false }, 60000);
    delete view.selGame[line];
    forgetGamesKey();
    const list = await window.fw.rpc(view.basePort, 'lines.list', null, 5000);
    const me = Array.isArray(list) ? list.find((l) => l && l.id === line) : null;
    if (me && output !== 'source') await window.fw.gameOpen(me);
    toast(`Đã chạy ${name}` + (channel ? ` · kênh @${channel}` : ' · chưa nhập kênh'));
    await showStudio(line);
  } catch (e) {
    toast(errText(e), true);
  }
  starting = false;
  $('btnStart').disabled = false;
  poll();
}

async function stopGame() {
  if (!view.st) return;
  const line = view.curLine;
  const port = curPort();
  const item = curSummary();
  const hadWindow = !!(view.gs.electron && view.gs.electron[line]);
  const live = !!(view.st.tiktok && view.st.tiktok.connected);
  const agreed = live
    ? await ask('Line này đang LIVE. Dừng game?', 'Màn live sẽ mất game và tiếng.', true)
    : await ask('Dừng game?', '', false);
  if (!agreed) return;
  // The window goes before the game: a stopped game's page turns into the core's waiting
  // page at once, which the shown window (what OBS captures) and the preview would show
  // until the close came. The preview lets go of the window before it closes.
  showWindowClosed(line);
  try {
    await window.fw.gameClose(line);
  } catch (e) {
    logFailure('không đóng được cửa sổ game của Line ' + line, e);
  }
  let stopped = false;
  try {
    await window.fw.rpc(port, 'core.stopGame', null, 20000);
    stopped = true;
  } catch (e) {
    toast(errText(e), true);
  }
  if (stopped) {
    // The page shows the stopped line now: a poll under way would bring the running game back for another second.
    showStopped(line);
    toast('Đã dừng game.');
  } else if (hadWindow && item && item.game) {
    // The game still runs: its window comes back.
    try {
      await window.fw.gameOpen(item);
    } catch (e) {
      logFailure('không mở lại được cửa sổ game của Line ' + line, e);
    }
  }
  // A poll that ran while the window was closing may have seen it still open.
  knownChange += 1;
  poll();
}

// What the core and the native side will report once a line's game has stopped and its
// window is closing, drawn without waiting for them to say so.
function showStopped(line) {
  knownChange += 1;
  const known = stCache[line] || (view.curLine === line ? view.st : null);
  if (known) stCache[line] = { ...known, game: null };
  if (view.curLine === line && known) view.st = stCache[line];
  view.lines = view.lines.map((l) => (l && l.id === line ? { ...l, game: null } : l));
  showWindowClosed(line);
}

// The line's window drawn as closed while its close is under way.
function showWindowClosed(line) {
  knownChange += 1;
  const windows = (view.gs && view.gs.electron) || {};
  if (windows[line]) view.gs = { ...view.gs, electron: { ...windows, [line]: { ...windows[line], open: false, framed: false } } };
  render();
}

function toggleSim() {
  if (!view.st) return;
  act('core.setAutoSim', { enabled: !(view.st.settings && view.st.settings.autoSim) });
}

async function toggleConn() {
  const t = (view.st && view.st.tiktok) || {};
  if (t.connected || t.connecting) {
    if (t.connected && !await ask('Ngắt kênh TikTok?', 'Game sẽ không nhận bình luận / quà nữa.', true)) return;
    await act('live.disconnect', null, 'Đã ngắt kênh.');
    return;
  }
  const channel = cleanUser($('user').value);
  $('user').value = channel;
  if (!channel) { toast('Nhập tên kênh TikTok trước.', true); return; }
  await act('live.connect', { username: channel }, `Đang kết nối @${channel}…`, 30000);
}

async function showCaptureView(show, message) {
  try {
    ttwv = (await window.fw.ttwvShow(view.curLine, show, cleanUser($('user').value))) || ttwv;
    toast(message);
    if (view.st) renderStatus();
  } catch (e) {
    toast(errText(e), true);
  }
}

function hasEulerKey() {
  return !!(view.st && (view.st.hasEulerKey || (view.st.debug && view.st.debug.hasEulerKey)));
}

async function saveEuler() {
  const field = $('euler');
  const key = field.value.trim();
  if (!key || key === EULER_MASK) return;
  const answer = await act('core.setEulerKey', { key }, 'Đã lưu khoá Euler dự phòng.');
  if (answer) {
    field.value = EULER_MASK;
    field.blur();
  }
}

async function clearEuler() {
  if (!await ask('Xoá khoá Euler dự phòng?', 'App vẫn tiếp tục bắt tự động trực tiếp trên máy.', false)) return;
  const answer = await act('core.setEulerKey', { clear: true }, 'Đã xoá khoá Euler dự phòng.');
  if (answer) $('euler').value = '';
}

async function toggleWin() {
  try {
    if (winState().k === 'electron') {
      await window.fw.gameClose(view.curLine);
      toast('Đã đóng cửa sổ game.');
    } else {
      const me = curSummary();
      if (me && me.game) {
        await window.fw.gameOpen(me);
        toast('Đang mở cửa sổ game…');
      }
    }
  } catch (e) {
    toast(errText(e), true);
  }
  poll();
}

async function toggleLiveShow() {
  const ge = (view.gs.electron || {})[view.curLine] || {};
  try {
    const shown = await window.fw.liveShow(view.curLine, !ge.shown);
    toast(shown === true ? 'Cửa sổ live đang hiện trên màn hình (to bằng khung thật).' : 'Đã cất cửa sổ live ra ngoài màn hình.');
  } catch (e) {
    toast(errText(e), true);
  }
  poll();
}

export function bindLivePage() {
  $('lines').addEventListener('click', (e) => {
    const tab = e.target.closest('b');
    if (!tab) return;
    if (tab.dataset.add) addLine();
    else if (tab.dataset.id) switchLine(Number(tab.dataset.id));
  });
  $('btnStart').addEventListener('click', startGame);
  $('btnStop').addEventListener('click', stopGame);
  $('btnSim').addEventListener('click', toggleSim);
  $('btnConn').addEventListener('click', toggleConn);
  bindChannelField();
  $('btnTtVerify').addEventListener('click', () =>
    showCaptureView(true, 'Đã mở cửa sổ trình duyệt TikTok — kéo xác nhận xong bấm X để ẩn ngầm.'));
  $('btnTtOpenEuler').addEventListener('click', () => {
    $('eulerFold').open = true;
    $('euler').focus();
  });
  $('ttModes').addEventListener('click', (e) => {
    const button = e.target.closest('.mode');
    if (!button || !TT_MODES[button.dataset.mode]) return;
    act('core.setTtMode', { mode: button.dataset.mode }, 'Đã chuyển sang: ' + TT_MODES[button.dataset.mode].toast);
  });
  const euler = $('euler');
  euler.addEventListener('focus', () => { if (euler.value === EULER_MASK) euler.value = ''; });
  euler.addEventListener('blur', () => { if (euler.value === '' && hasEulerKey()) euler.value = EULER_MASK; });
  $('btnEuler').addEventListener('click', saveEuler);
  $('btnEulerClear').addEventListener('click', clearEuler);
  $('btnEulerGet').addEventListener('click', () => { toastFailure(window.fw.openExt(EULER_DASHBOARD)); });
  $('btnTtWin').addEventListener('click', () => {
    const show = !(ttwv.shown && ttwv.shown[view.curLine]);
    showCaptureView(show, show ? `Đã hiện cửa sổ trình duyệt TikTok của Line ${view.curLine}` : 'Đã ẩn cửa sổ trình duyệt xuống chạy ngầm.');
  });
  $('chkTtNoVideo').addEventListener('change', async (e) => {
    const on = e.target.checked;
    try {
      ttwv = (await window.fw.ttwvBlockVideo(on)) || ttwv;
      toast(on ? 'Đã bật chặn tải hình video live (nhẹ máy).' : 'Đã cho phép tải hình video trong trình duyệt ngầm.');
    } catch (err) {
      toast(errText(err), true);
    }
  });
  $('btnWin').addEventListener('click', toggleWin);
  $('btnWinReload').addEventListener('click', () => {
    const me = curSummary();
    if (me) toastFailure(window.fw.gameReload(me));
    toast('Đã tải lại cửa sổ game.');
  });
  $('btnLiveShow').addEventListener('click', toggleLiveShow);
  $('out').addEventListener('change', changeOutput);
  $('btnCable').addEventListener('click', installCable);
  $('frames').addEventListener('click', chooseFrame);
  bindLinks();
  bindStudio();
}

// ---- Sound output ----------------------------------------------------------

export function renderOut(force) {
  if (!view.st) return;
  const cur = outputOf();
  const known = Array.isArray(view.devices) ? view.devices : [];
  const options = OUT_BASE.map(([value, label]) => [value, label]);
  for (const name of known) options.push(['dev:' + name, String(name)]);
  if (cur.startsWith('dev:') && !options.some((o) => o[0] === cur)) options.push([cur, `⚠ ${cur.slice(4)} (không thấy trên máy)`]);
  const key = JSON.stringify([options, cur]);
  const select = $('out');
  if ((key !== outKeyMemo || force) && document.activeElement !== select) {
    outKeyMemo = key;
    select.innerHTML = options.map(([value, label]) => `<option value="${esc(value)}">${esc(label)}</option>`).join('');
    select.value = cur;
  }

  const hasCable = known.some((name) => /cable input/i.test(String(name)));
  // The cable lasts only until the sound server restarts: once it was seen, its loss brings the button back.
  if (hasCable) cableDone = false;
  $('btnCable').hidden = view.devices === null || cableDone || hasCable;

  const mine = curSummary();
  const clash = !!mine && cur !== 'source'
    && view.lines.some((l) => l && l.id !== view.curLine && l.game && l.outKey && l.outKey === mine.outKey);
  const note = $('outNote');
  note.className = clash ? 'note warn' : 'note';
  note.textContent = clash
    ? 'Line khác cũng đang ra đầu này, tiếng sẽ trộn vào nhau.'
    : cur === 'source' ? 'Cửa sổ game im lặng, OBS / LIVE Studio tự lấy tiếng từ link.' : '';
}

async function changeOutput() {
  const line = view.curLine;
  const port = curPort();
  const output = $('out').value;
  try {
    await window.fw.rpc(port, 'core.setOutput', { output }, 20000);
    const list = await window.fw.rpc(view.basePort, 'lines.list', null, 5000);
    const me = Array.isArray(list) ? list.find((l) => l && l.id === line) : null;
    if (me && me.game) {
      if (output === 'source') await window.fw.gameReload(me);
      else await window.fw.gameOpen(me);
    }
    toast('Đã đổi tiếng ra. Link OBS có thể đổi, dán lại nếu cần.');
  } catch (e) {
    toast(errText(e), true);
  }
  outKeyMemo = '';
  poll();
}

async function installCable() {
  const button = $('btnCable');
  button.disabled = true;
  setBtn(button, 'download', 'Đang tạo cáp ảo…');
  let answer;
  try {
    answer = await window.fw.cableInstall();
  } catch (e) {
    answer = { ok: false, error: e && e.message };
  }
  button.disabled = false;
  setBtn(button, 'download', 'Cài VB-Cable (máy chưa có)');
  if (answer && answer.ok) {
    cableDone = true;
    button.hidden = true;
    toast('Đã tạo VB-Cable, chọn "VB-Cable" ở Tiếng ra. Cáp còn đến khi trình âm thanh khởi động lại (như khi tắt máy); mất cáp thì nút "Cài VB-Cable" hiện lại, bấm để tạo lại.');
  } else {
    toast((answer && answer.error) || 'Không cài được', true);
  }
}

// ---- Frame size ------------------------------------------------------------

function frameSize(key) {
  return String(key).replace('x', '×');
}

function paintFrame(info) {
  const key = (info && info.frame) || '';
  for (const button of document.querySelectorAll('#frames .frame')) button.classList.toggle('on', button.dataset.frame === key);
  const note = $('frameNote');
  if (!note || !info) return;
  // On Linux a hidden window lives on a display of its own that no capture program reaches.
  const linux = /linux/i.test(navigator.platform || navigator.userAgent || '');
  note.textContent = !key ? ''
    : linux
      ? `Cửa sổ live luôn đúng ${frameSize(key)} px. Muốn nhìn thì bấm "Xem trước" (kéo to nhỏ tuỳ ý, live không bị giảm nét). Để đưa lên live: bấm "Hiện cửa sổ live" rồi thêm nguồn quay cửa sổ "Fernwick Live ${view.curLine}" (cửa sổ đang ẩn thì không chương trình quay nào thấy), hoặc thêm link OBS của lõi làm nguồn trình duyệt, cách này không cần cửa sổ nào.`
      : `Cửa sổ live luôn đúng ${frameSize(key)} px, nằm ngoài màn hình, không thu nhỏ được nên live không đứng hình. Muốn nhìn thì bấm "Xem trước" (kéo to nhỏ tuỳ ý, live không bị giảm nét). LIVE Studio: thêm nguồn quay cửa sổ "Fernwick Live ${view.curLine}".`;
}

async function chooseFrame(e) {
  const button = e.target.closest('.frame');
  if (!button) return;
  try {
    const answer = await window.fw.frameSet(button.dataset.frame);
    if (!answer || answer.ok === false) {
      toast('Không đổi được khung hình.', true);
      return;
    }
    paintFrame(answer);
    toast(`Đã đặt khung ${frameSize(answer.frame || button.dataset.frame)}.`);
    poll();
  } catch (err) {
    toast((err && err.message) || 'Không đổi được khung hình.', true);
  }
}

// ---- Output links and the studio popup -------------------------------------

function linkList() {
  const all = view.st && Array.isArray(view.st.links) ? view.st.links : [];
  const shown = all.filter((l) => l && (l.kind === 'studio' || l.kind === 'obs' || l.kind === 'wifi'));
  const remote = [];
  for (const l of shown) {
    if (l.kind !== 'wifi') continue;
    let host;
    let key;
    try { const u = new URL(String(l.url)); host = u.hostname; key = u.searchParams.get('k'); } catch (e) { continue; }
    if (!host) continue;
    // Other machines need the view key, the same one the line's own links carry.
    const keyed = key ? `?k=${encodeURIComponent(key)}` : '';
    remote.push({ kind: 'xa', label: '📡 Máy xa (chỉ nhận hình + tiếng, nhẹ)', url: `http://${host}:${view.remotePort}/xa/${view.curLine}${keyed}` });
  }
  return shown.map((l) => ({ kind: l.kind, label: l.label, url: l.url })).concat(remote);
}

function renderLinks() {
  const list = linkList();
  const key = JSON.stringify(list);
  if (key === linksKey) return;
  linksKey = key;
  linksDrawn = list;
  $('links').innerHTML = list.map((l, i) => {
    const label = String(l.label ?? '');
    const blank = label.indexOf(' ');
    const caption = blank >= 0 ? label.slice(blank + 1) : label;
    const clear = l.kind === 'studio' || linksShown.has(l.kind);
    const eye = l.kind === 'studio' ? ''
      : `<button class="btn sm" data-eye="${esc(l.kind)}" title="${clear ? 'Ẩn link' : 'Xem link'}"><i data-lucide="${clear ? 'eye-off' : 'eye'}"></i></button>`;
    return `<div class="link"><small>${esc(caption)}</small><div class="row"><code>${clear ? esc(l.url) : LINK_MASK}</code>${eye}`
      + `<button class="btn sm" data-copy="${i}" title="Copy"><i data-lucide="copy"></i></button></div></div>`;
  }).join('');
  icons();
}

function bindLinks() {
  $('links').addEventListener('click', async (e) => {
    const button = e.target.closest('button');
    if (!button) return;
    if (button.dataset.eye !== undefined) {
      const kind = button.dataset.eye;
      if (linksShown.has(kind)) linksShown.delete(kind); else linksShown.add(kind);
      linksKey = '';
      renderLinks();
    } else if (button.dataset.copy !== undefined) {
      const link = linksDrawn[Number(button.dataset.copy)];
      if (!link) return;
      try {
        await window.fw.copy(String(link.url ?? ''));
        toast('Đã copy link');
      } catch (err) {
        toast(errText(err), true);
      }
    }
  });
}

export async function showStudio(line) {
  let fresh = null;
  try {
    fresh = await window.fw.rpc(portOf(line), 'core.getState', null, 5000);
  } catch (e) {
    // The last polled state serves.
    logFailure('không đọc được trạng thái Line ' + line, e);
  }
  const state = fresh || stCache[line];
  const link = state && Array.isArray(state.links) ? state.links.find((l) => l && l.kind === 'studio') : null;
  if (!link) return;
  const url = String(link.url ?? '');
  $('stuUrl').textContent = url;
  $('stuMod').dataset.url = url;
  $('stuMod').hidden = false;
  icons();
}

function bindStudio() {
  const popup = $('stuMod');
  $('stuCopy').addEventListener('click', async () => {
    try {
      await window.fw.copy(popup.dataset.url || '');
    } catch (e) {
      // The popup shows the link, so the toast still tells where to paste it.
      logFailure('không copy được link LIVE Studio', e);
    }
    toast('Đã copy link — dán vào LIVE Studio');
    popup.hidden = true;
  });
  $('stuClose').addEventListener('click', () => { popup.hidden = true; });
  popup.addEventListener('click', (e) => { if (e.target === popup) popup.hidden = true; });
}

// ---- Start-up --------------------------------------------------------------

export function bindShell() {
  for (const item of document.querySelectorAll('#nav a')) item.addEventListener('click', () => go(item.dataset.p));
  $('btnTheme').addEventListener('click', toggleTheme);
  darkQuery.addEventListener('change', paintThemeBtn);
  bindPalette();
  // The policy forbids inline handlers, so broken avatars are caught here.
  document.addEventListener('error', (e) => {
    const target = e.target;
    if (target instanceof HTMLImageElement && target.classList.contains('av')) target.style.visibility = 'hidden';
  }, true);
}

export async function startPage() {
  icons();
  paintThemeBtn();
  try {
    const info = await window.fw.info();
    if (info && Number.isInteger(info.basePort) && info.basePort > 0) view.basePort = info.basePort;
    if (info && Number.isInteger(info.remotePort) && info.remotePort > 0) view.remotePort = info.remotePort;
    if (info && document.documentElement.dataset.theme === undefined && (info.theme === 'light' || info.theme === 'dark')) {
      document.documentElement.dataset.theme = info.theme;
      paintThemeBtn();
    }
    // Told once, at the page's start: this start found the settings file damaged.
    if (info && typeof info.settingsNotice === 'string') $('settingsNote').textContent = info.settingsNotice;
  } catch (e) {
    logFailure('không đọc được thông tin chương trình, trang dùng giá trị mặc định', e);
  }
  try {
    await refreshThumbs(true);
  } catch (e) {
    // Thumbnails come with a later refresh.
    logFailure('không lấy được ảnh game', e);
  }
  try {
    paintFrame(await window.fw.frameGet());
  } catch (e) {
    // The presets stay unmarked.
    logFailure('không đọc được khung hình', e);
  }
  poll();
  setInterval(poll, 1000);
  setInterval(() => { if (view.page === 'log') readLog(false); }, 2000);
  setInterval(() => { if (view.page === 'assist') loadAssist(); }, 1500);
  setInterval(() => { if (view.page === 'assist' && aSub === 'tts') pollTts(); }, 1500);
}
