// A game window whose browser dies stays closed, also when the program hears of the
// browser's end late: its page and pipe are gone at once, but the process the program
// started may take its time to end (a loaded machine is slow to let it go), and the
// automatic opening must not bring the window back meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fakeCore, startXvfb, waitFor, withDesktopIn, ipc } from './desktop_harness.mjs';

// A browser start on a loaded machine takes tens of seconds; the limits only guard against a hang.
const windowLimit = 90000;

let display;
let folder;
before(async () => {
  display = await startXvfb();
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-late-end-'));
});
after(() => {
  display?.stop();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

// The browser as a child of the process the program starts, which alone keeps nothing
// of the browser's pipe, tells the browser's id, and ends only once `release` exists.
function lateEndingBrowser(dir) {
  const program = path.join(dir, 'browser');
  const pidFile = path.join(dir, 'browser.pid');
  const release = path.join(dir, 'release');
  fs.writeFileSync(program, `#!/bin/sh
${JSON.stringify(process.env.FW_CHROMIUM ?? 'chromium')} "$@" &
echo $! > '${pidFile}'
exec 3<&- 4>&-
wait $!
while [ ! -e '${release}' ]; do sleep 0.05; done
`, { mode: 0o755 });
  return {
    program,
    browserPid: () => Number(fs.readFileSync(pidFile, 'utf8')),
    release: () => fs.writeFileSync(release, ''),
  };
}

// A process that has ended or is only waiting to be reaped.
const gone = (pid) => {
  try { return fs.readFileSync(`/proc/${pid}/stat`, 'latin1').replace(/^.*\) /s, '').startsWith('Z'); } catch { return true; }
};

// Passes of the line watch never overlap: one that asks for the lines after `since`
// comes after every opening that an earlier pass made.
const passAfter = (core, since) => () => core.state.calls.some((call) => call.method === 'lines.list' && call.at > since);
async function passesGoBy(core, count) {
  for (let pass = 0; pass < count; pass++) {
    const since = Date.now();
    await waitFor(passAfter(core, since), { timeout: windowLimit, what: 'a watch pass' });
  }
}

// The window the program knows for line 1, by both of its reports.
async function windowState(desktop) {
  const status = await ipc(desktop, 'game:status');
  return { window: await desktop.gameWindow(1), registry: status.electron, autoOpen: status.autoOpen };
}

test('a browser whose end comes late turns the automatic opening off, and nothing opens meanwhile', async () => {
  const core = await fakeCore([]);
  core.state.pages['/game.html'] = '<!doctype html><html><head><title>g</title></head><body><p>game</p></body></html>';
  core.state.lines = [{ id: 1, port: core.port, game: { id: 'wg' }, output: 'speaker' }];
  const browser = lateEndingBrowser(folder);
  try {
    await withDesktopIn(display, {
      port: core.port,
      env: { FW_CORE_POLL_MS: '100', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200', FW_CHROMIUM: browser.program },
    }, async (desktop) => {
      const where = await waitFor(() => desktop.gameWindow(1), { timeout: windowLimit, what: 'the window of the automatic opening' });
      process.kill(browser.browserPid(), 'SIGKILL');
      await waitFor(async () => (await desktop.gameWindow(1)) === null, { timeout: windowLimit, what: 'the page gone' });
      // The watch goes by while the process the program started has not ended yet.
      await passesGoBy(core, 3);
      const waiting = await windowState(desktop);
      assert.equal(waiting.window, null);
      assert.deepEqual(Object.keys(waiting.registry), ['1'], 'the line keeps its window until it has ended');
      assert.equal(waiting.registry['1'].open, false);
      assert.equal(gone(where.pid), false, 'the started process outlived its browser');

      browser.release();
      await waitFor(async () => (await ipc(desktop, 'game:status')).autoOpen?.['1'] === false,
        { timeout: windowLimit, interval: 50, what: 'autoOpen off' });
      await passesGoBy(core, 3);
      assert.deepEqual(await windowState(desktop), { window: null, registry: {}, autoOpen: { 1: false } });
    });
  } finally {
    browser.release();
    await core.close();
  }
});
