// The pages for when something goes wrong: the log, the repairs of the core,
// the game windows and the lines, the help page with its contact and updates.
import { $, esc, icons, toast, errText, ask, setBtn, textOf, plainObject, logFailure, toastFailure } from './ui.js';
import { view, EULER_MASK, curPort, curSummary } from './state.js';
import { poll, switchLine } from './app.js';

const LOG_END_SLACK = 30;
const MIB = 1048576;
const ZALO_CHAT = 'https://zalo.me/';
// No contact until the update server gives one: a made-up number would send reports nowhere.
const DEF_CONTACT = { name: '', zalo: '', facebook: '', note: '' };

let logSize = -1;

// ---- Log page ----------------------------------------------------------------

export async function readLog(force) {
  let answer;
  try {
    answer = await window.fw.readLog();
  } catch (e) {
    logFailure('không đọc được nhật ký', e);
    return;
  }
  if (!answer || typeof answer !== 'object') return;
  if (!force && answer.size === logSize) return;
  logSize = answer.size;
  const view = $('log');
  const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - LOG_END_SLACK;
  view.textContent = answer.text ? String(answer.text) : '(chưa có nhật ký)';
  if ($('logFollow').checked && (atEnd || force)) view.scrollTop = view.scrollHeight;
}

// ---- Repair page -------------------------------------------------------------

function shownValue(value) {
  return value === undefined || value === null || value === '' || value === 0 || value === false ? '' : String(value);
}

function dbgLines(d, t, ls) {
  const or = (value, fallback) => shownValue(value) || fallback;
  const count = (value) => (value === undefined || value === null ? 0 : value);
  return [
    ['Kênh', shownValue(d.desiredChannel) ? '@' + d.desiredChannel : '—'],
    ['Phòng', or(t.roomId, '—')],
    ['Chế độ / Đường truyền', or(d.ttMode, 'auto') + ' / ' + or(t.route, '—')],
    ['Lỗi gần nhất', or(t.lastError, '—')],
    ['Thử lại lúc', or(d.nextAttemptAt, '—')],
    ['Sự kiện', `bình luận ${count(ls.chat)} · tim ${count(ls.like)} · quà ${count(ls.gift)} · vào ${count(ls.member)} · chặn tục ${count(ls.blocked)}`],
    ['Thư mục', or(d.base, '—')],
  ];
}

export function renderFix() {
  const d = plainObject(view.st.debug);
  const t = plainObject(d.tiktok || view.st.tiktok);
  const ls = plainObject(d.liveStats);

  const saved = !!(view.st.hasEulerKey || d.hasEulerKey);
  $('eulerInfo').textContent = saved
    ? 'Đã lưu khoá Euler dự phòng. Bình thường app tự bắt trên máy không tốn lượt; chỉ tự bật khoá khi cần cứu hộ (hoặc khi chọn Ưu tiên Euler).'
    : 'Để trống vẫn kết nối bình thường. Nếu dán sẵn khoá Euler Free, app giữ làm phao cứu sinh tự động.';
  const euler = $('euler');
  if (document.activeElement !== euler && (euler.value === '' || euler.value === EULER_MASK)) euler.value = saved ? EULER_MASK : '';

  $('lineInfo').textContent = `Line ${view.curLine} · cổng ${curPort()}` + (view.curLine === 1 ? ' · line chính không xoá được' : '');
  $('btnLineDel').disabled = view.curLine === 1;

  const ch = Array.isArray(view.gs.chrome) ? view.gs.chrome : [];
  $('chromeInfo').textContent = ch.length
    ? `Đang có cửa sổ Chrome do app cũ mở ở Line ${ch.join(', ')}. Bấm "Chuyển" để đóng nó và mở cửa sổ game mới (live sẽ ngắt tiếng 1-2 giây).`
    : 'Không còn cửa sổ Chrome của app cũ.';
  $('btnChromeSwap').disabled = !(ch.some((id) => Number(id) === view.curLine) && view.st.game);

  $('dbg').innerHTML = dbgLines(d, t, ls).map(([label, value]) => `<div>${esc(label)}: <b>${esc(value)}</b></div>`).join('');
}

export async function refreshChrome() {
  try {
    const list = await window.fw.chromeRefresh();
    view.gs.chrome = Array.isArray(list) ? list : [];
  } catch (e) {
    logFailure('không kiểm tra được cửa sổ Chrome của app cũ', e);
    return;
  }
  if (view.st) renderFix();
}

function someLineLive() {
  return view.lines.some((l) => l && l.connected === true);
}

// The answer of a restart or stop is the supervisor's status; a call that failed
// leaves the status to the next poll and says why.
async function superviseCore(call) {
  try {
    const answer = await call();
    if (answer && typeof answer === 'object') view.core = answer;
    toast((answer && answer.msg) || '', !!(answer && answer.err));
  } catch (e) {
    toast(errText(e), true);
  }
}

async function restartCore() {
  const live = someLineLive();
  if (!await ask('Khởi động lại Fernwick?', live ? 'ĐANG LIVE: làm vậy sẽ cắt game + tiếng trên live.' : 'Tắt lõi rồi bật lại.', live)) return;
  toast('Đang khởi động lại…');
  await superviseCore(() => window.fw.coreRestart());
  view.filledLine = 0;
  poll();
}

async function stopCore() {
  const detail = 'Tắt lõi và mọi cửa sổ game. App vẫn mở.';
  if (!await ask('Tắt Fernwick?', someLineLive() ? 'ĐANG LIVE: live sẽ mất game + tiếng.\n' + detail : detail, true)) return;
  await superviseCore(() => window.fw.coreStop());
  poll();
}

async function swapChrome() {
  const me = curSummary();
  if (!me || !me.game) return;
  if (!await ask('Chuyển sang cửa sổ game mới?', 'Đóng Chrome của app cũ ở line này rồi mở cửa sổ Electron. Live ngắt tiếng 1-2 giây.', me.connected === true)) return;
  try {
    await window.fw.gameOpen(me);
    toast('Đã chuyển sang cửa sổ game mới.');
  } catch (e) {
    toast(errText(e), true);
  }
  await refreshChrome();
  poll();
}

async function removeLine() {
  const id = view.curLine;
  if (id === 1) return;
  if (!await ask(`Xoá Line ${id}?`, `Dữ liệu vẫn giữ trong data/line-${id}.`, true)) return;
  try {
    await window.fw.rpc(view.basePort, 'lines.remove', { id }, 20000);
    await window.fw.gameClose(id);
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  toast(`Đã xoá Line ${id}.`);
  switchLine(1);
}

export function bindRepair() {
  $('btnLogCopy').addEventListener('click', async () => {
    try {
      await window.fw.copy($('log').textContent);
      toast('Đã copy nhật ký.');
    } catch (e) { toast(errText(e), true); }
  });
  $('btnLogDir').addEventListener('click', () => { toastFailure(window.fw.openFolder('data')); });
  $('btnRestart').addEventListener('click', restartCore);
  $('btnCoreStop').addEventListener('click', stopCore);
  $('btnChromeSwap').addEventListener('click', swapChrome);
  $('btnChromeCheck').addEventListener('click', () => {
    $('chromeInfo').textContent = 'Đang kiểm tra…';
    refreshChrome();
  });
  $('btnLineDel').addEventListener('click', removeLine);
}

// ---- Help page ---------------------------------------------------------------

function escH(t) {
  if (t === null || t === undefined) return '';
  return String(t).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

let contactShown = DEF_CONTACT;

export function paintContact(c) {
  const contact = { ...DEF_CONTACT, ...plainObject(c) };
  contactShown = contact;
  $('hName').textContent = textOf(contact.name) || 'Chủ tool Fernwick';
  $('hNote').textContent = textOf(contact.note) || 'Gặp lỗi hay cần hướng dẫn, nhắn mình.';
  const zalo = textOf(contact.zalo);
  const facebook = textOf(contact.facebook);
  // Only what is configured is shown, with the buttons that need it.
  let rows = '';
  if (zalo) rows += `<div class="r"><span>Zalo</span><b>${escH(zalo)}</b></div>`;
  if (facebook) rows += `<div class="r"><span>Facebook</span><b>${escH(facebook.replace(/^https:\/\/(www\.)?/i, ''))}</b></div>`;
  $('hRows').innerHTML = rows;
  $('hBtns').innerHTML = (zalo ? '<button class="btn pri" data-h="zalo"><i data-lucide="message-circle"></i><span>Nhắn Zalo</span></button>'
    + '<button class="btn" data-h="copy"><i data-lucide="copy"></i><span>Copy số</span></button>' : '')
    + (facebook ? '<button class="btn" data-h="facebook"><i data-lucide="external-link"></i><span>Facebook</span></button>' : '');
  icons();
}

async function contactAction(what) {
  const contact = contactShown;
  try {
    if (what === 'zalo') await window.fw.openExt(ZALO_CHAT + encodeURIComponent(textOf(contact.zalo)));
    else if (what === 'facebook') await window.fw.openExt(textOf(contact.facebook));
    else if (what === 'copy') {
      await window.fw.copy(textOf(contact.zalo));
      toast('Đã copy số Zalo');
    }
  } catch (e) {
    // The native side opens only what it may, and says so.
    toast(errText(e), true);
  }
}

function viDate(text) {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? String(text) : when.toLocaleDateString('vi');
}

function paintUpd(u) {
  const box = $('updBox');
  box.hidden = false;
  box.className = 'upd mt';
  if (!u || u.ok === false) {
    box.classList.add('err');
    box.textContent = textOf(u && u.error);
    return;
  }
  $('updDot').hidden = u.newer !== true;
  if (u.newer !== true) {
    box.innerHTML = '<b>Bạn đang dùng bản mới nhất.</b>';
    return;
  }
  box.classList.add('new');
  let html = `<b>Có bản cập nhật ${escH(u.latest)}</b>`;
  if (u.date) html += ` <span class="muted">· ${escH(viDate(u.date))}</span>`;
  if (u.notes) html += `<pre>${escH(u.notes)}</pre>`;
  html += '<div class="row mt wrap">' + (u.url
    ? '<button id="btnUpdGet" class="btn pri"><i data-lucide="download"></i><span>Cập nhật ngay</span></button><span id="updProg" class="muted"></span>'
    : '<span class="muted">Nhắn Zalo để nhận bản mới.</span>') + '</div>';
  box.innerHTML = html;
  if (u.url) $('btnUpdGet').addEventListener('click', installUpdate);
  icons();
}

async function installUpdate() {
  const button = $('btnUpdGet');
  button.disabled = true;
  let answer;
  try { answer = await window.fw.updInstall(); } catch (e) { answer = { ok: false, error: errText(e) }; }
  if (answer && answer.ok === true) return;
  button.disabled = false;
  if ($('updProg')) $('updProg').textContent = '';
  if (!(answer && answer.cancelled)) toast('Cập nhật lỗi: ' + textOf(answer && answer.error));
}

export async function loadHelp() {
  let cached;
  try {
    cached = await window.fw.updCached();
  } catch (e) {
    logFailure('không đọc được thông tin cập nhật đã lưu', e);
    return;
  }
  if (!cached || typeof cached !== 'object') return;
  $('vCur').textContent = textOf(cached.current) || '—';
  paintContact(cached.contact);
  if (cached.last && cached.last.newer === true) paintUpd({ ok: true, current: cached.current, ...cached.last });
}

async function checkUpdate() {
  const button = $('btnUpd');
  button.disabled = true;
  setBtn(button, 'refresh-cw', 'Đang kiểm tra…');
  try {
    const answer = await window.fw.updCheck();
    paintUpd(answer);
    if (answer && answer.contact) paintContact(answer.contact);
  } catch (e) {
    // The box stays as it was.
    toast(errText(e), true);
  }
  button.disabled = false;
  setBtn(button, 'refresh-cw', 'Kiểm tra cập nhật');
}

function progressText(p) {
  if (p.step === 'download') {
    let text = `Đang tải… ${textOf(p.pct)}%`;
    if (p.total) text += ` (${Math.round(Number(p.got) / MIB)}/${Math.round(Number(p.total) / MIB)} MB)`;
    return text;
  }
  return p.step === 'extract' ? 'Đang giải nén…' : 'Xong, app tự tắt và mở lại…';
}

async function exportReport() {
  const button = $('btnBugExport');
  button.disabled = true;
  let answer;
  try { answer = await window.fw.helpExport(); } catch (e) { answer = { ok: false, error: errText(e) }; }
  if (!answer || answer.ok !== true) toast('Không lưu được file báo lỗi: ' + ((answer && answer.error) || 'lỗi lạ'));
  else if (answer.path) toast('Đã lưu file báo lỗi. Gửi file này qua Zalo cho người bán.');
  button.disabled = false;
}

export function bindHelp() {
  $('hBtns').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-h]');
    if (button) contactAction(button.dataset.h);
  });
  $('btnUpd').addEventListener('click', checkUpdate);
  $('btnBugExport').addEventListener('click', exportReport);
  window.fw.onUpd((u) => {
    $('updDot').hidden = false;
    toast(`Có bản cập nhật ${textOf(u && u.latest)}. Xem ở mục Hỗ trợ.`);
    if (view.page === 'help') {
      paintUpd(u);
      paintContact(u && u.contact);
    }
  });
  window.fw.onUpdProgress((p) => {
    const prog = $('updProg');
    if (prog && p && typeof p === 'object') prog.textContent = progressText(p);
  });
  window.fw.onUpdDone((d) => {
    toast(d && d.ok === true ? 'Đã cập nhật lên bản ' + textOf(d.version)
      : 'Cập nhật chưa xong, vẫn chạy bản cũ. Nhắn Zalo shop kèm file báo lỗi.');
  });
}
