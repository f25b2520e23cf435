// The desktop front-end in headless Chromium, without the desktop program: the
// files of app/web (and the icon library and fonts the build packs with them)
// are answered under one origin with the shell's own policy header, and a stub
// takes the place of the shell's invoke/listen under the same global name. The
// stub records every { ch, args } and answers from a table the test scripts.
import fs from 'node:fs';
import path from 'node:path';
import { installPausedClock, launchBrowser, untilPage } from './browser.mjs';

const sourceRoot = path.resolve(import.meta.dirname, '../..');
const webDir = path.join(sourceRoot, 'app/web');
const npmDir = path.join(sourceRoot, 'node_modules');
export const origin = 'http://fw-app.test';
const hotListHost = 'https://fernwick.vn';

// The policy the shell sends with every page, read from the shell's source so both stay one text.
function shellPolicy() {
  const source = fs.readFileSync(path.join(sourceRoot, 'app/src/shell/app_context.cpp'), 'utf8');
  const block = source.match(/base_policy\s*=([\s\S]*?);\n/)[1];
  return [...block.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2', '.png': 'image/png', '.jpg': 'image/jpeg' };

function fileFor(key) {
  if (key === '/vendor/lucide.min.js') return path.join(npmDir, 'lucide/dist/umd/lucide.min.js');
  if (key.startsWith('/fonts/')) return path.join(npmDir, '@fontsource/be-vietnam-pro/files', path.basename(key));
  if (/^\/game-window\/fanboard\.(js|css)$/.test(key)) return path.join(sourceRoot, 'app/game-window', path.basename(key));
  const name = key.slice(1);
  if (!name || name.includes('/')) return null;
  return path.join(webDir, name);
}

// Pages fall back to index.html as in the shell; a file that does not exist (yet) is a 404
// here, so that its absence shows as a failed load and not as a script error.
async function answer(route) {
  const request = route.request();
  const key = new URL(request.url()).pathname;
  const page = request.resourceType() === 'document';
  const candidates = page ? [key, `${key}.html`, `${key.replace(/\/$/, '')}/index.html`, '/index.html'] : [key];
  for (const candidate of candidates) {
    const file = fileFor(candidate);
    if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) continue;
    const headers = { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' };
    // As in the shell, the overlay page alone may be framed by its own origin.
    if (file.endsWith('.html')) headers['content-security-policy'] = candidate === '/overlay.html'
      ? shellPolicy().replace("frame-ancestors 'none'", "frame-ancestors 'self'") : shellPolicy();
    return route.fulfill({ status: 200, headers, body: fs.readFileSync(file) });
  }
  return route.fulfill({ status: 404, body: '' });
}

// Runs in the page before its scripts. answers: key -> { value } | { values: [...] } (one per call,
// the last repeats) | { reject: text } | { hold: true } (settles only when the test lets it go, with
// release below). Keys: a channel name, or
// "rpc:" + method, or "rpc:" + method + "@" + port. A missing channel rejects as the dispatcher does.
function installStub({ answers, storage }) {
  for (const [key, value] of Object.entries(storage ?? {})) localStorage.setItem(key, value);
  const calls = [];
  const listeners = {};
  const stub = { calls, answers, listeners, used: {}, held: [] };
  function pick(ch, args) {
    const keys = ch === 'rpc' ? [`rpc:${args[1]}@${args[0]}`, `rpc:${args[1]}`] : [ch];
    for (const key of keys) if (Object.prototype.hasOwnProperty.call(stub.answers, key)) return [key, stub.answers[key]];
    return [null, ch === 'rpc' ? { reject: 'Lõi chưa chạy' } : { reject: `Không có lệnh ${ch}` }];
  }
  function invoke(command, payload) {
    const message = JSON.parse(JSON.stringify(payload));
    calls.push({ command, ch: message.ch, args: message.args });
    const [key, found] = pick(message.ch, message.args ?? []);
    return new Promise((resolve, reject) => {
      if (found.hold) { stub.held.push({ key, resolve }); return; }
      let value = found.value;
      if (found.values) {
        const at = stub.used[key] ?? 0;
        stub.used[key] = at + 1;
        value = found.values[Math.min(at, found.values.length - 1)];
      }
      queueMicrotask(() => ('reject' in found ? reject(found.reject) : resolve(JSON.parse(JSON.stringify(value ?? null)))));
    });
  }
  function listen(event, handler) {
    (listeners[event] ??= []).push(handler);
    return Promise.resolve(() => {});
  }
  stub.release = (key, value) => {
    const waiting = stub.held.filter((entry) => entry.key === key);
    stub.held = stub.held.filter((entry) => entry.key !== key);
    for (const entry of waiting) entry.resolve(JSON.parse(JSON.stringify(value ?? null)));
    return waiting.length;
  };
  stub.emit = (event, payload) => { for (const handler of listeners[event] ?? []) handler({ event, payload }); };
  window.__stub = stub;
  Object.defineProperty(window, '__FW_SHELL__', { value: Object.freeze({ invoke, listen }), enumerable: false });
}

// Gives { open(t, options), close() } for one suite. open's options: answers (see installStub),
// storage (localStorage before the page runs), viewport, colorScheme, clock (false leaves real time).
// hotList: the text the published hot list answers (404 when null); routes: [pattern, handler]
// pairs for the page's other requests. It gives { page, errors, logs } once the page's first poll
// has ended; logs are the texts of the page's console warnings and errors.
export async function startFrontSuite() {
  const browser = await launchBrowser();
  async function open(t, { answers = {}, storage = {}, viewport = { width: 1320, height: 880 }, colorScheme = 'light', clock = true, hotList = null, routes = [] } = {}) {
    const context = await browser.newContext({ viewport, colorScheme });
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    const logs = [];
    page.on('pageerror', (error) => errors.push(error.message));
    page.on('console', (message) => { if (message.type() === 'warning' || message.type() === 'error') logs.push(message.text()); });
    await page.route(`${origin}/**`, answer);
    for (const [pattern, handler] of routes) await page.route(pattern, handler);
    // The published hot list; no test reaches the outside network.
    await page.route(`${hotListHost}/**`, (route) => route.fulfill({ status: hotList === null ? 404 : 200, headers: { 'access-control-allow-origin': '*' }, body: hotList ?? '' }));
    await page.addInitScript(installStub, { answers, storage });
    if (clock) await installPausedClock(page);
    await page.goto(`${origin}/index.html`);
    await untilPage(page, () => window.__stub.calls.filter((c) => c.ch === 'game:status').length > 0
      && !(typeof busy !== 'undefined' && busy), null, { what: 'the first poll' });
    return { page, errors, logs };
  }
  return { browser, open, close: () => browser.close().catch(() => {}) };
}

// The calls the page made since `from` (an index into the record), as [ch, args] pairs.
export function callsOf(page, from = 0) {
  return page.evaluate((start) => window.__stub.calls.slice(start).map((c) => [c.ch, c.args]), from);
}

export function callCount(page) {
  return page.evaluate(() => window.__stub.calls.length);
}

// Moves the page clock on by one poll period and waits for that poll to end.
export async function tick(page, ms = 1000) {
  const before = await page.evaluate(() => window.__stub.calls.filter((c) => c.ch === 'core:status').length);
  await page.clock.runFor(ms);
  await untilPage(page, (n) => window.__stub.calls.filter((c) => c.ch === 'core:status').length > n && !busy, before,
    { what: 'the next poll' });
}

// Answers the calls held under `key` with `value`; gives how many there were.
export function release(page, key, value) {
  return page.evaluate(([k, v]) => window.__stub.release(k, v), [key, value]);
}

export function setAnswers(page, answers) {
  return page.evaluate((more) => Object.assign(window.__stub.answers, more), answers);
}

// A StateSnapshot of a line with the members the Live page reads; `over` replaces members.
export function lineState(id = 1, over = {}) {
  const port = 3000 + id;
  return {
    line: { id, port },
    game: null,
    prep: null,
    tiktok: { connected: false, connecting: false, username: '', roomId: '', viewerCount: 0, lastError: null, route: '', assist: '' },
    hasEulerKey: false,
    ttMode: 'auto',
    realViewers: 0,
    tts: { ready: true, status: 'ready', queued: 0 },
    settings: { ttsEnabled: false, ttsEngine: 'google', ttsVoice: '', autoSim: false, output: 'speaker' },
    core: { port, tiktokUser: '', lastGame: '', output: 'speaker' },
    board: [],
    recentEvents: [],
    games: [{ id: 'dua-xe', name: 'Đua xe' }],
    links: [],
    debug: { hasEulerKey: false, ttMode: 'auto', desiredChannel: '', liveStats: { chat: 0, like: 0 } },
    ...over,
  };
}

export function summary(id = 1, over = {}) {
  return { id, port: 3000 + id, game: null, channel: '', connected: false, connecting: false, viewers: 0, output: 'speaker', outKey: 'realtek', error: '', ...over };
}

// The answers of a machine whose core is up with the given lines and states.
export function coreUp({ lines = [summary(1)], states = { 1: lineState(1) }, devices = [], extra = {} } = {}) {
  const answers = {
    'core:status': { value: { up: true, starting: false, msg: 'Fernwick đã bật. Chọn game rồi bấm Bắt đầu game.', err: false } },
    'app:info': { value: { base: '/x', version: '2.4.28', theme: 'system', basePort: 3001 } },
    'frame:get': { value: { ok: true, frame: '1080x1920', size: { width: 1080, height: 1920 }, scale: 1 } },
    'game:status': { value: { electron: {}, chrome: [], autoOpen: {} } },
    'ttwv:status': { value: { shown: {}, active: {}, blockVideo: true } },
    'rpc:lines.list': { value: lines },
    // Every game has its picture, so no thumbnail retries run unless a test asks for them.
    'games:thumbs': { value: Object.fromEntries(Object.values(states).flatMap((s) => s.games ?? []).filter((g) => g && g.id)
      .map((g) => [g.id, `http://127.0.0.1:9/thumb/${g.id}.png`])) },
    'rpc:core.audioDevices': { value: devices },
    'clip:write': { value: true },
    'confirm': { value: true },
    'theme:set': { value: true },
  };
  for (const [id, state] of Object.entries(states)) {
    const line = lines.find((l) => l.id === Number(id));
    answers[`rpc:core.getState@${line?.port ?? 3000 + Number(id)}`] = { value: state };
  }
  return { ...answers, ...extra };
}

// What keeps a control from being used: it reaches past the window, or past the
// visible box of every scrolling container it sits in.
export function cutControls() {
  const width = document.documentElement.clientWidth;
  const problems = [];
  if (document.documentElement.scrollWidth > width) problems.push(`page ${document.documentElement.scrollWidth} px wide in ${width}`);
  for (const node of document.querySelectorAll('button, input, select, a, .chip, .lines b')) {
    const box = node.getBoundingClientRect();
    if (!box.width || !box.height || node.closest('[hidden]') || getComputedStyle(node).visibility === 'hidden') continue;
    let scroller = node.parentElement;
    while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowX)) scroller = scroller.parentElement;
    const inner = scroller && scroller !== document.documentElement ? scroller.getBoundingClientRect() : null;
    if (inner && (inner.left < -0.5 || inner.right > width + 0.5)) problems.push(`scroller of ${node.id || node.tagName} spans ${inner.left}..${inner.right}`);
    if (!inner && (box.left < -0.5 || box.right > width + 0.5))
      problems.push(`${node.id || node.tagName} "${(node.textContent || '').trim().slice(0, 24)}" spans ${Math.round(box.left)}..${Math.round(box.right)}`);
    if (node.scrollWidth > node.clientWidth + 1 && node.tagName === 'BUTTON') problems.push(`${node.id || 'button'} "${node.textContent.trim().slice(0, 24)}" overflows itself`);
  }
  return problems;
}

export { untilPage };
