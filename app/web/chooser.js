// The game chooser of the Live page: the cards with their tag filter, the game
// groups that fold versions of one game into one card, the version panel, the
// hot list that sorts the cards, and the thumbnails the cards show.
import { $, esc, icons, toast, storageGet, storageSet, hasOwn, textOf, cleanUser, logFailure } from './ui.js';
import { view, portOf } from './state.js';
import { prepGame, renderCustom, renderConfig, renderMusic, forgetCustomKeys } from './custom.js';
import { poll } from './app.js';

const TINTS = ['#fde3df', '#dff1f5', '#f9e3e6', '#e5f0de', '#fbecd9', '#ece8f6', '#e0ecfb', '#f6f0d8'];
const THUMB_RETRY_MS = [2000, 3000, 5000, 8000, 15000, 30000];
const CORE_THUMB_GAP_MS = 15000;
const HOT_LIST_URL = 'https://fernwick.vn/games.js';
const HOT_EVERY_MS = 1800000;
// The published list is a small script; anything far larger is not it.
const HOT_TEXT_LIMIT = 1 << 20;
const HOT_DEFAULT = ['nong-trai', 'dua-xe', 'do-vui'];
const RESERVED_GAME = 'mau';
const FREE_TAG = 'Miễn phí';

// Versions of one game, shown as one card. Catalogue data of the shipped games.
const GAME_GROUPS = [
  {
    id: 'grp-nong-trai', primary: 'nong-trai', name: 'Nông trại vui vẻ', icon: '🌾', tag: 'Nông trại',
    desc: '3 phiên bản: Cổ điển · Tết · Biển',
    members: [{ id: 'nong-trai', label: 'Cổ điển' }, { id: 'nong-trai-tet', label: 'Tết' }, { id: 'nong-trai-bien', label: 'Biển' }],
  },
];

// The cards' pictures by game id: the native list's, and the core's for the games it misses.
export let thumbs = {};
let lastGamesSig = '';
let thumbsBusy = false;
let thumbsPendingForce = false;
export let thumbsRetryAt = 0;
let thumbsMissingTries = 0;
export const coreThumbTriedAt = new Map();
export let hotIds = storedIds();
let gameTag = storageGet('fwGameTag') || 'all';
let lastVariant = storedVariants();
let switchingVar = false;
// Drawing keys of the grid and the version panel.
let gamesKey = '';
let variantKey = '';

function storedJson(key) {
  try { return JSON.parse(storageGet(key)); } catch (e) { return null; }
}

function storedIds() {
  const list = storedJson('fwHotIds');
  return Array.isArray(list) ? list.filter((id) => typeof id === 'string') : HOT_DEFAULT.slice();
}

function storedVariants() {
  const map = storedJson('fwLastVar');
  const clean = new Map();
  if (map && typeof map === 'object' && !Array.isArray(map))
    for (const [group, id] of Object.entries(map)) if (typeof id === 'string') clean.set(group, id);
  return clean;
}

// ---- Small helpers -----------------------------------------------------------

function thumbOf(id) {
  const address = hasOwn(thumbs, id) ? thumbs[id] : '';
  return typeof address === 'string' ? address : '';
}

// A picture address inside a quoted CSS string: no character of it can end the
// string or the url() around it.
function cssUrl(address) {
  return 'url("' + String(address).replace(/[\\"'()\s<>]/g, (c) => '\\' + c.charCodeAt(0).toString(16) + ' ') + '")';
}

function paintPicture(el, address, id, icon) {
  if (address) {
    el.style.backgroundImage = cssUrl(address);
  } else {
    el.style.backgroundColor = tint(id);
    el.prepend(document.createTextNode(icon));
  }
}

function tint(id) {
  let sum = 0;
  for (const ch of String(id)) sum += ch.charCodeAt(0);
  return TINTS[sum % TINTS.length];
}

function isFree(game) {
  return !!game && (game.free === true || game.tag === FREE_TAG);
}

function orderOf(game) {
  const order = Number(game && game.order);
  return Number.isFinite(order) && order !== 0 ? order : 99;
}

function catalogue(list) {
  return (Array.isArray(list) ? list : []).filter((g) => g && g.id && g.id !== RESERVED_GAME);
}

function gamesSigOf(list) {
  return catalogue(list).map((g) => [g.id, textOf(g.name), textOf(g.tag), isFree(g) ? 1 : 0, textOf(g.added), orderOf(g)].join(':')).join('|');
}

function missingThumbIds(list, map) {
  return catalogue(list).map((g) => String(g.id)).filter((id) => !(hasOwn(map, id) && map[id]));
}

function groupOf(id) {
  return GAME_GROUPS.find((row) => row.members.some((m) => m.id === id));
}

function rememberVariant(id) {
  const group = groupOf(id);
  if (!group || lastVariant.get(group.id) === id) return;
  lastVariant.set(group.id, id);
  storageSet('fwLastVar', JSON.stringify(Object.fromEntries(lastVariant)));
}

export function forgetChooserKeys() {
  gamesKey = '';
  variantKey = '';
}

export function forgetGamesKey() {
  gamesKey = '';
}

// ---- Thumbnails --------------------------------------------------------------

// Run by the poll after its state read: a changed catalogue starts the thumbnail
// schedule afresh; otherwise a due retry runs in the background.
export async function checkCatalogue() {
  const sig = gamesSigOf(view.st.games);
  if (sig !== lastGamesSig) {
    lastGamesSig = sig;
    thumbsMissingTries = 0;
    thumbsRetryAt = 0;
    await refreshThumbs(true);
  } else {
    refreshThumbs(false);
  }
}

function thumbsStillMissing(resetWhenNone) {
  const missing = view.st ? missingThumbIds(view.st.games, thumbs) : [];
  if (!missing.length) {
    if (resetWhenNone) {
      thumbsMissingTries = 0;
      thumbsRetryAt = 0;
    }
    return;
  }
  const wait = THUMB_RETRY_MS[Math.min(thumbsMissingTries, THUMB_RETRY_MS.length - 1)];
  thumbsMissingTries += 1;
  thumbsRetryAt = Date.now() + wait;
  probeCoreThumbs(missing);
}

function takeNativeThumbs(answer) {
  const next = {};
  for (const [id, address] of Object.entries(answer)) if (typeof address === 'string' && address) next[id] = address;
  // Pictures found through the core stay until the native list names the game.
  for (const [id, address] of Object.entries(thumbs)) if (!hasOwn(next, id) && String(address).includes('/api/thumb/')) next[id] = address;
  const changed = JSON.stringify(next) !== JSON.stringify(thumbs);
  thumbs = next;
  if (!changed) return;
  forgetChooserKeys();
  if (view.st) renderGames();
}

export async function refreshThumbs(force) {
  if (thumbsBusy) {
    if (force) thumbsPendingForce = true;
    return;
  }
  if (!force && (!view.st || !missingThumbIds(view.st.games, thumbs).length || thumbsMissingTries >= THUMB_RETRY_MS.length
      || Date.now() < thumbsRetryAt)) return;
  thumbsBusy = true;
  try {
    const answer = await window.fw.thumbs();
    if (answer && typeof answer === 'object' && !Array.isArray(answer)) takeNativeThumbs(answer);
    thumbsStillMissing(true);
  } catch (e) {
    thumbsStillMissing(false);
  }
  thumbsBusy = false;
  if (thumbsPendingForce) {
    thumbsPendingForce = false;
    refreshThumbs(true);
  }
}

function probeCoreThumbs(ids) {
  if (!view.core.up) return;
  for (const id of ids) {
    if (!/^[A-Za-z0-9_-]+$/.test(id) || thumbOf(id)) continue;
    const now = Date.now();
    if (coreThumbTriedAt.has(id) && now - coreThumbTriedAt.get(id) < CORE_THUMB_GAP_MS) continue;
    coreThumbTriedAt.set(id, now);
    const address = `http://127.0.0.1:${view.basePort}/api/thumb/${encodeURIComponent(id)}?v=${now}`;
    const image = new Image();
    image.addEventListener('load', () => {
      if (!(image.naturalWidth > 0) || thumbOf(id)) return;
      thumbs[id] = address;
      forgetChooserKeys();
      if (view.st) renderGames();
    });
    image.src = address;
  }
}

// ---- Hot list ----------------------------------------------------------------

// The published text is a script whose game entries are object literals.
function hotIdsIn(text) {
  const ids = [];
  for (const block of String(text).slice(0, HOT_TEXT_LIMIT).match(/\{[^{}]*\}/g) || []) {
    const found = /\bid:\s*(['"])([A-Za-z0-9_-]+)\1[\s\S]*?\bhot:\s*true/.exec(block);
    if (found) ids.push(found[2]);
  }
  return ids;
}

export async function loadHot() {
  try {
    const response = await fetch(HOT_LIST_URL, { cache: 'no-store' });
    const ids = hotIdsIn(await response.text());
    if (ids.length) {
      hotIds = ids;
      storageSet('fwHotIds', JSON.stringify(ids));
      gamesKey = '';
      if (view.st) renderGames();
    }
  } catch (e) {
    // The list known before stays.
    logFailure('không tải được danh sách game hot', e);
  }
  setTimeout(loadHot, HOT_EVERY_MS);
}

// ---- The grid ----------------------------------------------------------------

function groupItem(row, present) {
  const primary = present.find((g) => g.id === row.primary) || present[0];
  const free = present.every(isFree);
  return {
    id: primary.id,
    name: row.name,
    description: row.desc || '',
    icon: row.icon,
    tag: row.tag || primary.tag,
    free,
    added: present.map((g) => textOf(g.added)).reduce((a, b) => (b > a ? b : a), ''),
    order: Math.min(...present.map(orderOf)),
    cover: row.cover || thumbOf(row.primary),
    grp: row,
    members: present,
  };
}

function chooserItems(games) {
  const byId = new Map(games.map((g) => [g.id, g]));
  const grouped = new Set();
  const items = [];
  for (const row of GAME_GROUPS) {
    const present = row.members.map((m) => byId.get(m.id)).filter(Boolean);
    if (!present.length) continue;
    for (const g of present) grouped.add(g.id);
    items.push(groupItem(row, present));
  }
  for (const g of games) {
    if (grouped.has(g.id)) continue;
    items.push({
      id: g.id, name: textOf(g.name), description: textOf(g.description), icon: g.icon || '🎮', tag: g.tag, free: isFree(g),
      added: textOf(g.added), order: orderOf(g), cover: thumbOf(g.id), grp: null, members: [g],
    });
  }
  return items;
}

function renderTags(items) {
  const tags = [];
  for (const item of items) if (item.tag && !tags.includes(item.tag)) tags.push(item.tag);
  if (tags.includes(FREE_TAG)) tags.push(tags.splice(tags.indexOf(FREE_TAG), 1)[0]);
  if (gameTag !== 'all' && !tags.includes(gameTag)) gameTag = 'all';
  if (tags.length < 2) {
    $('gtags').innerHTML = '';
    return;
  }
  $('gtags').innerHTML = ['all', ...tags].map((tag) => {
    const count = tag === 'all' ? items.length : items.filter((item) => item.tag === tag).length;
    const label = tag === 'all' ? 'Tất cả' : tag === FREE_TAG ? '🎁 Miễn phí' : tag;
    const cls = 'gtag' + (tag === FREE_TAG ? ' free-tag' : '') + (tag === gameTag ? ' on' : '');
    return `<button class="${cls}" data-tag="${esc(tag)}">${esc(label)} <small>(${count})</small></button>`;
  }).join('');
}

function sortedItems(items) {
  const hot = hotIds.filter((id) => items.some((item) => !item.free && item.members.some((g) => g.id === id))).slice(0, 3);
  const weight = (item) => {
    if (item.free) return 199;
    const at = hot.findIndex((id) => item.members.some((g) => g.id === id));
    return at >= 0 ? at : 99;
  };
  const shown = items.filter((item) => gameTag === 'all' || item.tag === gameTag)
    .map((item, index) => ({ item, index, weight: weight(item) }));
  shown.sort((a, b) => a.weight - b.weight || b.item.added.localeCompare(a.item.added) || a.item.order - b.item.order || a.index - b.index);
  return { hot, shown: shown.map((s) => s.item) };
}

function cardHtml(item, sel, running, hot) {
  const ids = item.members.map((g) => g.id);
  let badge = '';
  if (running && ids.includes(running)) badge = '<span class="run">● Đang chạy</span>';
  else if (item.free) badge = '<span class="free-b">MIỄN PHÍ</span>';
  else if (hot.some((id) => ids.includes(id))) badge = '<span class="hot">HOT</span>';
  const count = item.members.length > 1 ? `<span class="vcnt">${item.members.length} bản</span>` : '';
  return `<button class="game${sel && ids.includes(sel) ? ' on' : ''}" data-id="${esc(item.id)}" data-grp="${esc(item.grp ? item.grp.id : '')}">`
    + `<div class="th">${count}</div>`
    + `<div class="tx"><b>${esc(item.name)}</b><p>${esc(item.description)}</p></div>`
    + `<span class="ck"><i data-lucide="check"></i></span>${badge}</button>`;
}

export function renderGames() {
  if (!view.st) return;
  const games = catalogue(view.st.games);
  const running = view.st.game && view.st.game.id ? view.st.game.id : null;
  const sel = view.selGame[view.curLine] || running || (view.st.core && view.st.core.lastGame) || null;
  if (sel) rememberVariant(sel);
  const prep = view.st.prep && typeof view.st.prep === 'object' ? view.st.prep.id || null : view.st.prep || null;
  if (view.core.up && !running && hasOwn(view.st, 'prep') && sel && games.some((g) => g.id === sel) && prep !== sel) prepGame(sel);
  renderVariants(games, sel, running);
  renderCustom(games, sel, running, prep);
  renderConfig(games, sel, running, prep);
  renderMusic(games, sel, running, prep);

  const key = JSON.stringify([games.map((g) => [g.id, g.name || '', g.tag || '', isFree(g), thumbOf(g.id)]), running, sel, gameTag]);
  if (key === gamesKey) return;
  gamesKey = key;
  const items = chooserItems(games);
  renderTags(items);
  const { hot, shown } = sortedItems(items);
  const grid = $('games');
  if (!shown.length) {
    grid.innerHTML = '<div class="empty">Chưa có game trong thư mục games/</div>';
  } else {
    grid.innerHTML = shown.map((item) => cardHtml(item, sel, running, hot)).join('');
    grid.querySelectorAll('.game .th').forEach((th, i) => paintPicture(th, shown[i].cover, shown[i].id, shown[i].icon));
  }
  icons();
}

function chooseCard(card) {
  const group = GAME_GROUPS.find((row) => row.id === card.dataset.grp);
  let id = card.dataset.id;
  if (group) {
    const installed = catalogue(view.st.games).map((g) => g.id);
    const present = group.members.map((m) => m.id).filter((m) => installed.includes(m));
    const running = view.st.game && view.st.game.id;
    const remembered = lastVariant.get(group.id);
    id = present.includes(running) ? running : present.includes(remembered) ? remembered : present[0] || id;
  }
  view.selGame[view.curLine] = id;
  forgetChooserKeys();
  renderGames();
}

// ---- Versions of a group -----------------------------------------------------

let variantLive = false;

function renderVariants(games, sel, running) {
  const panel = $('variantPanel');
  const group = sel ? groupOf(sel) : null;
  const present = group ? group.members.map((m) => ({ ...m, game: games.find((g) => g.id === m.id) })).filter((m) => m.game) : [];
  if (present.length < 2) {
    panel.hidden = true;
    variantKey = '';
    return;
  }
  panel.hidden = false;
  const live = !!running && present.some((m) => m.id === running);
  $('variantTitle').textContent = 'Phiên bản · ' + group.name;
  $('variantHint').textContent = live ? 'Bấm bản khác để đổi màn live ngay' : 'Chọn phiên bản, phần tùy chỉnh bên dưới đổi theo';
  const key = JSON.stringify([view.curLine, group.id, sel, running, present.map((m) => [m.id, thumbOf(m.id)])]);
  if (key === variantKey) return;
  variantKey = key;
  variantLive = live;
  const grid = $('variantGrid');
  grid.innerHTML = present.map((m) => `<button type="button" class="vpick${m.id === sel ? ' on' : ''}" data-vid="${esc(m.id)}">`
    + `<div class="vim"></div><span class="vlb" title="${esc(m.label)}">${esc(m.label)}</span>`
    + (m.id === running ? '<span class="vrun">● Đang chạy</span>' : '') + '</button>').join('');
  grid.querySelectorAll('.vim').forEach((box, i) => paintPicture(box, thumbOf(present[i].id), present[i].id, present[i].game.icon || group.icon || '🎮'));
  icons();
}

function chooseVariant(id) {
  rememberVariant(id);
  view.selGame[view.curLine] = id;
  const running = view.st && view.st.game && view.st.game.id;
  if (variantLive && id !== running) {
    switchGameNow(id);
    return;
  }
  forgetChooserKeys();
  if (view.st) renderGames();
}

async function switchGameNow(game) {
  if (!view.st || switchingVar) return;
  switchingVar = true;
  const line = view.curLine;
  const channel = cleanUser($('user').value);
  $('user').value = channel;
  const output = $('out').value || 'speaker';
  const entry = catalogue(view.st.games).find((g) => g.id === game);
  const name = (entry && entry.name) || game;
  toast(`Đang đổi sang ${name}…`);
  try {
    await window.fw.rpc(portOf(line), 'core.start', { game, tiktokUser: channel, output, openPreview: false }, 60000);
    view.selGame[line] = game;
    forgetChooserKeys();
    forgetCustomKeys();
    const list = await window.fw.rpc(view.basePort, 'lines.list', null, 5000);
    const me = Array.isArray(list) ? list.find((l) => l && l.id === line) : null;
    if (me && output !== 'source') await window.fw.gameOpen(me);
    toast(`Đã đổi sang ${name}`);
  } catch (e) {
    toast((e && e.message) || 'Không đổi được phiên bản', true);
  }
  switchingVar = false;
  poll();
}

export function bindChooser() {
  $('gtags').addEventListener('click', (e) => {
    const button = e.target.closest('.gtag');
    if (!button) return;
    gameTag = button.dataset.tag;
    storageSet('fwGameTag', gameTag);
    gamesKey = '';
    if (view.st) renderGames();
  });
  $('games').addEventListener('click', (e) => {
    const card = e.target.closest('.game');
    if (card && view.st) chooseCard(card);
  });
  $('variantGrid').addEventListener('click', (e) => {
    const pick = e.target.closest('.vpick');
    if (pick) chooseVariant(pick.dataset.vid);
  });
}
