// Small helpers of every page of the main window: the element lookup, escaping
// and numbers, the icons, the toast, the user's questions, the page's own
// storage and the cleaner of typed channel names. They hold no page state.

export const $ = (id) => document.getElementById(id);

export function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

const numberVi = new Intl.NumberFormat('vi-VN');
const thousandsVi = new Intl.NumberFormat('vi-VN', { maximumFractionDigits: 1 });

export function fmt(n) {
  let value = Number(n);
  if (!Number.isFinite(value)) value = 0;
  if (value >= 10000) return thousandsVi.format(value / 1000) + 'K';
  return numberVi.format(value);
}

export function textOf(value) {
  return value === null || value === undefined ? '' : String(value);
}

export function hasOwn(object, key) {
  return !!object && Object.prototype.hasOwnProperty.call(object, key);
}

export function plainObject(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

export function errText(e) {
  return (e && e.message) || String(e);
}

// What failed without the user asking for it goes to the console with what the
// page was doing; what the user asked for is told in a toast.
export function logFailure(what, error) {
  console.warn('[Giao diện] ' + what + ':', error);
}

export function icons() {
  // The placeholders stay as they are.
  try { lucide.createIcons(); } catch (e) { logFailure('không vẽ được biểu tượng', e); }
}

let toastTimer = 0;

export function toast(msg, err) {
  const el = $('toast');
  el.textContent = msg === null || msg === undefined ? '' : String(msg);
  el.className = err ? 'toast show err' : 'toast show';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), err ? 5000 : 2600);
}

// A call the user asked for: its failure is told in an error toast.
export function toastFailure(promise) {
  return Promise.resolve(promise).then(null, (e) => toast(errText(e), true));
}

// A question that cannot be asked counts as a refusal.
export async function ask(message, detail, warning) {
  try {
    return (await window.fw.confirm(message, detail, warning)) === true;
  } catch (e) {
    logFailure('không hỏi được người dùng', e);
    return false;
  }
}

const btnMemo = new WeakMap();

export function setBtn(el, icon, text) {
  el.innerHTML = `<i data-lucide="${esc(icon)}"></i><span>${esc(text)}</span>`;
  icons();
}

export function setBtnOnce(el, icon, text) {
  const key = icon + '|' + text;
  if (btnMemo.get(el) === key) return;
  btnMemo.set(el, key);
  setBtn(el, icon, text);
}

export function storageGet(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}

export function storageSet(key, value) {
  // The choice lasts until the window closes.
  try { localStorage.setItem(key, value); } catch (e) { logFailure('không lưu được lựa chọn ' + key, e); }
}

// ---- Channel name ----------------------------------------------------------

// The site whose channel links the channel field reads.
const TIKTOK_LINK = /tiktok\.com\/@([A-Za-z0-9._]+)/i;

export function cleanUser(raw) {
  const text = (raw === null || raw === undefined ? '' : String(raw)).trim();
  let match = TIKTOK_LINK.exec(text) || /@\s*([A-Za-z0-9._]+)/.exec(text);
  let name;
  if (match) {
    name = match[1];
  } else {
    const runs = text.match(/[A-Za-z0-9._]+/g);
    name = runs ? runs[runs.length - 1] : '';
  }
  return name.replace(/^\.+|\.+$/g, '').toLowerCase();
}
