// The program's own questions and its "Dừng game" as a streamer meets them, on a
// desktop with a window manager (openbox): the questions are as wide as their
// texts and title, and a game stopped with the button takes its shown live window
// with it, so that neither that window (which OBS captures) nor the preview ever
// shows the core's waiting page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lineRpc, makeDesktopRoot, startDesktop, startFromLivePage, startWindowManager, startXvfb, waitFor, windowShot, jpegShot } from './desktop_harness.mjs';
import { freeConsecutivePorts } from './harness.mjs';
import { largestWindow, mjpegParts, openRaw } from './view_fixtures.mjs';

// The line watch never runs while a test looks: what closes the window is the stop itself.
const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '600000', FW_LINE_WATCH_MS: '600000' };
// A game whose picture cannot be taken for the core's dark waiting page.
const pink = [0xe0, 0x30, 0x8f];
const files = {
  'games/hong/game.json': JSON.stringify({ name: 'Màn hồng' }),
  'games/hong/rules.js': 'export default {};',
  // It talks to its line as every game does, so the stop's reload reaches it.
  'games/hong/public/game.html': '<!doctype html><html><head><meta charset="utf-8"><title>g</title>'
    + '<script src="/shared/live.js?v=1"></script></head>'
    + '<body style="margin:0;background:#e0308f"><p style="margin:400px 0 0 300px;font-size:48px">hồng</p>'
    + '<script src="game.js"></script></body></html>',
  'games/hong/public/game.js': 'window.LiveClient.connect({});',
};

let display, windowManager, place, desktop, port, xEnv;
before(async () => {
  display = await startXvfb();
  windowManager = await startWindowManager(display);
  xEnv = windowManager.env;
  place = makeDesktopRoot({ core: true, files });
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
  // The close question's last button minimised the main window; the streamer brings it back.
  execFileSync('wmctrl', ['-i', '-a', mainPlace.id], { env: xEnv });
  await waitFor(() => execFileSync('xwininfo', ['-id', mainPlace.id], { env: xEnv }).toString().includes('IsViewable'), { what: 'the main window back' });
  const at = JSON.stringify(seen);
  // The title reads whole, as wide as over the main window, in the same bar font.
  for (const name of Object.keys(seen)) assert.ok(Math.abs(seen[name].title - seen[name].mainTitle) <= 2, `${name}: ${at}`);
  // A text as wide as its question starts at the question's own margin; a narrower one
  // starts there as well instead of in the middle of what the buttons leave.
  const margin = seen['stop-live'].layout.texts[0].x;
  for (const name of ['stop', 'close']) assert.equal(seen[name].layout.texts[0].x, margin, `${name}: ${at}`);
});

// How much of a picture is the game's own colour (sampled on a grid); the waiting page has none.
function pinkShare(shot) {
  let near = 0, all = 0;
  for (let y = 0; y < shot.height; y += Math.max(1, Math.floor(shot.height / 24)))
    for (let x = 0; x < shot.width; x += Math.max(1, Math.floor(shot.width / 24))) {
      all++;
      if (shot.pixel(x, y).every((value, i) => Math.abs(value - pink[i]) <= 40)) near++;
    }
  return near / all;
}

test('"Dừng game" takes the shown live window with the stop: neither it nor the preview shows the waiting page', async () => {
  await startFromLivePage(desktop, 'hong');
  await waitFor(() => desktop.eval(`if (document.getElementById('stuMod').hidden) return false;
    document.getElementById('stuClose').click();
    return true`), { timeout: 120000, what: 'the LIVE Studio link' });
  // The streamer shows the live window for OBS with the Live page's button.
  await waitFor(() => desktop.eval(`const button = document.getElementById('btnLiveShow');
    if (button.hidden || !button.textContent.includes('Hiện cửa sổ live')) return false;
    button.click();
    return true`), { timeout: 120000, what: 'the show button' });
  await waitFor(async () => (await ipc('game:status')).electron['1']?.shown === true, { timeout: 120000, what: 'the shown window' });
  const where = await waitFor(() => desktop.gameWindow(1), { timeout: 120000, what: 'the game window' });
  await waitFor(() => desktop.gameEval('document.readyState === "complete" && document.body.textContent.includes("hồng")').catch(() => false),
    { timeout: 60000, what: 'the game page' }).catch(async (error) => {
    const page = await desktop.gameEval('location.href + " " + document.readyState + " " + document.body.textContent.slice(0, 300)')
      .catch((why) => String(why));
    error.message += `\n--- the game page: ${page}\n${desktop.describe()}`;
    throw error;
  });
  const gameId = await waitFor(() => largestWindow({ windowClass: where.class }, where), { what: 'the game\'s X window' });
  await waitFor(() => pinkShare(windowShot('stop-shown-window', gameId, where)) > 0.5, { timeout: 60000, what: 'the game drawn' });

  // The preview's stream, as the Live page's box reads it.
  const { port: previewPort } = await desktop.preview();
  const stream = openRaw(previewPort, '/pv/1');
  assert.equal(await stream.status, 200);
  const body = () => { const data = stream.data(); return data.subarray(data.indexOf('\r\n\r\n') + 4); };
  await waitFor(() => mjpegParts(body()).jpegs.length > 0, { timeout: 30000, what: 'a first preview frame' });

  await desktop.eval(`document.getElementById('btnStop').click(); return true`);
  const question = await desktop.waitDialog();
  assert.equal(question.text, 'Dừng game?');
  const framesBefore = mjpegParts(body()).jpegs.length;
  await desktop.press('Đồng ý');
  const accepted = Date.now();

  // What the shown window shows, picture after picture, until it is gone.
  const waiting = [];
  let closedAfter = null;
  for (let turn = 0; Date.now() - accepted < 60000; turn++) {
    let shot = null;
    try { shot = windowShot('stop-shown-window', gameId, where); } catch { /* the window is gone */ }
    if (!shot) { closedAfter = Date.now() - accepted; break; }
    if (pinkShare(shot) < 0.5) waiting.push(windowShot(`stop-shown-window-not-game-${waiting.length}`, gameId, where).file);
  }
  assert.notEqual(closedAfter, null, 'the shown window closed');
  assert.deepEqual(waiting, [], `pictures of the shown window that are not the game, ${closedAfter} ms after the stop was accepted`);
  assert.equal(await desktop.gameWindow(1), null);
  assert.deepEqual((await ipc('game:status')).electron, {});

  // Every preview frame since the stop still shows the game.
  await waitFor(() => stream.socket.destroyed || mjpegParts(body()).closed, { timeout: 30000, what: 'the preview stream to end' }).catch(() => {});
  const frames = mjpegParts(body()).jpegs.slice(framesBefore);
  const notGame = [];
  frames.forEach((jpeg, index) => {
    const shot = jpegShot('stop-preview-frame', jpeg);
    if (pinkShare(shot) < 0.5) notGame.push(jpegShot(`stop-preview-frame-not-game-${index}`, jpeg).file);
  });
  stream.socket.destroy();
  assert.deepEqual(notGame, [], `of ${frames.length} preview frames after the stop`);

  // The window goes first and the core's stop after it: the toast says when that is done.
  await waitFor(() => desktop.eval(`return document.getElementById('toast').textContent === 'Đã dừng game.'`), { what: 'the stop\'s toast' });
  const lines = await lineRpc(port, 'lines.list');
  assert.equal(lines.result[0].game, null);
  // The Live page once the game has stopped, its preview box included, kept for a person to look at.
  const main = await desktop.window();
  windowShot('stop-main-window', placeOf(main.width, main.height).id, screen());
});
