// Game windows on a desktop with a window manager (openbox, whose margins make
// the work area smaller than the screen): a shown window sits at the corner of
// the work area, a window the user closes stays closed, and nothing of the
// browser (a translate offer, any other bubble) ever covers the game.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { exampleGameFiles, lineRpc, makeDesktopRoot, startDesktop, startWindowManager, startXvfb, waitFor, sleep, windowShot } from './desktop_harness.mjs';
import { freeConsecutivePorts } from './harness.mjs';

const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200' };
const files = {
  'games/wm/game.json': JSON.stringify({ name: 'Màn hình' }),
  'games/wm/rules.js': 'export default {};',
  // The page's own colour reaches every edge, so any browser bar shows up in a picture of the window.
  'games/wm/public/game.html': '<!doctype html><html><head><title>g</title></head>'
    + '<body style="margin:0;background:#e0308f"><p style="margin:400px 0 0 300px;font-size:48px">wm 🪙🎮📡🎁</p></body></html>',
};
// The example game, in Vietnamese, and a page in English: the browser offers to translate
// pages in a language other than its own, the way a person would see it in the stream.
Object.assign(files, exampleGameFiles());
Object.assign(files, {
  'games/wm-en/game.json': JSON.stringify({ name: 'English' }),
  'games/wm-en/rules.js': 'export default {};',
  'games/wm-en/public/game.html': '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Coins</title></head>'
    + '<body style="margin:0;background:#203040;color:#fff;font:24px sans-serif"><main style="margin:300px 80px">'
    + '<h1>Counting coins</h1><p>Thank you all for the gifts tonight. The goal is near, so keep sending coins and we will '
    + 'reach it together before the end of the stream. Every gift counts for the whole room.</p></main></body></html>',
});
const margins = { left: 25, top: 37 };

let display;
let windowManager;
let desktop;
let place;
let port;
let xEnv;
before(async () => {
  display = await startXvfb({ screen: '1920x1440x24' });
  place = makeDesktopRoot({ core: true, files });
  windowManager = await startWindowManager(display, { config: `<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>${margins.top}</top><bottom>0</bottom><left>${margins.left}</left><right>0</right></margins>
  <desktops><number>1</number></desktops>
</openbox_config>
` });
  xEnv = windowManager.env;
  await waitFor(() => /_NET_WORKAREA\(CARDINAL\) = 25, 37,/.test(windowManager.rootProperty('_NET_WORKAREA')), { what: 'the work area' });
  [port] = await freeConsecutivePorts(6);
  desktop = startDesktop(place, display, { env: { ...quick, FW_PORT: String(port) } });
  await desktop.ready();
});
after(async () => {
  await desktop?.stop();
  await windowManager?.stop();
  place?.cleanup();
  display?.stop();
});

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

// The browser windows of a line's class with their titles, the browser's small unmapped leader left out.
function classWindows(windowClass) {
  return windowTree().split('\n').filter((line) => line.includes(`"${windowClass}")`)).map((row) => {
    const [, id, title] = /^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \(/.exec(row) ?? [];
    const [, width, height, x, y] = /(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(row).map(Number);
    return { id, title, width, height, x, y };
  }).filter((window) => !(window.width === 10 && window.height === 10));
}

function clientWindow(where) {
  return classWindows(where.class).sort((a, b) => b.width * b.height - a.width * a.height)[0] ?? null;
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
    placed = clientWindow(where);
    return placed && placed.x === margins.left && placed.y === margins.top;
  }, { timeout: 30000, what: 'the window in the work area' }).catch((error) => {
    error.message += ` (last seen: ${JSON.stringify(placed)})\n${windowTree()}`;
    throw error;
  });
  assert.equal((await ipc('game:status')).electron['1'].shown, true);

  // The window manager's close, as the user's click on the close button asks for it.
  execFileSync('wmctrl', ['-i', '-c', placed.id], { env: xEnv });
  // The browser ends itself after its last window closes, which a loaded machine makes slow.
  await waitFor(async () => (await ipc('game:status')).autoOpen?.['1'] === false, { timeout: 60000, what: 'autoOpen off' });
  assert.equal(await windowOf(), null);
  // Passes of the watch go by without a new window.
  await sleep(1000);
  assert.equal(await windowOf(), null);
  assert.deepEqual((await ipc('game:status')).electron, {});
});

// What a browser would add (a tab strip, an address bar, an info bar, a bubble) sits
// along the top: there the picture must be the page's own colour, from the very corner.
const pageColour = [0xe0, 0x30, 0x8f];
const near = (pixel) => pixel.every((value, i) => Math.abs(value - pageColour[i]) <= 8);

function assertPageAlone(shot) {
  for (const y of [0, 1, 20, 60, 120, 200])
    for (const x of [0, 1, shot.width / 2, shot.width - 2, shot.width - 1])
      assert.ok(near(shot.pixel(x, y)), `pixel ${x},${y} is ${shot.pixel(x, y)} in ${shot.file}`);
}

test('a shown window is the page alone under the line\'s title and class, every time it is shown again', async () => {
  assert.equal(await ipc('game:open', [{ id: 1, port }]), true);
  let where = await waitFor(() => windowOf(), { timeout: 60000, what: 'the game window' });
  let previous = null;
  for (let round = 1; round <= 3; round++) {
    assert.equal(await ipc('live:show', [1, false]), false);
    await waitFor(async () => { const now = await windowOf(); return now && now.display !== display.display; },
      { timeout: 60000, what: `the hidden window (${round})` });
    assert.deepEqual(classWindows(where.class), [], 'the shown window went with the hiding');
    assert.equal(await ipc('live:show', [1, true]), true);
    where = await waitFor(async () => { const now = await windowOf(); return now?.display === display.display && now; },
      { timeout: 60000, what: `the shown window (${round})` });
    assert.equal(where.class, 'fernwick-game-1');
    if (previous) assert.notEqual(where.label, previous.label);
    previous = where;
    await waitFor(async () => { const size = await pageSize(); return size?.[0] === 1080 && size?.[1] === 1080; },
      { timeout: 60000, what: `the preset size (${round})` });
    let windows = [];
    await waitFor(() => {
      windows = classWindows(where.class);
      return windows.length === 1 && windows[0].title === 'Fernwick Live 1' && windows[0].x === margins.left && windows[0].y === margins.top;
    }, { timeout: 30000, what: `one window titled "Fernwick Live 1" at the corner (${round})` }).catch((error) => {
      error.message += ` (seen: ${JSON.stringify(windows)})`;
      throw error;
    });
    // The window is the frame itself: nothing of the browser around or above the page.
    assert.deepEqual([windows[0].width, windows[0].height], [1080, 1080]);
    // Once the page has drawn itself (its colour in the middle of the window), its edges are looked at.
    let shot = null;
    await waitFor(() => {
      shot = windowShot(`shown-window-${round}`, windows[0].id, where);
      return near(shot.pixel(shot.width / 2, shot.height / 2));
    }, { timeout: 30000, interval: 250, what: `the page drawn (${round})` });
    assertPageAlone(shot);
  }
  // Each window that was measured says its size; one replaced before that says nothing.
  assert.doesNotMatch(desktop.log(), /\[App\] Cửa sổ live Line 1:  px/);
  assert.match(desktop.log(), /\[App\] Cửa sổ live Line 1: 1080×1080 px \(khung 1080×1080, DPI 100%\)/);
});

// The page's own colour at the window's top right corner, where the browser puts its
// translate offer and its other bubbles, compared with what the window shows there.
function cornerCovered(shot, colour) {
  const off = [];
  for (let y = 0; y < 80; y += 2)
    for (let x = shot.width - 400; x < shot.width; x += 2)
      if (shot.pixel(x, y).some((value, i) => Math.abs(value - colour[i]) > 8)) off.push([x, y]);
  return off.length ? `${off.length} pixels differ from the page, first at ${off[0]} (${shot.pixel(...off[0])}) in ${shot.file}` : null;
}

test('no bubble covers a shown game window, whatever the language of its page', async () => {
  assert.equal(await ipc('live:show', [1, true]), true);
  for (const [game, lang] of [['dem-xu', 'vi'], ['wm-en', 'en']]) {
    const started = await lineRpc(port, 'core.start', { game });
    assert.ok('result' in started, JSON.stringify(started));
    assert.equal(await ipc('game:open', [{ id: 1, port }]), true);
    const where = await waitFor(async () => { const now = await windowOf(); return now?.display === display.display && now; },
      { timeout: 60000, what: `the shown window (${game})` });
    // The page of this game has loaded, and its colour is what the window should show at the corner.
    const colour = await waitFor(async () => {
      const seen = await desktop.gameEval(`document.readyState === 'complete' && document.documentElement.lang === ${JSON.stringify(lang)}
        && getComputedStyle(document.body).backgroundColor`).catch(() => null);
      return seen && /^rgb\(\d+, \d+, \d+\)$/.test(seen) && seen.match(/\d+/g).map(Number);
    }, { timeout: 60000, what: `the page of ${game}` });
    const client = await waitFor(() => clientWindow(where), { timeout: 30000, what: `the window of ${game}` });
    // Drawn: the page's colour at the bottom of the window, far from any bubble.
    await waitFor(() => {
      const shot = windowShot(`bubble-${game}-drawn`, client.id, where);
      return shot.pixel(shot.width / 2, shot.height - 2).every((value, i) => Math.abs(value - colour[i]) <= 8);
    }, { timeout: 30000, interval: 250, what: `the page of ${game} drawn` });
    // A bubble comes up a moment after the page has loaded and stays until someone closes it.
    for (const [seconds, wait] of [[1, 1000], [10, 9000]]) {
      await sleep(wait);
      const shot = windowShot(`bubble-${game}-${seconds}s`, client.id, where);
      assert.equal(cornerCovered(shot, colour), null, `after ${seconds} s`);
    }
  }
});

// Whether a browser on the line's game-window profile of this program runs.
function lineBrowserStarted(line) {
  const profile = `--user-data-dir=${path.join(place.base, 'share')}`;
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).some((pid) => {
    try {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
      return args.some((arg) => arg.startsWith(profile) && arg.endsWith(`line-${line}`));
    } catch { return false; }
  });
}

// The streamer presses "Hiện cửa sổ live" right after the start, while the window is still
// being built where the hidden windows live: it comes to the screen once it is built.
test('a window shown while it is still being opened comes to the screen', async () => {
  assert.equal(await ipc('live:show', [1, false]), false);
  await ipc('game:close', [1]);
  await waitFor(async () => (await windowOf()) === null && !lineBrowserStarted(1), { timeout: 60000, what: 'no window nor its browser' });
  // Asked by the page, which goes on at once; the show comes once the line's browser is under way.
  await desktop.eval(`window.__opening = window.__FW_SHELL__.invoke('ipc', { ch: 'game:open', args: [{ id: 1, port: ${port} }] });
    return true`);
  await waitFor(() => lineBrowserStarted(1), { timeout: 60000, interval: 5, what: 'the line\'s browser under way' });
  assert.equal(await ipc('live:show', [1, true]), true);
  assert.equal(await desktop.eval('return await window.__opening'), true);
  await waitFor(async () => (await windowOf())?.display === display.display, { timeout: 60000, what: 'the window on the screen' });
  // Passes of the line watch go by, and it stays there.
  await sleep(1000);
  assert.equal((await windowOf())?.display, display.display);
  assert.equal((await ipc('game:status')).electron['1'].shown, true);
});
