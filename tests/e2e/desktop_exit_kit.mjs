// Shared by the suites of the desktop program's end (desktop_exit*): the close question
// asked and answered, and the two ways out taken while a game window is previewed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fakeCore, makeDesktopRoot, startDesktop, startXvfb, waitFor } from './desktop_harness.mjs';

// The close button pressed, and the question it brings up.
export async function ask(desktop) {
  assert.equal((await desktop.requestClose()).ok, true);
  return desktop.waitDialog();
}

// A button that ends the program: the program may be gone before the press is answered.
export async function pressEnding(desktop, label) {
  try {
    await desktop.press(label);
  } catch (error) {
    if (!/control socket closed/.test(error.message)) throw error;
  }
}

// The preview of line 1 until closed, counting its pictures.
function openPreview(port) {
  const socket = net.connect(port, '127.0.0.1');
  let data = Buffer.alloc(0);
  socket.on('connect', () => socket.write(`GET /pv/1 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
  socket.on('data', (chunk) => { data = Buffer.concat([data, chunk]); });
  const stream = { closed: false, pictures: () => data.toString('latin1').split('--frame\r\n').length - 1, close: () => socket.destroy() };
  socket.on('error', () => {});
  socket.on('close', () => { stream.closed = true; });
  return stream;
}

// The private display of the game windows ends with the program while a preview
// of one is being read: neither the preview's connection to it nor a setting
// changed just before may spoil the end. The program is started `runs` times in
// one root and left by `label` each time, with another theme than the run before.
export function previewedEndSuite(label, runs = 5) {
  let display;
  before(async () => { display = await startXvfb(); });
  after(() => display?.stop());

  test(`"${label}" ends with 0 and keeps the last setting while a game window is previewed`, async () => {
    const core = await fakeCore([{ id: 1, port: 0, game: { id: 'wg' } }]);
    core.state.lines[0].port = core.port;
    const place = makeDesktopRoot();
    const env = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200',
      FW_PORT: String(core.port), XDG_STATE_HOME: path.join(place.base, 'state') };
    try {
      for (let run = 0; run < runs; run++) {
        const theme = run % 2 ? 'light' : 'dark';
        const what = `run ${run}, ${label}`;
        const desktop = startDesktop(place, display, { env });
        let preview;
        try {
          await desktop.ready();
          await waitFor(async () => (await desktop.gameWindow(1)) !== null, { timeout: 120000, what: 'the game window' });
          const port = await waitFor(async () => (await desktop.preview()).port, { what: 'the preview port' });
          // Until the window's picture can be taken the preview ends at once; it is asked again.
          await waitFor(() => {
            if (!preview || (preview.closed && preview.pictures() === 0)) preview = openPreview(port);
            return preview.pictures() >= 1;
          }, { timeout: 60000, what: 'the first picture' });
          // Changed just before the press, well inside the quiet time of the save.
          await desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', { ch: 'theme:set', args: ['${theme}'] })`);
          await ask(desktop);
          await pressEnding(desktop, label);
          const exit = await waitFor(() => desktop.exit, { timeout: 15000, what: 'the end of the program' });
          assert.deepEqual(exit, { code: 0, signal: null }, `${what}\n${desktop.describe()}`);
          const saved = JSON.parse(fs.readFileSync(path.join(desktop.dataDir, 'app_settings.json'), 'utf8'));
          assert.equal(saved.theme, theme, what);
        } finally {
          preview?.close();
          await desktop.stop();
        }
      }
    } finally {
      place.cleanup();
      await core.close();
    }
  });
}
