// The start of the program users run (built without the test hooks, as scripts/run-desktop
// builds it): under a display of its own it shows its main window, starts the core
// beside it, which answers, and ends with 0 when asked to, as a session's logout asks;
// scripts/run-desktop installs that build over a core still running from the root and
// starts the program, which uses that core; run again with nothing changed, it builds
// nothing and leaves the core the program started, and its game, running.
// scripts/test runs it against that build (FW_APP_BINARY and FW_CORE_BINARY); it is not
// one of the CTest suites, which drive the test build through its control socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { appBinary, installationCores, makeDesktopRoot, startDesktop, startXvfb, waitFor, withStartedDesktop } from './desktop_harness.mjs';
import { coreSockets, freePort, httpRequest, portAnswers, sleep } from './harness.mjs';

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
  // The root's core is of an older build, so that a new one is installed over it.
  fs.appendFileSync(path.join(place.root, 'FernwickCore'), '\0an older build\n');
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

// Whether a build folder is configured as scripts/run-desktop configures it: only then may
// the script build there (it would otherwise turn a test build into a users' one).
function isUsersBuild(folder) {
  try {
    const cache = fs.readFileSync(path.join(folder, 'CMakeCache.txt'), 'utf8');
    return /^FW_TEST_HOOKS:BOOL=OFF$/m.test(cache) && /^FW_CORE_TESTS:BOOL=OFF$/m.test(cache);
  } catch {
    return false;
  }
}

test('a core the program started, kept running with its game, still runs that game after scripts/run-desktop runs again; a changed core is taken up', async (t) => {
  const built = path.resolve(path.dirname(appBinary), '..');
  const script = path.resolve(import.meta.dirname, '../../scripts/run-desktop');
  // scripts/run-desktop installs the programs and the example game into the root.
  const place = makeDesktopRoot();
  const port = await freePort();
  const env = { FW_PORT: String(port), USER_BUILD_DIR: built, FW_ROOT: place.root };
  // A second run with nothing changed builds, and builds nothing; the first one only installs.
  const builds = isUsersBuild(built);
  if (!builds) t.diagnostic(`${built} is not a users' build: the second run installs without building`);
  const coreFile = path.join(place.root, 'FernwickCore');
  const identity = () => { const info = fs.statSync(coreFile); return { ino: info.ino, mtime: info.mtimeMs }; };
  const rpc = async (method, params = {}) => {
    const reply = await httpRequest(port, {
      method: 'POST', path: '/rpc', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
    });
    const body = JSON.parse(reply.text);
    if (!('result' in body)) throw new Error(`${method}: ${reply.text}`);
    return body.result;
  };
  const shown = (desktop) => waitFor(() => { if (desktop.exit) throw new Error(`ended: ${JSON.stringify(desktop.exit)}`); return windowNames().includes('Fernwick'); },
    { timeout: 180000, interval: 200, what: 'the main window' });
  // As the user ends it when the session logs out; the core is not the program's to end.
  // (The web helpers the program leaves behind for a while go at the end of the test: the
  // core carries the run's tag too.)
  const ended = async (desktop) => {
    desktop.child.kill('SIGTERM');
    assert.deepEqual(await waitFor(() => desktop.exit, { timeout: 30000, what: 'the end of the program' }), { code: 0, signal: null });
  };
  let first = null;
  let second = null;
  let again = null;
  try {
    // The program starts the core in the root, and a game is started there.
    first = startDesktop(place, display, { binary: script, env: { ...env, SKIP_BUILD: '1' } });
    await shown(first);
    const core = await waitFor(async () => {
      const cores = installationCores(place.root);
      if (cores.length !== 1) return null;
      return (await portAnswers(port)) ? cores[0] : null;
    }, { timeout: 120000, interval: 200, what: 'the core the program started' });
    const answered = Date.now();
    assert.match(first.log(), /\[App\] Bật lõi…/);
    assert.equal((await rpc('core.start', { game: 'dem-xu' })).game.id, 'dem-xu');
    assert.equal((await rpc('game.bonus', { name: 'Lan', coins: 120 })).coins, 120);
    // The file is installed anew only well past the watcher's margin over the core's start,
    // as a user who plays a while does; a newer file would then restart the core.
    await sleep(Math.max(0, 7000 - (Date.now() - answered)));
    await ended(first);
    assert.deepEqual(installationCores(place.root), [core], 'the core is kept running');
    const installed = identity();

    // scripts/run-desktop again, with nothing changed, and once more while that program is open.
    second = startDesktop(place, display, { binary: script, env: builds ? env : { ...env, SKIP_BUILD: '1' } });
    await shown(second);
    const talksToCore = () => coreSockets({ child: second.child })
      .some(({ remote, state }) => state === '01' && parseInt(remote.split(':')[1], 16) === port);
    await waitFor(talksToCore, { timeout: 60000, interval: 100, what: 'the program to talk to the kept core' });
    if (builds) assert.match(second.output, /^ninja: no work to do\.$/m, 'a build with nothing changed builds nothing');
    again = startDesktop(place, display, { binary: script, env: { ...env, SKIP_BUILD: '1' } });
    assert.deepEqual(await waitFor(() => again.exit, { timeout: 60000, what: 'the hand-over to the open program' }), { code: 0, signal: null });
    assert.deepEqual(identity(), installed, 'the unchanged core is left as it was installed');

    // Past the watcher's period (10 s) and its margin (5 s), nothing has restarted the core.
    await sleep(16000);
    assert.deepEqual(installationCores(place.root), [core], 'the same core process runs');
    const [line] = await rpc('lines.list');
    assert.equal(line.game?.id, 'dem-xu', 'the same game runs');
    assert.equal(JSON.parse((await httpRequest(port, { path: '/api/state' })).text).coins, 120, 'with its state');
    assert.doesNotMatch(second.log(), /Có lõi mới/);

    // A core that did change is installed as a new file, and the watcher takes it up.
    const changed = path.join(place.base, 'FernwickCore');
    fs.copyFileSync(path.join(built, 'core/FernwickCore'), changed);
    fs.appendFileSync(changed, '\0a newer build\n');
    execFileSync(path.resolve(import.meta.dirname, '../../scripts/install-over'), [changed, coreFile]);
    assert.notDeepEqual(identity(), installed);
    await waitFor(() => /\[App\] Có lõi mới \(file mtime=\d+ > lõi chạy lúc \d+\) -> tự khởi động lại lõi/.test(second.log()),
      { timeout: 60000, interval: 200, what: 'the watcher to take up the changed core' });
    const restarted = await waitFor(() => {
      const cores = installationCores(place.root);
      return cores.length === 1 && cores[0] !== core ? cores[0] : null;
    }, { timeout: 60000, interval: 200, what: 'the changed core to run' });
    await waitFor(() => portAnswers(port), { timeout: 60000, interval: 200, what: 'the changed core to answer' });
    assert.doesNotMatch(second.log(), /\[App LỖI\]/);
    await ended(second);
    console.log(`run-desktop again over core ${core} with its game: ${builds ? 'nothing built, ' : ''}the same core and game after 16 s; a changed core ran as ${restarted}`);
  } catch (error) {
    error.message += `\n--- first run\n${first?.describe() ?? ''}\n--- second run\n${second?.describe() ?? ''}`;
    throw error;
  } finally {
    for (const desktop of [first, second, again]) if (desktop && !desktop.exit) desktop.child.kill('SIGKILL');
    for (const pid of installationCores(place.root)) { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } }
    await waitFor(() => installationCores(place.root).length === 0, { timeout: 15000, what: 'the core to end' }).catch(() => {});
    for (const desktop of [first, second, again]) await desktop?.helpersGone();
    place.cleanup();
  }
});
