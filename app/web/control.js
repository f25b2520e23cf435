// Watching and exercising the shown line's game: the live preview of its game
// window, the quick tests, the Control page and the coin board.
import { $, esc, fmt, toast, ask, storageGet, storageSet, hasOwn, textOf, plainObject, toastFailure } from './ui.js';
import { view, curPort } from './state.js';
import { act } from './app.js';

const PV_RETRY_MS = 3000;
// How long a stream may take to bring its first picture.
const PV_FIRST_PICTURE_MS = 15000;
const TEST_VIEWER = 'Khách thử';

let pvOn = storageGet('pvOn') !== '0';
let pvGpu = storageGet('pvGpu') || 'auto';
let pvStream = null;
let pvLine = 0;
let pvSz = '';
let pvBusy = false;
let pvFailAt = 0;
let pvAskedAt = 0;
let pvWatching = false;
let ctlKey = '';
let fansKey = '';
let ctlButtons = [];

const QUICK_TESTS = {
  like: ['core.like', { user: TEST_VIEWER, count: 10 }, 'Đã thả tim thử.'],
  gift1: ['core.gift', { user: TEST_VIEWER, giftName: 'Rose', coins: 1 }, 'Đã gửi quà 1 xu.'],
  gift99: ['core.gift', { user: TEST_VIEWER, giftName: 'Doughnut', coins: 99 }, 'Đã gửi quà 99 xu.'],
  gift299: ['core.gift', { user: TEST_VIEWER, giftName: 'Corgi', coins: 299 }, 'Đã gửi quà 299 xu.'],
};

const EVENT_WORDS = { gift: 'tặng', join: 'vào', chat: 'bình luận', like: 'thả tim', follow: 'theo dõi', share: 'chia sẻ' };

// ---- Live preview ------------------------------------------------------------

function pvMsg(text) {
  const el = $('pvMsg');
  el.textContent = text;
  el.hidden = !text;
}

// Without a stream the image is not drawn at all: an image whose stream ended or broke
// would show the web view's broken-picture sign until the next message comes.
function pvStop() {
  pvStream = null;
  pvLine = 0;
  const image = $('pvVideo');
  image.removeAttribute('src');
  image.hidden = true;
}

// The stream broke: it is dropped, said so, and asked for again once the wait is over.
function pvLost() {
  pvStop();
  pvFailAt = Date.now();
  pvMsg('Mất hình, đang thử lại…');
}

// WebKit tells the page nothing when a motion-JPEG answer ends or one of its parts does
// not decode: the image just turns into the broken-picture sign and stays so. A stream
// that never brings a picture is no better. Either counts as a broken stream; true then.
function pvCheck() {
  if (pvBusy || !pvStream) return false;
  const image = $('pvVideo');
  const broken = image.complete && image.naturalWidth === 0;
  const silent = !image.complete && !image.naturalWidth && Date.now() - pvAskedAt > PV_FIRST_PICTURE_MS;
  if (!broken && !silent) return false;
  pvLost();
  return true;
}

// Looked at before every frame is drawn, so a broken picture is taken away before it shows.
function pvWatch() {
  if (pvCheck()) pvSync();
  pvWatching = !!pvStream;
  if (pvWatching) requestAnimationFrame(pvWatch);
}

export async function pvSync() {
  if (pvBusy) return;
  pvCheck();
  const ge = (view.gs.electron || {})[view.curLine] || {};
  const visible = view.page === 'live' && !document.hidden;
  const wanted = pvOn && visible && ge.open && ge.framed ? view.curLine : 0;
  const size = textOf(ge.sz);
  if (wanted && wanted === pvLine && pvStream && size === pvSz) return;
  if (pvLine) pvStop();
  if (!wanted) {
    pvMsg(!pvOn ? 'Đã tắt xem trước' : !visible ? '' : 'Chưa mở cửa sổ live');
    return;
  }
  if (Date.now() - pvFailAt < PV_RETRY_MS) return;
  pvBusy = true;
  pvMsg('Đang lấy hình…');
  try {
    const address = await window.fw.previewLine(wanted);
    if (!address || typeof address !== 'string') throw new Error('no stream');
    pvStream = address;
    pvLine = wanted;
    pvSz = size;
    const image = $('pvVideo');
    image.onerror = () => {
      if (pvStream !== address) return;
      pvLost();
    };
    pvAskedAt = Date.now();
    image.src = address + (address.includes('?') ? '&' : '?') + 'gpu=' + encodeURIComponent(pvGpu) + '&t=' + Date.now();
    image.hidden = false;
    pvMsg('');
    if (!pvWatching) {
      pvWatching = true;
      requestAnimationFrame(pvWatch);
    }
  } catch (e) {
    pvFailAt = Date.now();
    pvMsg('Không lấy được hình, đang thử lại…');
  }
  pvBusy = false;
}

function pvOrient() {
  const image = $('pvVideo');
  if (!image.naturalWidth || !image.naturalHeight) return;
  $('pvBox').classList.toggle('land', image.naturalWidth > 1.1 * image.naturalHeight);
}

export function bindPreview() {
  $('pvOn').checked = pvOn;
  $('pvGpu').value = pvGpu;
  $('pvOn').addEventListener('change', () => {
    pvOn = $('pvOn').checked;
    storageSet('pvOn', pvOn ? '1' : '0');
    pvSync();
  });
  $('pvGpu').addEventListener('change', () => {
    pvGpu = $('pvGpu').value;
    storageSet('pvGpu', pvGpu);
    if (pvLine) pvStop();
    pvSync();
  });
  $('pvVideo').addEventListener('load', pvOrient);
  document.addEventListener('visibilitychange', pvSync);
}

// ---- Quick tests -------------------------------------------------------------

async function sendCmt() {
  const field = $('cmt');
  const text = field.value.trim();
  if (!text) return;
  const result = await act('core.comment', { user: TEST_VIEWER, comment: text });
  if (result === null) return;
  toast(result && result.ok === true ? 'Đã gửi bình luận.' : (result && result.note) || 'Đã gửi.');
  field.value = '';
}

export function bindQuickTests() {
  for (const button of document.querySelectorAll('[data-act]')) {
    button.addEventListener('click', () => {
      const test = QUICK_TESTS[button.dataset.act];
      if (test) act(test[0], { ...test[1] }, test[2]);
    });
  }
  $('btnCmt').addEventListener('click', sendCmt);
  $('cmt').addEventListener('keydown', (e) => { if (e.key === 'Enter') sendCmt(); });
}

// ---- Control page ------------------------------------------------------------

export function renderCtl() {
  const sim = $('simOn');
  if (document.activeElement !== sim) sim.checked = !!(view.st.settings && view.st.settings.autoSim === true);
  const buttons = Array.isArray(view.st.adminButtons) ? view.st.adminButtons : [];
  const running = view.st.game && view.st.game.id !== undefined ? view.st.game.id : null;
  const key = JSON.stringify([running, buttons.map((b) => b && b.label)]);
  if (key === ctlKey) return;
  ctlKey = key;
  ctlButtons = buttons;
  $('gameBtns').innerHTML = buttons.map((b, i) =>
    `<button class="btn${b && b.gold === true ? ' on' : ''}" data-i="${i}">${esc(b && b.label)}</button>`).join('');
  $('gameBtnsNote').textContent = running === null ? 'Chạy game để có nút thử.'
    : buttons.length ? 'Bấm khi đang live thì hiện thật lên màn live.' : 'Game này chưa có nút thử.';
}

function runGameButton(entry) {
  if (!entry || typeof entry !== 'object') return;
  const label = textOf(entry.label);
  if (entry.gift) act('core.gift', { user: TEST_VIEWER, ...plainObject(entry.gift) }, 'Đã gửi: ' + label);
  else if (entry.comment) act('core.comment', { user: TEST_VIEWER, comment: entry.comment }, 'Đã gửi: ' + label);
  else if (entry.like) act('core.like', { user: TEST_VIEWER, count: entry.like }, 'Đã gửi: ' + label);
  else if (entry.rpc) act(String(entry.rpc), { user: TEST_VIEWER, ...plainObject(entry.params) }, 'Đã chạy: ' + label);
}

async function resetBoard() {
  if (await ask('Xoá bảng xếp hạng xu?', '', false)) act('core.resetBoard', null, 'Đã xoá bảng xếp hạng.');
}

async function resetGame() {
  if (await ask('Bắt đầu phiên mới?', 'Xoá bảng, người đã tặng và trạng thái game. Không hoàn tác được.', true))
    act('core.resetGame', null, 'Đã bắt đầu phiên mới.');
}

export function bindControl() {
  $('simOn').addEventListener('change', () => {
    const on = $('simOn').checked;
    act('core.setAutoSim', { enabled: on }, on ? 'Đã bật khán giả ảo.' : 'Đã tắt khán giả ảo.');
  });
  $('gameBtns').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-i]');
    if (button) runGameButton(ctlButtons[Number(button.dataset.i)]);
  });
  $('btnResetBoard').addEventListener('click', resetBoard);
  $('btnResetGame').addEventListener('click', resetGame);
  $('btnAdmin').addEventListener('click', () => { toastFailure(window.fw.openAdmin(curPort())); });
}

// ---- Top fan page ------------------------------------------------------------

const clockVi = new Intl.DateTimeFormat('vi-VN', { hour: '2-digit', minute: '2-digit', hour12: false });

function eventTime(stamp) {
  if (!stamp) return '';
  const when = new Date(stamp);
  return Number.isNaN(when.getTime()) ? '' : clockVi.format(when);
}

export function renderFans() {
  const rows = Array.isArray(view.st.board) ? view.st.board.filter(Boolean) : [];
  const events = Array.isArray(view.st.recentEvents) ? view.st.recentEvents.filter(Boolean) : [];
  const key = JSON.stringify([rows.map((r) => r.score), events.map((e) => e.id)]);
  if (key === fansKey) return;
  fansKey = key;
  $('board').innerHTML = rows.length ? rows.map((r, i) => {
    const avatar = r.avatar ? `<img class="av" src="${esc(r.avatar)}" referrerpolicy="no-referrer" alt="">` : '<span class="av"></span>';
    return `<div class="r"><span class="n">${i + 1}</span>${avatar}<span class="nm">${esc(r.name)}</span><span class="sc">${esc(fmt(r.score))}</span></div>`;
  }).join('') : '<div class="empty">Chưa có ai tặng quà trong buổi này.</div>';
  $('events').innerHTML = events.length ? events.map((e) => {
    const word = e.type === undefined || e.type === null ? '' : hasOwn(EVENT_WORDS, e.type) ? EVENT_WORDS[e.type] : String(e.type);
    const coins = e.coins !== undefined && e.coins !== null && e.coins !== 0 ? `<span class="sc">${esc(fmt(e.coins))} xu</span>` : '';
    return `<div class="r"><span class="t">${esc(eventTime(e.timestamp))}</span><span class="nm"><b>${esc(e.user)}</b> ${esc(word)} ${esc(e.text)}</span>${coins}</div>`;
  }).join('') : '<div class="empty">Chưa có hoạt động.</div>';
}
