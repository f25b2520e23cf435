// The start of the program users run (built without the test hooks, as scripts/run-desktop
// builds it): under a display of its own it shows its main window, starts the core
// beside it, which answers, and ends with 0 when asked to, as a session's logout asks.
// scripts/test runs it against that build (FW_APP_BINARY and FW_CORE_BINARY); it is not
// one of the CTest suites, which drive the test build through its control socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { installationCores, makeDesktopRoot, startXvfb, waitFor, withStartedDesktop } from './desktop_harness.mjs';
import { freePort, httpRequest } from './harness.mjs';

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

// The names of the top-level windows on the display.
function windowNames() {
  const tree = execFileSync('xwininfo', ['-root', '-children'],
    { env: { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile }, encoding: 'utf8' });
  return [...tree.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)"/gm)].map((match) => match[1]);
}

test('the users\' program starts its window and the core, and ends with 0 when asked', async () => {
  const place = makeDesktopRoot({ core: true });
  const port = await freePort();
  await withStartedDesktop(place, display, { env: { FW_PORT: String(port) } }, async (desktop) => {
    await waitFor(() => { if (desktop.exit) throw new Error(`ended: ${JSON.stringify(desktop.exit)}`); return windowNames().includes('Fernwick'); },
      { timeout: 120000, interval: 200, what: 'the main window' });
    const state = await waitFor(async () => {
      if (installationCores(place.root).length !== 1) return null;
      return httpRequest(port, { path: '/api/state' }).then((reply) => (reply.status === 200 ? reply : null), () => null);
    }, { timeout: 120000, interval: 200, what: 'the core to answer' });
    assert.equal(typeof JSON.parse(state.text), 'object');
    assert.equal(fs.existsSync(desktop.socketPath), false, 'no test control socket in the users\' build');
    desktop.child.kill('SIGTERM');
    const exit = await waitFor(() => desktop.exit, { timeout: 30000, what: 'the end of the program' });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.doesNotMatch(desktop.log(), /\[App LỖI\]/);
    console.log(`users' build: window shown, core answered /api/state on ${port}, ended with ${exit.code}`);
  });
});
