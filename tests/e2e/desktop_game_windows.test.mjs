// Game windows of the real desktop program and core: the automatic opening on a
// running game, the page address and frame, the injected overlay and fan board,
// the frame presets, a window the browser loses, the microphone permission, and
// a killed program that leaves no display server behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { lineRpc, makeDesktopRoot, startDesktop, startXvfb, waitFor, sleep } from './desktop_harness.mjs';
import { freeConsecutivePorts } from './harness.mjs';

const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200' };
// A browser start on a loaded machine takes tens of seconds; waits for a window or
// its page have limits that only guard against a hang.
const windowLimit = 90000;
const files = {
  'games/wg/game.json': JSON.stringify({ name: 'Cửa sổ' }),
  'games/wg/rules.js': 'export default {};',
  'games/wg/public/game.html': '<!doctype html><html><head><title>g</title></head><body><iframe src="inner.html"></iframe></body></html>',
  'games/wg/public/inner.html': '<!doctype html><p>inner</p>',
};

let display;
let desktop;
let place;
let port;
before(async () => {
  display = await startXvfb();
  place = makeDesktopRoot({ core: true, files });
  [port] = await freeConsecutivePorts(6);
  desktop = startDesktop(place, display, { env: { ...quick, FW_PORT: String(port) } });
  await desktop.ready();
});
after(async () => {
  await desktop?.stop();
  place?.cleanup();
  display?.stop();
});

function ipc(ch, args = []) {
  return desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })})`);
}

const gameEval = (script, line) => desktop.gameEval(script, line);
const windowOf = (line) => desktop.gameWindow(line);
const coreRpc = (method, params) => lineRpc(port, method, params);

// The window's geometry on the display it lives on, as X reports it.
function xGeometry(where) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: where.display, XAUTHORITY: where.xauthority } }).toString();
  const line = tree.split('\n').find((row) => row.includes(`"${where.class}")`) && !/ 10x10\+/.test(row) && /\d+x\d+\+/.test(row));
  const [, width, height, x, y] = /(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
  return { width: Number(width), height: Number(height), x: Number(x), y: Number(y) };
}

const pageSize = () => gameEval('[innerWidth, innerHeight]');

test('a running game gets its window, with the overlay, the fan board and the frame', async () => {
  await waitFor(async () => (await ipc('core:status')).up, { timeout: 60000, what: 'the core' });
  const started = await coreRpc('core.start', { game: 'wg' });
  assert.ok('result' in started, JSON.stringify(started));
  // The first browser of a run can take long to come up on a loaded machine; it is waited for.
  const where = await waitFor(() => windowOf(), { timeout: windowLimit, what: 'the game window' });
  const address = await waitFor(async () => {
    const href = await gameEval('location.href').catch(() => '');
    return href.includes('/game.html') && href;
  }, { timeout: windowLimit, what: 'the game page' });
  const { outKey } = (await coreRpc('lines.list')).result[0];
  const out = outKey ? `&out=${new URLSearchParams({ k: outKey }).toString().slice(2)}` : '';
  assert.match(address, new RegExp(`^http://127\\.0\\.0\\.1:${port}/game\\.html\\?obs=1&v=\\d{13}${out}$`));
  // The frame is measured once the window shows, and the size follows a moment later.
  await waitFor(async () => { const size = await pageSize().catch(() => null); return size?.[0] === 1080 && size?.[1] === 1920; },
    { timeout: windowLimit, what: 'the preset size' });
  const frame = xGeometry(where);
  // Hidden windows line up past the right edge of their display (1920 wide).
  // The hidden window is the frame alone too: no browser bars above the page.
  assert.deepEqual([frame.x, frame.y, frame.width, frame.height], [1960, 0, 1080, 1920]);
  await waitFor(() => /\[App\] Cửa sổ live Line 1: 1080×1920 px \(khung 1080×1920, DPI 100%\)/.test(desktop.log()), { what: 'the size log line' });

  await waitFor(() => gameEval('document.readyState === "complete" && !!document.querySelector("iframe").contentDocument.body'), { what: 'the frame' });
  assert.deepEqual(await gameEval(`[typeof window.__fwOv, typeof window.__FWFanBoard.render,
    typeof document.querySelector('iframe').contentWindow.__fwOv, typeof document.querySelector('iframe').contentWindow.__FWFanBoard,
    __FWFanBoard.fmtK(999999), __FWFanBoard.fmtK(12800), __FWFanBoard.fmtK(6919), __FWFanBoard.fmtK(1250000), __FWFanBoard.fmtK('abc')]`),
  ['object', 'function', 'undefined', 'undefined', '1.000K', '12,8K', '6.919', '1,3M', '0']);
  assert.equal(await gameEval('!!document.getElementById("__fw_overlay").shadowRoot.getElementById("fanWrap")'), true);

  // Viewer names and pictures stay text, whatever they hold.
  const hostile = '<img src=x onerror="window.__hit=1">&"\'';
  await gameEval(`window.__fwOv.data({ fan: { on: true, style: 'neon', avatar: true, score: true,
    boards: [{ label: 'Tuần', rows: [{ key: 'k', name: ${JSON.stringify(hostile)}, avatar: 'http://127.0.0.1:1/a".png', score: 12800 }] }] } })`);
  assert.deepEqual(await gameEval(`(() => { const fan = document.getElementById('__fw_overlay').shadowRoot.getElementById('fan');
    return [fan.className, fan.querySelector('.nm').textContent, fan.querySelectorAll('.nm img').length, fan.querySelector('.sc').textContent, window.__hit ?? null]; })()`),
  ['fb fb-board st-neon', hostile, 0, '★12,8K', null]);

  const status = await ipc('game:status');
  assert.deepEqual(Object.keys(status), ['electron', 'chrome', 'autoOpen']);
  assert.deepEqual(status.electron['1'], { open: true, crashes: 0, framed: true, preview: false, shown: false, sz: '1080x1920' });
  // Preview browsers of other runs on this machine may show up here.
  assert.ok(Array.isArray(status.chrome) && status.chrome.every(Number.isInteger), JSON.stringify(status.chrome));
  assert.match(await ipc('preview:line', [1]), /^http:\/\/127\.0\.0\.1:[1-9]\d*\/pv\/1$/);
  assert.equal(await ipc('preview:line', [7]), null);
});

test('the page address carries the output key form-encoded', async () => {
  const before = (await windowOf()).label;
  await ipc('game:reload', [{ id: 1, port, outKey: 'cable ả' }]);
  const href = await waitFor(async () => {
    const now = await gameEval('location.href').catch(() => '');
    return now.includes('&out=') && now;
  }, { what: 'the new address' });
  assert.match(href, /&out=cable\+%E1%BA%A3$/);
  assert.equal((await windowOf()).label, before);
});

test('frame presets: a non-preset is refused, the same preset reloads, another rebuilds', async () => {
  const refused = await ipc('frame:set', ['1280x720']);
  assert.equal(refused.ok, false);
  assert.equal(refused.frame, '1080x1920');
  await desktop.setSetting('frame', '1280x720');
  assert.deepEqual(await ipc('frame:get'), { ok: true, frame: '1920x1080', size: { width: 1920, height: 1080 }, scale: 1 });
  await desktop.setSetting('frame', '1080x1920');

  const first = (await windowOf()).label;
  const stamp = await gameEval('location.search');
  assert.equal((await ipc('frame:set', ['1080x1920'])).ok, true);
  await waitFor(async () => (await gameEval('location.search').catch(() => stamp)) !== stamp, { timeout: windowLimit, what: 'a fresh address' });
  assert.equal((await windowOf()).label, first);

  const changed = await ipc('frame:set', ['1920x1080']);
  assert.deepEqual(changed.size, { width: 1920, height: 1080 });
  const rebuilt = await waitFor(async () => { const now = await windowOf(); return now && now.label !== first && now; }, { timeout: windowLimit, what: 'the rebuilt window' });
  assert.deepEqual(await waitFor(async () => { const size = await pageSize().catch(() => null); return size?.[0] === 1920 && size?.[1] === 1080 && size; }, { timeout: windowLimit, what: 'the new size' }), [1920, 1080]);
  assert.equal(xGeometry(rebuilt).width, 1920);
  await ipc('frame:set', ['1080x1920']);
  await waitFor(async () => { const size = await pageSize().catch(() => null); return size?.[0] === 1080; }, { timeout: windowLimit, what: 'the portrait frame again' });
});

test('only the line page itself may use the microphone', async () => {
  await waitFor(() => gameEval('document.readyState === "complete"'), { what: 'the page' });
  assert.equal(await gameEval(`navigator.permissions.query({ name: 'microphone' }).then((s) => s.state)`), 'granted');
  await gameEval(`location.href = 'http://localhost:${port}/game.html'; true`).catch(() => {});
  await waitFor(async () => (await gameEval('location.hostname').catch(() => '')) === 'localhost', { what: 'the other origin' });
  assert.equal(await gameEval(`navigator.permissions.query({ name: 'microphone' }).then((s) => s.state)`), 'prompt');
});

test('a browser that goes away turns the automatic opening off until game:open', async () => {
  const where = await windowOf();
  process.kill(where.pid, 'SIGKILL');
  // A loaded machine may hear of the browser's end late; the limit only guards against a hang.
  await waitFor(async () => (await ipc('game:status')).autoOpen?.['1'] === false, { timeout: 90000, interval: 50, what: 'autoOpen off' });
  assert.equal(await windowOf(), null);
  // Several passes of the watch go by without a new window.
  await sleep(1000);
  assert.equal(await windowOf(), null);
  assert.deepEqual((await ipc('game:status')).electron, {});

  // The line watch may take the opening over once autoOpen is back on; this call then returns at once.
  assert.equal(await ipc('game:open', [{ id: 1, port }]), true);
  await waitFor(() => windowOf(), { timeout: windowLimit, what: 'the window again' });
  assert.equal((await ipc('game:status')).autoOpen['1'], true);
  assert.equal(await ipc('game:close', [1]), true);
  assert.equal(await windowOf(), null);
  assert.equal((await ipc('game:status')).autoOpen['1'], false);
});

// A process that has ended or is only waiting to be reaped.
const gone = (pid) => {
  try { return fs.readFileSync(`/proc/${pid}/stat`, 'latin1').replace(/^.*\) /s, '').startsWith('Z'); } catch { return true; }
};

// The private display's server, found by its display name.
function displayServer(name) {
  for (const pid of fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry))) {
    try {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === 'Xvfb' && argv[1] === name) return Number(pid);
    } catch { /* gone meanwhile */ }
  }
  return null;
}

test('a killed program takes its private display and its browsers along', async () => {
  assert.equal(await ipc('game:open', [{ id: 1, port }]), true);
  const where = await waitFor(() => windowOf(), { timeout: windowLimit, what: 'the hidden window' });
  assert.notEqual(where.display, display.display);
  const server = displayServer(where.display);
  assert.ok(server, `no Xvfb for ${where.display}`);
  const number = where.display.slice(1);

  desktop.child.kill('SIGKILL');
  await desktop.exited;
  await waitFor(() => gone(server) && gone(where.pid), { timeout: 10000, what: 'the display server and the browser gone' });
  // Ended by a signal it could tidy up after, not killed outright.
  await waitFor(() => !fs.existsSync(`/tmp/.X${number}-lock`) && !fs.existsSync(`/tmp/.X11-unix/X${number}`),
    { timeout: 10000, what: 'the lock files gone' });
});
