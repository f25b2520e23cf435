// The program's own questions and its "Dừng game" as a streamer meets them, on a
// desktop with a window manager (openbox): the questions are as wide as their
// texts and title, and a game stopped with the button takes its shown live window
// with it, so that neither that window (which OBS captures) nor the preview ever
// shows the core's waiting page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { lineRpc, makeDesktopRoot, startDesktop, startXvfb, waitFor, windowShot, jpegShot } from './desktop_harness.mjs';
import { freeConsecutivePorts } from './harness.mjs';
import { largestWindow, mjpegParts, openRaw } from './view_fixtures.mjs';

// The line watch never runs while a test looks: what closes the window is the stop itself.
const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '600000', FW_LINE_WATCH_MS: '600000' };
// A game whose picture cannot be taken for the core's dark waiting page.
const pink = [0xe0, 0x30, 0x8f];
const files = {
  'games/hong/game.json': JSON.stringify({ name: 'Màn hồng' }),
  'games/hong/rules.js': 'export default {};',
  'games/hong/public/game.html': '<!doctype html><html><head><meta charset="utf-8"><title>g</title></head>'
    + '<body style="margin:0;background:#e0308f"><p style="margin:400px 0 0 300px;font-size:48px">hồng</p></body></html>',
};

let display, windowManager, place, desktop, port, xEnv;
before(async () => {
  display = await startXvfb();
  xEnv = { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile };
  windowManager = spawn('openbox', [], { env: xEnv, stdio: 'ignore' });
  await waitFor(() => rootProperty('_NET_SUPPORTING_WM_CHECK').includes('window id'), { what: 'the window manager' });
  place = makeDesktopRoot({ core: true, files });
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

const ipc = (ch, args = []) => desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })})`);
const screen = () => ({ display: display.display, xauthority: display.authFile });
const rootId = () => /Window id: (0x[0-9a-f]+)/.exec(execFileSync('xwininfo', ['-root'], { env: xEnv }).toString())[1];

// Where a top-level window of the program lies on the screen, found by its size.
function placeOf(width, height) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: xEnv }).toString();
  const row = tree.split('\n').find((line) => line.includes('"Fernwick"') && line.includes(` ${width}x${height}+`));
  if (!row) return null;
  const id = /(0x[0-9a-f]+)/.exec(row)[1];
  const info = execFileSync('xwininfo', ['-id', id], { env: xEnv }).toString();
  return { id, x: Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]), y: Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]), width, height };
}

// The columns of a window manager's title bar, above the window at `where`, that carry
// the title's ink: its left and right ends, between the bar's icon and its buttons.
function titleInk(shot, where) {
  const rows = [];
  for (let y = where.y - 15; y < where.y - 1; y++) rows.push(y);
  // The bar's own colour, row by row, where no title reaches.
  const background = (y) => shot.pixel(where.x + 22, y);
  let left = null, right = null;
  for (let x = where.x + 22; x < where.x + where.width - 50; x++) {
    const inked = rows.some((y) => {
      const back = background(y);
      return shot.pixel(x, y).some((value, i) => Math.abs(value - back[i]) > 60);
    });
    if (!inked) continue;
    left ??= x;
    right = x;
  }
  return left === null ? 0 : right - left + 1;
}

test('the stop question and the close question are as wide as their texts and their title', async () => {
  await waitFor(async () => (await ipc('core:status')).up, { timeout: 60000, what: 'the core' });
  const main = await desktop.window();
  const mainPlace = await waitFor(() => placeOf(main.width, main.height), { what: 'the main window' });
  const asked = [
    { name: 'stop', open: () => desktop.startCall('confirm', ['Dừng game?', '', false]), answer: 'Huỷ' },
    { name: 'stop-live', open: () => desktop.startCall('confirm', ['Line này đang LIVE. Dừng game?', 'Màn live sẽ mất game và tiếng.', true]), answer: 'Huỷ' },
    { name: 'close', open: () => desktop.requestClose(), answer: 'Thu nhỏ (game vẫn chạy)' },
  ];
  const seen = {};
  for (const { name, open, answer } of asked) {
    await open();
    const dialog = await desktop.waitDialog();
    const { layout } = dialog;
    const where = await waitFor(() => placeOf(layout.width, layout.height), { what: `the ${name} question on the screen` });
    // The window manager draws the frame after the window shows.
    const shot = await waitFor(() => {
      const taken = windowShot(`dialog-${name}`, rootId(), screen());
      return titleInk(taken, where) > 0 ? taken : null;
    }, { what: `the ${name} question's title bar` });
    seen[name] = { layout, title: titleInk(shot, where), mainTitle: titleInk(shot, mainPlace) };
    await desktop.press(answer);
    await waitFor(async () => (await desktop.dialogs()).length === 0, { what: `the ${name} question to close` });
  }
  const at = JSON.stringify(seen);
  // The title reads whole, as wide as over the main window, in the same bar font.
  for (const name of Object.keys(seen)) assert.ok(Math.abs(seen[name].title - seen[name].mainTitle) <= 2, `${name}: ${at}`);
  // A text as wide as its question starts at the question's own margin; a narrower one
  // starts there as well instead of in the middle of what the buttons leave.
  const margin = seen['stop-live'].layout.texts[0].x;
  for (const name of ['stop', 'close']) assert.equal(seen[name].layout.texts[0].x, margin, `${name}: ${at}`);
});
