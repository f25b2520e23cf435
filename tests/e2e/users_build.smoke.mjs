// The start of the program users run (built without the test hooks, as scripts/run-desktop
// builds it): under a display of its own it shows its main window, starts the core
// beside it, which answers, and ends with 0 when asked to, as a session's logout asks;
// scripts/run-desktop installs that build over a core still running from the root and
// starts the program, which uses that core.
// scripts/test runs it against that build (FW_APP_BINARY and FW_CORE_BINARY); it is not
// one of the CTest suites, which drive the test build through its control socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { appBinary, installationCores, makeDesktopRoot, startXvfb, waitFor, withStartedDesktop } from './desktop_harness.mjs';
import { coreSockets, freePort, httpRequest, portAnswers } from './harness.mjs';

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

test('scripts/run-desktop installs over a core running from the root, and the program uses that core', async () => {
  // The build the check runs against: app/Fernwick and core/FernwickCore below it.
  const built = path.resolve(path.dirname(appBinary), '..');
  const script = path.resolve(import.meta.dirname, '../../scripts/run-desktop');
  const place = makeDesktopRoot({ core: true });
  const port = await freePort();
  // The core as the program leaves it running in the background after its window closed.
  const core = spawn(path.join(place.root, 'FernwickCore'), [], {
    cwd: place.root, env: { ...process.env, PORT: String(port), NO_BROWSER: '1' }, stdio: 'ignore',
  });
  const coreExit = new Promise((resolve) => core.once('exit', (code, signal) => resolve({ code, signal })));
  const runningFile = fs.statSync(path.join(place.root, 'FernwickCore')).ino;
  try {
    await waitFor(() => portAnswers(port), { timeout: 60000, interval: 100, what: 'the running core' });
    const env = { FW_PORT: String(port), SKIP_BUILD: '1', USER_BUILD_DIR: built, FW_ROOT: place.root };
    // The script ends in the program itself, so its process is the program's.
    await withStartedDesktop(place, display, { binary: script, env }, async (desktop) => {
      await waitFor(() => { if (desktop.exit) throw new Error(`ended: ${JSON.stringify(desktop.exit)}`); return windowNames().includes('Fernwick'); },
        { timeout: 120000, interval: 200, what: 'the main window' });
      for (const [installed, source] of [['FernwickCore', 'core/FernwickCore'], ['Fernwick', 'app/Fernwick'], ['webext/libfwbridge.so', 'app/webext/libfwbridge.so']])
        assert.ok(fs.readFileSync(path.join(place.root, installed)).equals(fs.readFileSync(path.join(built, source))), `${installed} installed`);
      assert.notEqual(fs.statSync(path.join(place.root, 'FernwickCore')).ino, runningFile, 'the running core keeps its own file');
      // Without the test hooks the program tells nothing of its core but by talking to it.
      const talksToCore = () => coreSockets({ child: desktop.child })
        .some(({ remote, state }) => state === '01' && parseInt(remote.split(':')[1], 16) === port);
      await waitFor(talksToCore, { timeout: 60000, interval: 100, what: 'the program to talk to the running core' });
      assert.deepEqual(installationCores(place.root), [core.pid], 'the running core is used, no other is started');
      assert.equal((await httpRequest(port, { path: '/api/state' })).status, 200);
      assert.doesNotMatch(desktop.log(), /Bật lõi/);
      desktop.child.kill('SIGTERM');
      const exit = await waitFor(() => desktop.exit, { timeout: 30000, what: 'the end of the program' });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.doesNotMatch(desktop.log(), /\[App LỖI\]/);
      console.log(`run-desktop over a running core: installed, window shown, core ${core.pid} used on ${port}, ended with ${exit.code}`);
    });
  } finally {
    core.kill('SIGKILL');
    await coreExit;
  }
});
