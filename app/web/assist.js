// The live assistant page: the reader, the top-fan board and its fan book, the
// local speech engines, and the preview of the board over the game scene. The
// settings live on the native side; the page keeps a copy and sends batches.
import { $, esc, fmt, icons, toast, errText, ask, setBtnOnce, logFailure, toastFailure } from './ui.js';
import { view, OUT_BASE, curSummary } from './state.js';
import { act } from './app.js';

let aCfg = null;
let aPatch = {};
let aTimer = null;
let aOverlay = null;
let ttsSt = null;
// The shown part of the page; the form is filled once per visit of the page.
export let aSub = '';
let aFilled = false;

const STYLES = [
  ['candy', 'Kẹo ngọt', 'Hồng đào, viền trắng – dễ thương'],
  ['kitty', 'Tai mèo', 'Hồng phấn, ảnh có tai mèo'],
  ['cloud', 'Mây pastel', 'Trắng – xanh lavender, nhẹ nhàng'],
  ['sticker', 'Sticker', 'Nhãn dán viền trắng, nghiêng vui nhộn'],
  ['gold', 'Hoàng kim', 'Viền vàng, lấp lánh'],
  ['neon', 'Neon', 'Đèn neon hồng – xanh'],
  ['glass', 'Pha lê', 'Kính mờ, viền cầu vồng'],
  ['lacquer', 'Sơn mài', 'Đỏ son, vàng lá'],
  ['podium', 'Bục vinh quang', 'Top 3 trên bục, vương miện'],
  ['minimal', 'Tối giản', 'Gọn, dễ đọc'],
];

const ENG_NOTE = {
  google: 'Miễn phí, không cần cài: giọng nữ "chị Google" quen thuộc, đọc gần như tức thì. Cần mạng; đây không phải dịch vụ chính thức – nếu Google tạm chặn vì đọc quá nhiều thì thử lại sau ít phút.',
  vieneu: 'Giọng AI tiếng Việt rất tự nhiên (25 giọng Bắc – Trung – Nam), chạy ngay trên máy bằng CPU, không cần mạng sau khi cài, CLONE được giọng từ file ghi âm 5–20 giây. Cài 1 lần khoảng 1,2 GB.',
  omni: 'Giọng AI chạy trên card NVIDIA, đọc 1 câu ~2 giây, CLONE được giọng từ file ghi âm 5–20 giây. Cài 1 lần khoảng 8 GB, khi chạy chiếm 4–5 GB bộ nhớ card. Máy không có card NVIDIA thì dùng VieNeu hoặc Chị Google.',
};

const FAN_MODES = ['board', 'ticker', 'row'];
const READ_KINDS = ['comment', 'gift', 'follow', 'share', 'join'];
const TPL_FIELDS = [['tplComment', 'comment'], ['tplGift', 'gift'], ['tplFollow', 'follow'], ['tplShare', 'share'], ['tplJoin', 'join']];
const RULE_FIELDS = [['arGift', 'gift'], ['arComment', 'comment'], ['arLike', 'like'], ['arFollow', 'follow'], ['arShare', 'share']];
const LIMIT_FIELDS = [['rdMin', 'minLen', 0], ['rdMax', 'maxLen', 5], ['rdGap', 'userGapSec', 0], ['rdWait', 'maxWaitSec', 3], ['rdGift', 'giftFrom', 1]];
const TEXT_FIELDS = [['rdPrefix', 'prefix'], ['rdBanned', 'banned'], ['rdSkipUsers', 'skipUsers']];
const CLONE_LIMIT = 15 * 1024 * 1024;

// ---- Settings copy and batched writer ---------------------------------------

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// Keys that would reach an object's prototype are never merged.
const unsafeKey = (k) => k === '__proto__' || k === 'constructor' || k === 'prototype';

function deepMerge(target, patch) {
  for (const key of Object.keys(patch)) {
    if (unsafeKey(key)) continue;
    const value = patch[key];
    if (isPlainObject(value)) {
      if (!isPlainObject(target[key])) target[key] = {};
      deepMerge(target[key], value);
    } else {
      target[key] = value;
    }
  }
  return target;
}

const clone = (v) => JSON.parse(JSON.stringify(v));

function aQueue(patch) {
  deepMerge(aPatch, patch);
  if (aCfg) deepMerge(aCfg, clone(patch));
  paintAssistState();
  pushPreview(true);
  clearTimeout(aTimer);
  aTimer = setTimeout(sendPatch, 300);
}

// A failed send keeps its changes for the next one, under any made since.
async function sendPatch() {
  const sent = clone(aPatch);
  for (const key of Object.keys(aPatch)) delete aPatch[key];
  let answer = null;
  let failure = '';
  try {
    answer = await window.fw.assistSet(sent);
    if (!isPlainObject(answer) || answer.ok === false) failure = (answer && answer.error) || 'Không lưu được cài đặt';
  } catch (e) {
    failure = errText(e);
  }
  if (failure) {
    aPatch = deepMerge(sent, aPatch);
    toast(failure, true);
    return;
  }
  aCfg = answer;
  loadAssist();
}

// ---- Loading and painting -----------------------------------------------------

const fanOf = () => (aCfg && isPlainObject(aCfg.fan) ? aCfg.fan : {});
const readerOf = () => (aCfg && isPlainObject(aCfg.reader) ? aCfg.reader : {});

export async function loadAssist() {
  let r;
  try {
    r = await window.fw.assistGet(view.curLine);
  } catch (e) {
    logFailure('không đọc được cài đặt trợ lý live', e);
    return;
  }
  if (!isPlainObject(r)) return;
  if (!aTimer || Object.keys(aPatch).length === 0) aCfg = r.cfg;
  else if (!aCfg && isPlainObject(r.cfg)) aCfg = deepMerge(r.cfg, clone(aPatch));
  aOverlay = r.overlay;
  const book = isPlainObject(r.book) ? r.book : {};
  $('bkInfo').textContent = (r.channel ? '@' + r.channel : 'sổ thử (chưa kết nối kênh)') + ' · ' + fmt(book.users) + ' người';
  const line = curSummary();
  $('rdOut').textContent = line && line.game ? outputName(view.st && view.st.settings ? view.st.settings.output : '') : 'Chưa chạy game';
  const reader = isPlainObject(r.reader) ? r.reader : {};
  $('rdQueue').textContent = reader.queue ? reader.queue + ' câu' : '—';
  $('rdNow').textContent = reader.now ? 'Đang đọc: "' + reader.now + '"' : '';
  if (!aFilled) fillAssist();
  paintAssistState();
  pushPreview(false);
}

// A visit of the page: the form is filled afresh from the next settings read.
export function openAssist() {
  aFilled = false;
  loadAssist();
}

function outputName(value) {
  const found = OUT_BASE.find(([key]) => key === value);
  return found ? found[1] : 'Cửa sổ game';
}

function setValue(id, value) {
  $(id).value = value === undefined || value === null ? '' : String(value);
}

function fillAssist() {
  aFilled = true;
  buildStyles();
  const f = fanOf();
  const r = readerOf();
  const rules = isPlainObject(f.rules) ? f.rules : {};
  setValue('afTitle', f.title);
  setValue('afTop', f.top);
  setValue('afMetric', f.metric);
  setValue('afRotate', f.rotateSec);
  setValue('afSpeed', f.tickerSpeed);
  for (const [id, key] of RULE_FIELDS) setValue(id, rules[key]);
  $('rdEngine').value = r.engine === 'vieneu' ? 'vieneu' : 'google';
  fillVoices();
  $('rdRate').value = String(r.rate || 1);
  $('rdVol').value = String(Math.round((r.volume === undefined || r.volume === null ? 1 : r.volume) * 100));
  paintSliders();
  const tpl = isPlainObject(r.tpl) ? r.tpl : {};
  for (const [id, key] of TPL_FIELDS) setValue(id, tpl[key]);
  for (const [id, key] of LIMIT_FIELDS) setValue(id, r[key]);
  for (const [id, key] of TEXT_FIELDS) setValue(id, r[key]);
  paintAssistState();
}

function paintAssistState() {
  if (!aCfg) return;
  const f = fanOf();
  const r = readerOf();
  const read = isPlainObject(r.read) ? r.read : {};
  const periods = Array.isArray(f.periods) ? f.periods : [];
  $('featTop').checked = $('afOn').checked = f.on === true;
  $('featTts').checked = $('rdOn').checked = r.on === true;
  $('afLbl').textContent = f.on ? 'Đang hiện' : 'Đang ẩn';
  $('rdLbl').textContent = r.on ? 'Đang bật' : 'Đang tắt';
  $('dotTop').classList.toggle('on', !!f.on);
  $('dotTts').classList.toggle('on', !!r.on);
  for (const b of document.querySelectorAll('#afModes .mode')) b.classList.toggle('on', b.dataset.mode === f.mode);
  $('afSpeedWrap').hidden = f.mode !== 'ticker';
  for (const c of document.querySelectorAll('#afStyles .stcard')) c.classList.toggle('on', c.dataset.st === f.style);
  for (const c of document.querySelectorAll('#afPeriods input')) c.checked = periods.includes(c.value);
  for (const c of document.querySelectorAll('#rdRead input')) c.checked = read[c.value] === true;
  $('afAvatar').checked = !!f.avatar;
  $('afScore').checked = !!f.score;
  $('rdSkipCmd').checked = !!r.skipCommands;
}

function buildStyles() {
  const box = $('afStyles');
  if (box.children.length) return;
  for (const [key, name, description] of STYLES) {
    const card = document.createElement('button');
    card.type = 'button';
    card.className = 'stcard';
    card.dataset.st = key;
    card.innerHTML = `<span class="stage"><span class="host"></span></span><span class="cap"><b>${esc(name)}</b><small>${esc(description)}</small></span><span class="ck"><i data-lucide="check"></i></span>`;
    box.appendChild(card);
    if (window.FanBoard) {
      window.FanBoard.render(card.querySelector('.host'), {
        mode: 'board', style: key, title: 'TOP FAN', label: 'Buổi live này', rows: window.FanBoard.SAMPLE.slice(0, 3), avatar: true, score: true,
      });
    }
    card.addEventListener('click', () => aQueue({ fan: { style: key } }));
  }
  icons();
}

function paintSliders() {
  const rate = Number($('rdRate').value);
  $('rdRateV').textContent = rate.toLocaleString('vi-VN', { minimumFractionDigits: 2, maximumFractionDigits: 2 }) + '×';
  $('rdVolV').textContent = $('rdVol').value + '%';
}

function anum(id, min) {
  const value = Number($(id).value);
  const number = $(id).value.trim() === '' || !Number.isFinite(value) ? 0 : value;
  return Math.max(number, min);
}

function subGo(s) {
  aSub = s;
  if (s === 'tts') pollTts();
  for (const b of document.querySelectorAll('#asTabs button')) b.classList.toggle('on', b.dataset.sub === s);
  for (const d of document.querySelectorAll('#p-assist .sub')) d.hidden = d.dataset.sub !== s;
  $('pvPanel').hidden = s === 'tts';
  $('limPanel').hidden = $('rdPanel').hidden = s !== 'tts';
}

// ---- Speech engine panels ---------------------------------------------------

function omniAvailable() {
  return !!(ttsSt && isPlainObject(ttsSt.omni) && ttsSt.omni.state && ttsSt.omni.state !== 'missing');
}

function voicePairs(engine) {
  const mark = (v) => (v.kind === 'clone' ? '★ ' : v.kind === 'game' && engine === 'omni' ? '🎮 ' : '');
  if (engine === 'google') {
    if (!ttsSt) return [['vi', 'Nữ – giọng Google quen thuộc']];
    return (Array.isArray(ttsSt.google) ? ttsSt.google : []).map((v) => [v.id, v.label]);
  }
  const part = ttsSt && isPlainObject(ttsSt[engine]) ? ttsSt[engine] : {};
  const voices = Array.isArray(part.voices) ? part.voices : [];
  if (!voices.length) return engine === 'omni' ? [['nu', 'Nữ trẻ (mặc định)']] : [['', 'Hải Đăng (mặc định)']];
  return voices.map((v) => [v.id, mark(v) + v.label]);
}

function fillPicker(engSel, voiceSel) {
  const r = readerOf();
  const omni = engSel.querySelector('option[value="omni"]');
  omni.hidden = omni.disabled = !omniAvailable();
  const wanted = r.engine === 'vieneu' ? 'vieneu' : r.engine === 'omni' && omniAvailable() ? 'omni' : 'google';
  if (document.activeElement !== engSel && engSel.value !== wanted) engSel.value = wanted;
  const engine = engSel.value;
  const pairs = voicePairs(engine);
  if (document.activeElement !== voiceSel) {
    const key = engine + JSON.stringify(pairs);
    if (voiceSel.dataset.k !== key) {
      voiceSel.dataset.k = key;
      voiceSel.innerHTML = pairs.map(([v, l]) => `<option value="${esc(v)}">${esc(l)}</option>`).join('');
    }
    const chosen = pairs.some(([v]) => v === r.voice) ? r.voice : (pairs[0] ? pairs[0][0] : '');
    if (voiceSel.value !== chosen) voiceSel.value = chosen;
  }
  tipChoice(engSel);
  tipChoice(voiceSel);
  return engine;
}

// A narrow column cuts a long choice with an ellipsis; the tooltip keeps its whole text.
function tipChoice(sel) {
  const option = sel.selectedOptions[0];
  sel.title = option ? option.textContent : '';
}

function fillVoices() {
  const engine = fillPicker($('rdEngine'), $('rdVoice'));
  $('rdEngNote').textContent = ENG_NOTE[engine] || '';
  paintVieneu();
  paintOmni();
}

function pickEngine(engSel, voiceSel) {
  const engine = engSel.value;
  aQueue({ reader: { engine, voice: '' } });
  setTimeout(() => {
    fillPicker(engSel, voiceSel);
    aQueue({ reader: { voice: voiceSel.value } });
  }, 50);
  if (engine === 'vieneu' || engine === 'omni') pollTts();
}

export async function pollTts() {
  try {
    ttsSt = await window.fw.ttsStatus();
  } catch (e) {
    // The panels keep the last state.
    logFailure('không đọc được trạng thái giọng đọc', e);
  }
  if (aCfg) fillVoices();
}

const ENGINES = {
  vieneu: { prefix: 'vn', name: 'VieNeu', size: '~1,2 GB', part: () => ttsSt && ttsSt.vieneu },
  omni: { prefix: 'om', name: 'OmniVoice', size: '~8 GB', part: () => ttsSt && ttsSt.omni },
};

function stateLabel(engine, s) {
  const e = ENGINES[engine];
  if (s.state === 'missing') return engine === 'omni' && s.gpu === false ? 'Máy không có card NVIDIA' : 'Chưa cài ' + e.name;
  const voices = Array.isArray(s.voices) ? s.voices.length : 0;
  return { installing: 'Đang cài…', stopped: 'Đã cài · đang tắt', starting: 'Đang mở ' + e.name + '…',
    ready: 'Sẵn sàng · ' + voices + ' giọng', off: 'Đang tắt' }[s.state] ?? String(s.state);
}

function paintEngine(engine) {
  const e = ENGINES[engine];
  const el = (name) => $(e.prefix + name);
  el('Box').hidden = $('rdEngine').value !== engine;
  const s = e.part();
  if (el('Box').hidden || !ttsSt || !isPlainObject(s)) return;
  const cls = s.state === 'ready' ? 'ok' : s.state === 'missing' ? 'bad' : 'warn';
  el('State').innerHTML = `<b class="${cls}">${esc(stateLabel(engine, s))}</b>` + (s.msg ? ' · ' + esc(s.msg) : '');
  const busyState = s.state === 'ready' || s.state === 'installing' || s.state === 'starting';
  el('Btn').hidden = busyState;
  if (!busyState) {
    if (s.state === 'missing') setBtnOnce(el('Btn'), 'download', 'Cài ' + e.name + ' (' + e.size + ')');
    else setBtnOnce(el('Btn'), 'play', 'Mở ' + e.name);
  }
  const log = Array.isArray(s.log) ? s.log : [];
  el('Log').hidden = !((s.state === 'installing' || s.state === 'starting') && log.length);
  el('Log').textContent = log.join('\n');
  el('Clone').hidden = s.state !== 'ready';
  const clones = (Array.isArray(s.voices) ? s.voices : []).filter((v) => v.kind === 'clone');
  const list = el('List');
  const key = JSON.stringify(clones);
  if (list.dataset.k === key) return;
  list.dataset.k = key;
  const attr = engine === 'omni' ? 'data-omdel' : 'data-vndel';
  list.innerHTML = clones.length ? '<p class="note">Giọng đã clone:</p>' + clones.map((v) => `<div class="row spread"><span>★ ${esc(v.label)}</span>`
    + `<button class="btn sm" ${attr}="${esc(v.id)}"><i data-lucide="trash-2"></i><span>Xoá</span></button></div>`).join('') : '';
  icons();
}

const paintVieneu = () => paintEngine('vieneu');
const paintOmni = () => paintEngine('omni');

async function engineAction(engine) {
  const s = ENGINES[engine].part();
  const missing = s && s.state === 'missing';
  try {
    if (engine === 'vieneu' && missing) {
      if (!(await ask('Cài giọng đọc VieNeu?', 'Tải khoảng 1,2 GB về thư mục Fernwick/giong_doc_vieneu (cần mạng, vài phút). Cài xong dùng không cần mạng.', false))) return;
      ttsSt = await window.fw.ttsInstall();
    } else if (engine === 'vieneu') {
      ttsSt = await window.fw.ttsStart();
    } else if (missing) {
      if (!(await ask('Cài giọng đọc OmniVoice?', 'Cần card NVIDIA. Tải khoảng 8 GB về thư mục Fernwick/giong_doc_omni (cần mạng, 10–30 phút tuỳ mạng). Cài xong dùng không cần mạng.', false))) return;
      ttsSt = await window.fw.omniInstall();
    } else {
      ttsSt = await window.fw.omniStart();
    }
  } catch (e) {
    // The next status read shows the native state.
    toast(errText(e), true);
  }
  fillVoices();
}

const vieneuAction = () => engineAction('vieneu');

function fileB64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => { const text = String(reader.result || ''); const at = text.indexOf(','); resolve(at < 0 ? '' : text.slice(at + 1)); };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function storeStatus(engine, status) {
  if (!isPlainObject(status)) return;
  if (engine === 'omni') { ttsSt = ttsSt || {}; ttsSt.omni = status; } else ttsSt = status;
}

async function cloneVoice(engine) {
  const p = ENGINES[engine].prefix;
  const file = $(p + 'File').files[0];
  const name = $(p + 'Name').value.trim();
  const text = engine === 'omni' ? $('omText').value.trim() : '';
  if (!file) { toast('Chọn file ghi âm mẫu trước', true); return; }
  if (file.size > CLONE_LIMIT) { toast('File mẫu quá lớn (tối đa 15 MB), cắt ngắn 5–20 giây thôi', true); return; }
  if (engine === 'vieneu' && !name) { toast('Gõ tên giọng', true); return; }
  if (engine === 'omni' && (!name || !text)) { toast('Gõ tên giọng và đúng lời trong file mẫu', true); return; }
  const button = $(p + 'CloneBtn');
  button.disabled = true;
  $(p + 'CloneMsg').textContent = 'Đang clone…';
  try {
    const audio = await fileB64(file);
    const r = engine === 'omni' ? await window.fw.omniClone({ name, text, audio }) : await window.fw.vnClone({ name, audio });
    if (r && r.status) storeStatus(engine, r.status);
    if (r && r.ok === true) {
      $(p + 'CloneMsg').textContent = '';
      toast('Đã clone giọng "' + name + '". Đang dùng giọng này, bấm ' + (engine === 'omni' ? 'Đọc' : 'Nghe') + ' thử để nghe.');
      $(p + 'File').value = '';
      $(p + 'Name').value = '';
      if (engine === 'omni') $('omText').value = '';
      aQueue({ reader: { voice: r.id } });
    } else {
      $(p + 'CloneMsg').textContent = (r && r.error) || 'Clone lỗi';
    }
  } catch (e) {
    $(p + 'CloneMsg').textContent = errText(e);
  }
  button.disabled = false;
  fillVoices();
}

// The reader's voice falls back only when the server removed the voice.
async function deleteVoice(engine, id) {
  if (!(await ask('Xoá giọng clone này?', 'Xoá file mẫu đã lưu. Không hoàn tác được.', true))) return;
  let r = null;
  try { r = engine === 'omni' ? await window.fw.omniDelete(id) : await window.fw.vnDelete(id); } catch (e) { r = null; }
  if (r && r.status) storeStatus(engine, r.status);
  if (r && r.ok === true && readerOf().voice === id) aQueue({ reader: { voice: engine === 'omni' ? 'nu' : '' } });
  fillVoices();
}

// ---- Overlay preview ----------------------------------------------------------

function pushPreview(local) {
  const frame = $('pvFrame');
  if (!frame.contentWindow || !aCfg) return;
  const fan = fanOf();
  const given = aOverlay && isPlainObject(aOverlay.fan) && Array.isArray(aOverlay.fan.boards) ? aOverlay.fan.boards : [];
  let boards = given.length ? given : [{ period: 'live', label: 'Buổi live này', rows: [] }];
  if (local) {
    const top = Number.isInteger(fan.top) && fan.top >= 0 ? fan.top : 5;
    boards = [{ ...boards[0], rows: (boards[0].rows || []).slice(0, top) }];
  }
  const pos = isPlainObject(fan.pos) ? fan.pos[fan.mode] : undefined;
  const data = {
    safe: aCfg.safe,
    fan: { on: fan.on, mode: fan.mode, style: fan.style, title: fan.title, avatar: fan.avatar, score: fan.score, metric: fan.metric,
      tickerSpeed: fan.tickerSpeed, pos, rotateSec: fan.rotateSec, boards },
  };
  frame.contentWindow.postMessage({ type: 'overlay', data: JSON.stringify(data) }, '*');
  const chosen = document.querySelector('#frames .frame.on');
  $('pvWrap').style.aspectRatio = chosen && chosen.dataset.frame ? chosen.dataset.frame.replace('x', '/') : '9/16';
}

const unit = (v) => Math.min(1, Math.max(0, v));

// Only the preview frame's own page may move the board, in one of its modes.
function onFanPos(e) {
  const frame = $('pvFrame');
  if (!isPlainObject(e.data) || e.data.type !== 'fanpos') return;
  if (e.source !== frame.contentWindow || e.origin !== location.origin) return;
  const { mode, pos } = e.data;
  if (!FAN_MODES.includes(mode) || !isPlainObject(pos)) return;
  if (![pos.x, pos.y, pos.w].every((v) => typeof v === 'number' && Number.isFinite(v))) return;
  aQueue({ fan: { pos: { [mode]: { x: unit(pos.x), y: unit(pos.y), w: unit(pos.w) } } } });
}

// ---- Page markup and handlers -------------------------------------------------

const sw = (id) => `<label class="sw"><input type="checkbox" id="${id}"><i></i></label>`;
const field = (label, control, cls = 'field') => `<div class="${cls}"><label>${label}</label>${control}</div>`;
const textInput = (id, extra = '') => `<label class="inp"><input type="text" id="${id}" ${extra}></label>`;
const numInput = (id, min, extra = '') => `<input type="number" class="num" id="${id}" min="${min}" ${extra}>`;
const chip = (value, icon, text) => `<label class="chipck"><input type="checkbox" value="${value}"><i data-lucide="${icon}"></i><span>${text}</span></label>`;

function engineBox(p, name, omni) {
  const note = omni
    ? '<b>Clone giọng:</b> chọn file ghi âm 5–20 giây, 1 người nói, không nhạc nền, rồi gõ <b>đúng lời</b> trong file. Clone xong giọng hiện trong ô Giọng.'
    : '<b>Clone giọng:</b> chọn file ghi âm 5–20 giây, 1 người nói, không nhạc nền. Clone xong giọng hiện trong ô Giọng (có dấu ★).';
  return `<div id="${p}Box" class="vnbox" hidden>
    <div class="row spread"><span id="${p}State" class="muted">—</span><button id="${p}Btn" class="btn sm"><i data-lucide="download"></i><span>Cài ${name}</span></button></div>
    <pre id="${p}Log" class="vnlog" hidden></pre>
    <div id="${p}Clone" hidden>
      <p class="note">${note}</p>
      <div class="grid2">
        ${field('File mẫu (mp3 / wav / ogg / flac)', `<label class="inp"><input type="file" id="${p}File" accept=".mp3,.wav,.ogg,.flac,audio/mpeg,audio/wav,audio/ogg,audio/flac"></label>`)}
        ${field('Tên giọng', textInput(p + 'Name', 'maxlength="40" placeholder="vd: Giọng của tôi"'))}
      </div>
      ${omni ? field('Lời trong file mẫu', textInput('omText', 'maxlength="300" placeholder="Gõ y hệt câu nói trong file"'), 'field mt') : ''}
      <div class="row mt"><button id="${p}CloneBtn" class="btn sm pri"><i data-lucide="wand-sparkles"></i><span>Clone giọng</span></button><span id="${p}CloneMsg" class="muted"></span></div>
      <div id="${p}List" class="mt"></div>
    </div>
  </div>`;
}

function assistMarkup() {
  const modes = [['board', 'list-ordered', 'Bảng dọc', 'Đầy đủ, nổi bật – hợp cảnh game'],
    ['ticker', 'move-horizontal', 'Tag chạy ngang', 'Mỗi người 1 tag (ảnh · tên · điểm) chạy trên 1 dòng'],
    ['row', 'columns-3', 'Tag đứng yên', 'Một dòng tag cạnh nhau, vừa bao nhiêu hiện bấy nhiêu']];
  const rules = [['gem', '1 xu quà', 'arGift'], ['message-circle', '1 bình luận', 'arComment'], ['heart', '1 tim', 'arLike'],
    ['user-plus', 'Theo dõi', 'arFollow'], ['share-2', 'Chia sẻ', 'arShare']];
  return `
  <div id="asTabs" class="subtabs">
    <button data-sub="home" class="on"><i data-lucide="layout-grid"></i>Tổng quan</button>
    <button data-sub="tts"><i data-lucide="mic"></i>Đọc bình luận<i id="dotTts" class="sdot"></i></button>
    <button data-sub="top"><i data-lucide="trophy"></i>Top fan<i id="dotTop" class="sdot"></i></button>
  </div>
  <div class="cols">
    <div class="col-main">
      <div class="sub" data-sub="home">
        <section class="panel">
          <h2><i data-lucide="sparkles"></i>Tính năng</h2>
          <div class="feats">
            <div class="feat"><span class="fi"><i data-lucide="mic"></i></span><div class="fx"><div class="ft"><b>Đọc bình luận</b>${sw('featTts')}</div><small>Giọng tiếng Việt đọc bình luận, cảm ơn quà và theo dõi</small><a class="go" data-go="tts">Cài đặt<i data-lucide="chevron-right"></i></a></div></div>
            <div class="feat"><span class="fi"><i data-lucide="trophy"></i></span><div class="fx"><div class="ft"><b>Top fan</b>${sw('featTop')}</div><small>Lưu điểm tương tác của từng người qua mọi buổi live, bảng xếp hạng lung linh</small><a class="go" data-go="top">Cài đặt<i data-lucide="chevron-right"></i></a></div></div>
          </div>
          <p class="note">Bật tính năng nào thì tính năng đó hiện trên cửa sổ live của mọi game (lớp phủ trong suốt trên game).</p>
        </section>
      </div>
      <div class="sub" data-sub="tts" hidden>
        <section class="panel">
          <div class="phead"><h2><i data-lucide="mic"></i>Đọc bình luận</h2><span id="rdLbl" class="stlbl">Đang tắt</span>${sw('rdOn')}</div>
          <div class="grid2">
            ${field('<i data-lucide="audio-waveform"></i>Giọng đọc', `<select id="rdEngine" class="sel"><option value="google">Chị Google – miễn phí (cần mạng)</option><option value="vieneu">VieNeu – giọng AI chạy trên máy (cài thêm)</option><option value="omni">OmniVoice – clone giọng (cần card NVIDIA)</option></select>`)}
            ${field('<i data-lucide="user-round"></i>Giọng', '<select id="rdVoice" class="sel"></select>')}
          </div>
          <p id="rdEngNote" class="note"></p>
          ${engineBox('vn', 'VieNeu', false)}
          ${engineBox('om', 'OmniVoice', true)}
          <div class="grid2">
            ${field('<span class="sl">Tốc độ đọc <b id="rdRateV">1,00×</b></span>', '<input type="range" id="rdRate" class="range" min="0.7" max="1.6" step="0.05">')}
            ${field('<span class="sl">Âm lượng <b id="rdVolV">100%</b></span>', '<input type="range" id="rdVol" class="range" min="0" max="100" step="5">')}
          </div>
          <div class="row">${textInput('rdTest', 'placeholder="Xin chào cả nhà, cảm ơn mọi người đã vào live nhé!"')}<button id="btnRdTest" class="btn"><i data-lucide="play"></i><span>Nghe thử</span></button></div>
        </section>
        <section class="panel">
          <h2><i data-lucide="list-checks"></i>Đọc gì</h2>
          <div id="rdRead" class="chips">${chip('comment', 'message-circle', 'Bình luận')}${chip('gift', 'gift', 'Cảm ơn quà')}${chip('follow', 'user-plus', 'Cảm ơn theo dõi')}${chip('share', 'share-2', 'Cảm ơn chia sẻ')}${chip('join', 'door-open', 'Chào người mới vào')}</div>
          <div class="opt"><i data-lucide="filter"></i><div><b>Bỏ qua lệnh game</b><small>Không đọc bình luận ngắn kiểu "1", "2", "đỏ", "xanh", "lạy"</small></div>${sw('rdSkipCmd')}</div>
          <details class="fold"><summary>Mẫu câu đọc</summary>
            <p class="note">{ten}: tên người xem · {noidung}: bình luận · {so}: số lượng · {qua}: tên quà</p>
            <div class="grid2">${field('Bình luận', textInput('tplComment'))}${field('Cảm ơn quà', textInput('tplGift'))}${field('Cảm ơn theo dõi', textInput('tplFollow'))}${field('Cảm ơn chia sẻ', textInput('tplShare'))}${field('Chào người mới vào', textInput('tplJoin'))}</div>
          </details>
          <details class="fold"><summary>Lọc bình luận</summary>
            <div class="grid3">
              ${field('Ngắn hơn thì bỏ (ký tự)', numInput('rdMin', 0))}${field('Dài hơn thì cắt (ký tự)', numInput('rdMax', 5))}${field('Mỗi người cách nhau (giây)', numInput('rdGap', 0))}
              ${field('Chờ quá thì bỏ (giây)', numInput('rdWait', 3))}${field('Cảm ơn quà từ (💎)', numInput('rdGift', 1))}${field('Chỉ đọc khi bắt đầu bằng', textInput('rdPrefix', 'placeholder="trống = tất cả"'))}
            </div>
            ${field('Từ cấm (cách nhau dấu phẩy)', textInput('rdBanned'))}
            ${field('Không đọc của (@id hoặc tên)', textInput('rdSkipUsers'))}
            <p class="note">Tự viết lại teencode (ko → không, dc → được, mn → mọi người…), bỏ emoji, link, chữ lặp ("đẹppppp"); câu giống nhau chỉ đọc một lần; khi đông, câu cũ quá thời gian chờ được bỏ để luôn đọc bình luận mới nhất.</p>
          </details>
        </section>
      </div>
      <div class="sub" data-sub="top" hidden>
        <section class="panel">
          <div class="phead"><h2><i data-lucide="trophy"></i>Bảng Top fan</h2><span id="afLbl" class="stlbl">Đang ẩn</span>${sw('afOn')}</div>
          <div class="lbl2">Kiểu hiển thị</div>
          <div id="afModes" class="modes">${modes.map(([m, icon, title, small]) => `<button class="mode" data-mode="${m}"><i data-lucide="${icon}"></i><b>${title}</b><small>${small}</small></button>`).join('')}</div>
          <div id="afSpeedWrap" class="field" hidden><label>Tốc độ chạy</label><select id="afSpeed" class="sel"><option value="slow">Chậm</option><option value="normal">Vừa</option><option value="fast">Nhanh</option><option value="vfast">Rất nhanh</option></select></div>
          <div class="lbl2">Phong cách</div>
          <div id="afStyles" class="styles"></div>
          <div class="grid3">
            ${field('Xếp theo', '<select id="afMetric" class="sel"><option value="score">Điểm tương tác</option><option value="diamonds">Kim cương</option><option value="likes">Thả tim</option><option value="comments">Bình luận</option></select>')}
            ${field('Số người', '<select id="afTop" class="sel"><option value="3">Top 3</option><option value="5">Top 5</option><option value="7">Top 7</option><option value="10">Top 10</option></select>')}
            ${field('Tiêu đề', textInput('afTitle', 'maxlength="24"'))}
          </div>
          ${field('<i data-lucide="calendar"></i>Khoảng thời gian <small>(chọn nhiều: bảng tự đổi lần lượt)</small>', `<div id="afPeriods" class="chips">${chip('live', 'radio', 'Buổi live này')}${chip('day', 'clock', 'Hôm nay')}${chip('week', 'calendar-days', '7 ngày')}${chip('month', 'calendar-range', '30 ngày')}${chip('all', 'history', 'Từ trước tới nay')}</div>`)}
          <div class="grid2">
            ${field('Đổi bảng mỗi <small>(giây)</small>', numInput('afRotate', 3, 'max="120"'))}
            <div><div class="opt"><i data-lucide="user-round"></i><b>Ảnh đại diện</b>${sw('afAvatar')}</div><div class="opt"><i data-lucide="star"></i><b>Hiện điểm</b>${sw('afScore')}</div></div>
          </div>
          <details class="fold"><summary>Cách tính điểm tương tác</summary>
            <div class="grid3">${rules.map(([icon, text, id]) => field(`<i data-lucide="${icon}"></i>${text} <small>= điểm</small>`, numInput(id, 0, 'step="0.1"'))).join('')}</div>
            <p class="note">Bình luận tính tối đa 1 lần mỗi 3 giây, theo dõi 1 lần mỗi ngày, chia sẻ 5 lần mỗi ngày – không spam được điểm.</p>
          </details>
        </section>
        <section class="panel">
          <h2><i data-lucide="book-user"></i>Sổ fan của kênh <small id="bkInfo" class="muted"></small></h2>
          <select id="bkPeriod" class="sel narrow"><option value="all" selected>Từ trước tới nay</option><option value="month">30 ngày</option><option value="week">7 ngày</option><option value="day">Hôm nay</option><option value="live">Buổi live này</option></select>
          <div class="row wrap">
            <button id="btnCsv" class="btn sm"><i data-lucide="file-spreadsheet"></i><span>Tải danh sách (Excel/CSV)</span></button>
            <button id="btnNewLive" class="btn sm"><i data-lucide="rotate-ccw"></i><span>Bắt đầu buổi live mới</span></button>
            <button id="btnBookReset" class="btn sm danger"><i data-lucide="trash-2"></i><span>Xoá sổ fan</span></button>
          </div>
        </section>
      </div>
    </div>
    <div class="col-side">
      <section id="pvPanel" class="panel">
        <div class="phead"><h2><i data-lucide="eye"></i>Xem trước</h2><span class="tagpill">Trên cảnh game</span></div>
        <div id="pvWrap" class="pvwrap"><iframe id="pvFrame" src="overlay.html?edit=1" title="Xem trước"></iframe></div>
        <p class="note">Kéo bảng Top fan để đổi chỗ · kéo chấm tròn ở góc để đổi cỡ. Cửa sổ live đổi theo ngay.</p>
      </section>
      <section id="limPanel" class="panel" hidden>
        <h2><i data-lucide="timer"></i>Giới hạn bình luận</h2>
        ${field('Mỗi người được tính 1 bình luận sau (giây)', numInput('limA', 0))}
        ${field('Người đã tặng quà (giây)', numInput('limB', 0))}
        <button id="btnLim" class="btn pri"><i data-lucide="check"></i><span>Áp dụng</span></button>
      </section>
      <section id="rdPanel" class="panel" hidden>
        <h2><i data-lucide="volume-2"></i>Đang đọc</h2>
        <div class="kv"><span>Phát tiếng ở</span><b id="rdOut">—</b></div>
        <div class="kv"><span>Đang chờ</span><b id="rdQueue">—</b></div>
        <p id="rdNow" class="muted"></p>
        <div class="row wrap">
          <button id="btnRdSkip" class="btn sm"><i data-lucide="skip-forward"></i><span>Bỏ qua câu đang đọc</span></button>
          <button id="btnRdClear" class="btn sm"><i data-lucide="eraser"></i><span>Xoá hàng chờ</span></button>
        </div>
      </section>
    </div>
  </div>`;
}

function on(id, event, handler) { $(id).addEventListener(event, handler); }

function bindAssist() {
  for (const b of document.querySelectorAll('#asTabs button')) b.addEventListener('click', () => subGo(b.dataset.sub));
  for (const a of document.querySelectorAll('#p-assist .go')) a.addEventListener('click', () => subGo(a.dataset.go));
  for (const id of ['featTop', 'afOn']) on(id, 'change', (e) => aQueue({ fan: { on: e.target.checked } }));
  for (const id of ['featTts', 'rdOn']) on(id, 'change', (e) => aQueue({ reader: { on: e.target.checked } }));
  for (const b of document.querySelectorAll('#afModes .mode')) b.addEventListener('click', () => aQueue({ fan: { mode: b.dataset.mode } }));
  on('afSpeed', 'change', (e) => aQueue({ fan: { tickerSpeed: e.target.value } }));
  on('afMetric', 'change', (e) => aQueue({ fan: { metric: e.target.value } }));
  on('afTop', 'change', (e) => aQueue({ fan: { top: Number(e.target.value) } }));
  on('afTitle', 'input', (e) => aQueue({ fan: { title: e.target.value } }));
  on('afRotate', 'input', () => aQueue({ fan: { rotateSec: anum('afRotate', 3) } }));
  on('afAvatar', 'change', (e) => aQueue({ fan: { avatar: e.target.checked } }));
  on('afScore', 'change', (e) => aQueue({ fan: { score: e.target.checked } }));
  on('afPeriods', 'change', () => {
    const checked = [...document.querySelectorAll('#afPeriods input')].filter((c) => c.checked).map((c) => c.value);
    aQueue({ fan: { periods: checked.length ? checked : ['live'] } });
  });
  for (const [id, key] of RULE_FIELDS) on(id, 'input', () => aQueue({ fan: { rules: { [key]: anum(id, 0) } } }));
  on('rdRead', 'change', () => {
    const read = {};
    for (const c of document.querySelectorAll('#rdRead input')) read[c.value] = c.checked;
    aQueue({ reader: { read } });
  });
  on('rdSkipCmd', 'change', (e) => aQueue({ reader: { skipCommands: e.target.checked } }));
  on('rdRate', 'input', (e) => { paintSliders(); aQueue({ reader: { rate: Number(e.target.value) } }); });
  on('rdVol', 'input', (e) => { paintSliders(); aQueue({ reader: { volume: Number(e.target.value) / 100 } }); });
  for (const [id, key] of TPL_FIELDS) on(id, 'input', (e) => aQueue({ reader: { tpl: { [key]: e.target.value } } }));
  for (const [id, key, min] of LIMIT_FIELDS) on(id, 'input', () => aQueue({ reader: { [key]: anum(id, min) } }));
  for (const [id, key] of TEXT_FIELDS) on(id, 'input', (e) => aQueue({ reader: { [key]: e.target.value } }));
  on('rdEngine', 'change', () => { tipChoice($('rdEngine')); pickEngine($('rdEngine'), $('rdVoice')); });
  on('rdVoice', 'change', (e) => { tipChoice(e.target); aQueue({ reader: { voice: e.target.value } }); });
  on('vnBtn', 'click', vieneuAction);
  on('omBtn', 'click', () => engineAction('omni'));
  on('vnCloneBtn', 'click', () => cloneVoice('vieneu'));
  on('omCloneBtn', 'click', () => cloneVoice('omni'));
  on('vnList', 'click', (e) => { const b = e.target.closest('[data-vndel]'); if (b) deleteVoice('vieneu', b.dataset.vndel); });
  on('omList', 'click', (e) => { const b = e.target.closest('[data-omdel]'); if (b) deleteVoice('omni', b.dataset.omdel); });
  on('btnRdTest', 'click', testReading);
  on('btnCsv', 'click', exportBook);
  on('btnNewLive', 'click', newLive);
  on('btnBookReset', 'click', resetBook);
  on('btnRdSkip', 'click', () => { toastFailure(window.fw.assistSkip(view.curLine)); });
  on('btnRdClear', 'click', () => { toastFailure(window.fw.assistClear(view.curLine)); toast('Đã xoá hàng chờ đọc.'); });
  on('btnLim', 'click', () => act('core.updateSettings', { commentLimitSec: anum('limA', 0), commentLimitGifterSec: anum('limB', 0) }, 'Đã lưu giới hạn bình luận.'));
  on('pvFrame', 'load', () => pushPreview(false));
  window.addEventListener('message', onFanPos);
}

async function testReading() {
  const text = $('rdTest').value.trim() || $('rdTest').placeholder;
  toast('Đang tạo giọng…');
  try {
    const r = await window.fw.assistTest(view.curLine, text);
    if (r && r.ok) toast('Đã đọc thử (nghe ở cửa sổ game / CABLE).');
    else toast((r && r.error) || 'Không đọc được', true);
  } catch (e) {
    toast(errText(e), true);
  }
}

async function exportBook() {
  try {
    const r = await window.fw.assistCsv(view.curLine, $('bkPeriod').value);
    if (typeof r === 'string' && r) toast('Đã lưu ' + r);
    else if (r && r.ok === false) toast(r.error || 'Không lưu được', true);
  } catch (e) {
    toast(errText(e), true);
  }
}

async function newLive() {
  if (!(await ask('Bắt đầu buổi live mới?', 'Bảng "Buổi live này" về 0. Điểm các khoảng khác vẫn giữ.', false))) return;
  try { await window.fw.assistNewLive(view.curLine); } catch (e) { toast(errText(e), true); return; }
  toast('Đã bắt đầu buổi live mới.');
  loadAssist();
}

async function resetBook() {
  if (!(await ask('Xoá sổ fan của kênh này?', 'Mất hết điểm Top fan đã lưu. Không hoàn tác được.', true))) return;
  try { await window.fw.assistReset(view.curLine); } catch (e) { toast(errText(e), true); return; }
  toast('Đã xoá sổ fan.');
  loadAssist();
}

// The page's markup is made by script; its controls are bound once it is in place.
export function buildAssist() {
  $('p-assist').innerHTML = assistMarkup();
  aSub = 'home';
  bindAssist();
  icons();
}
