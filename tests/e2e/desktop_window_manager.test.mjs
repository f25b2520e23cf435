// Game windows on a desktop with a window manager (openbox, whose margins make
// the work area smaller than the screen): a shown window sits at the corner of
// the work area, and a window the user closes stays closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { lineRpc, makeDesktopRoot, startDesktop, startXvfb, waitFor, sleep } from './desktop_harness.mjs';
import { freeConsecutivePorts } from './harness.mjs';

const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200' };
const files = {
  'games/wm/game.json': JSON.stringify({ name: 'Màn hình' }),
  'games/wm/rules.js': 'export default {};',
  'games/wm/public/game.html': '<!doctype html><html><head><title>g</title></head><body>wm</body></html>',
};
const margins = { left: 25, top: 37 };

let display;
let windowManager;
let desktop;
let place;
let port;
let xEnv;
before(async () => {
  display = await startXvfb({ screen: '1920x1440x24' });
  xEnv = { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile };
  place = makeDesktopRoot({ core: true, files });
  const config = path.join(place.base, 'openbox.xml');
  fs.writeFileSync(config, `<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>${margins.top}</top><bottom>0</bottom><left>${margins.left}</left><right>0</right></margins>
  <desktops><number>1</number></desktops>
</openbox_config>
`);
  windowManager = spawn('openbox', ['--config-file', config], { env: xEnv, stdio: 'ignore' });
  await waitFor(() => /_NET_WORKAREA\(CARDINAL\) = 25, 37,/.test(rootProperty('_NET_WORKAREA')), { what: 'the work area' });
  [port] = await freeConsecutivePorts(6);
  desktop = startDesktop(place, display, { env: { ...quick, FW_PORT: String(port) } });
  await desktop.ready();
});
after(async () => {
  await desktop?.stop();
  windowManager?.kill('SIGTERM');
  if (windowManager && windowManager.exitCode === null) await new Promise((resolve) => windowManager.once('exit', resolve));
  place?.cleanup();
  display?.stop();
});

function rootProperty(name) {
  try { return execFileSync('xprop', ['-root', name], { env: xEnv }).toString(); } catch { return ''; }
}

function ipc(ch, args = []) {
  return desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })})`);
}

const windowOf = (line) => desktop.gameWindow(line);

// The browser window of a game window (inside the manager's frame; not the
// browser's small unmapped leader of the same class), with its place on the screen.
// The window tree, or '' when a window went away while xwininfo walked it.
function windowTree() {
  try { return execFileSync('xwininfo', ['-root', '-tree'], { env: xEnv, stdio: ['ignore', 'pipe', 'ignore'] }).toString(); } catch { return ''; }
}

function clientWindow(label) {
  const tree = windowTree();
  const rows = tree.split('\n').filter((line) => line.includes(`"fernwick-${label}"`)).map((row) => {
    const [, id] = /^\s*(0x[0-9a-f]+)/.exec(row);
    const [, width, height, x, y] = /(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(row).map(Number);
    return { id, width, height, x, y };
  });
  return rows.sort((a, b) => b.width * b.height - a.width * a.height)[0] ?? null;
}

const pageSize = () => desktop.gameEval('[innerWidth, innerHeight]').catch(() => null);

test('a shown window sits at the corner of the work area, and the user closing it turns its opening off', async () => {
  await waitFor(async () => (await ipc('core:status')).up, { timeout: 60000, what: 'the core' });
  await desktop.setSetting('frame', '1080x1080');
  assert.equal(await ipc('live:show', [1, true]), true);
  const started = await lineRpc(port, 'core.start', { game: 'wm' });
  assert.ok('result' in started, JSON.stringify(started));

  const where = await waitFor(() => windowOf(), { timeout: 60000, what: 'the game window' });
  assert.equal(where.display, display.display);
  // The browser draws its own frame around the page under a window manager; the page keeps the preset size.
  let size = null;
  await waitFor(async () => { size = await pageSize(); return size?.[0] === 1080 && size?.[1] === 1080; },
    { timeout: 60000, what: 'the preset size' }).catch((error) => {
    error.message += ` (last seen: ${JSON.stringify(size)})\n${desktop.log()}`;
    throw error;
  });
  let placed = null;
  await waitFor(() => {
    placed = clientWindow(where.label);
    return placed && placed.x === margins.left && placed.y === margins.top;
  }, { timeout: 30000, what: 'the window in the work area' }).catch((error) => {
    error.message += ` (last seen: ${JSON.stringify(placed)})\n${windowTree()}`;
    throw error;
  });
  assert.equal((await ipc('game:status')).electron['1'].shown, true);

  // The window manager's close, as the user's click on the close button asks for it.
  execFileSync('wmctrl', ['-i', '-c', placed.id], { env: xEnv });
  await waitFor(async () => (await ipc('game:status')).autoOpen?.['1'] === false, { timeout: 15000, what: 'autoOpen off' });
  assert.equal(await windowOf(), null);
  // Passes of the watch go by without a new window.
  await sleep(1000);
  assert.equal(await windowOf(), null);
  assert.deepEqual((await ipc('game:status')).electron, {});
});
