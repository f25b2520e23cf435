// How the desktop program ends: the close dialog's question and its three ways
// out, the core left running or stopped, and the helper programs that never
// outlive the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import { fakeCore, installationCores, makeDesktopRoot, startDesktop, startXvfb, waitFor, withDesktopIn } from './desktop_harness.mjs';
import { portAnswers } from './harness.mjs';

const tail = '"Đóng app, lõi chạy ngầm": mở lại app là điều khiển tiếp.\n"Tắt hết": tắt game, lõi và cửa sổ game.';
const buttons = ['Đóng app, lõi chạy ngầm', 'Tắt hết Fernwick', 'Thu nhỏ (game vẫn chạy)'];
const started = 'Fernwick đã bật. Chọn game rồi bấm Bắt đầu game.';

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

const withDesktop = ({ env, ...options } = {}, body) =>
  withDesktopIn(display, { ...options, env: { FW_CORE_POLL_MS: '100', ...env } }, body);

async function ask(desktop) {
  assert.equal((await desktop.requestClose()).ok, true);
  return desktop.waitDialog();
}

function alive(pid) {
  try {
    return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch { return false; }
}

// A helper whose own child stays in its process group, as a server's workers do.
async function helperWithChild(desktop, place) {
  const pidFile = path.join(place.base, 'grandchild.pid');
  const helper = await desktop.spawnHelper(['sh', '-c', `sleep 300 & echo $! > '${pidFile}'; wait`]);
  const grandchild = await waitFor(() => {
    const text = fs.existsSync(pidFile) ? fs.readFileSync(pidFile, 'utf8').trim() : '';
    return text ? Number(text) : null;
  }, { what: 'the helper\'s child' });
  return { helper, grandchild };
}

// A button that ends the program: the program may be gone before the press is answered.
async function pressEnding(desktop, label) {
  try {
    await desktop.press(label);
  } catch (error) {
    if (!/control socket closed/.test(error.message)) throw error;
  }
}

test('the close question, its live wording, and the ways that keep the program running', async () => {
  const core = await fakeCore();
  try {
    await withDesktop({ port: core.port }, async (desktop) => {
      const cases = [
        { lines: [], live: false },
        { lines: [{ id: 1, connected: false }, { id: 2 }, { id: 3, connected: 'true' }, { id: 4, connected: 1 }, 5], live: false },
        { lines: [{ id: 1, connected: false }, { id: 2, connected: true }], live: true },
        { lines: { connected: true }, live: false },
      ];
      for (const { lines, live } of cases) {
        core.state.lines = lines;
        const dialog = await ask(desktop);
        const what = JSON.stringify(lines);
        assert.equal(dialog.title, 'Fernwick', what);
        assert.equal(dialog.parent, 'main', what);
        assert.deepEqual(dialog.buttons, buttons, what);
        assert.equal(dialog.type, live ? 'warning' : 'info', what);
        assert.equal(dialog.text, `${live ? 'ĐANG LIVE. Đóng app thế nào?' : 'Đóng app thế nào?'}\n\n${tail}`, what);
        // Closing the dialog itself only minimises, as the third button does.
        assert.equal(await desktop.press(live ? 'Thu nhỏ (game vẫn chạy)' : null), true);
        await waitFor(async () => (await desktop.dialogs()).length === 0, { what: 'the dialog to go' });
        const window = await desktop.window();
        assert.equal(window.exists, true, what);
        assert.equal(desktop.exit, null, what);
      }
    });
  } finally {
    core.close();
  }
});

test('without a core the question comes in its plain wording', async () => {
  await withDesktop({}, async (desktop) => {
    const dialog = await ask(desktop);
    assert.equal(dialog.text, `Đóng app thế nào?\n\n${tail}`);
    assert.equal(dialog.type, 'info');
    await desktop.press(null);
  });
});

test('"Đóng app, lõi chạy ngầm" ends the program with 0, leaves the core and ends the helpers', async () => {
  await withDesktop({ core: true }, async (desktop, place) => {
    const port = Number(desktop.env.FW_PORT);
    await waitFor(() => installationCores(place.root).length === 1 && portAnswers(port), { timeout: 60000, what: 'the core' });
    const cores = installationCores(place.root);
    const { helper, grandchild } = await helperWithChild(desktop, place);
    await ask(desktop);
    await pressEnding(desktop, 'Đóng app, lõi chạy ngầm');
    // The settings are written and the captures joined first, which a loaded machine takes seconds for.
    const exit = await waitFor(() => desktop.exit, { timeout: 15000, what: 'the end of the program' });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(installationCores(place.root), cores, 'the core keeps running');
    assert.equal(await portAnswers(port), true, 'and keeps serving');
    await waitFor(() => !alive(helper) && !alive(grandchild), { what: 'the helpers to end' });
  });
});

test('"Tắt hết Fernwick" stops the core, then ends the program with 0', async () => {
  await withDesktop({ core: true }, async (desktop, place) => {
    await waitFor(async () => (await desktop.eval('return await fw.coreStatus()')).msg === started,
      { timeout: 60000, what: 'the core' });
    await ask(desktop);
    await pressEnding(desktop, 'Tắt hết Fernwick');
    const exit = await waitFor(() => desktop.exit, { timeout: 15000, what: 'the end of the program' });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(installationCores(place.root), []);
  });
});

test('a helper program dies with the program even when it is killed', async () => {
  await withDesktop({}, async (desktop, place) => {
    const { helper, grandchild } = await helperWithChild(desktop, place);
    const [, ppid, pgrp] = fs.readFileSync(`/proc/${helper}/stat`, 'utf8').split(') ')[1].split(' ');
    assert.equal(Number(ppid), desktop.child.pid);
    assert.equal(Number(pgrp), helper, 'the helper leads its own process group');
    desktop.child.kill('SIGKILL');
    await desktop.exited;
    await waitFor(() => !alive(helper), { what: 'the helper to end' });
    // Only the program's own child has the death signal; what it started in
    // turn is left to it (and to the clean-up of an orderly end).
    process.kill(grandchild, 'SIGKILL');
  });
});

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
// changed just before may spoil the end.
test('both ways out end with 0 and keep the last setting while a game window is previewed', async () => {
  const core = await fakeCore([{ id: 1, port: 0, game: { id: 'wg' } }]);
  core.state.lines[0].port = core.port;
  const place = makeDesktopRoot();
  const env = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200',
    FW_PORT: String(core.port), XDG_STATE_HOME: path.join(place.base, 'state') };
  try {
    for (let run = 0; run < 10; run++) {
      const label = run % 2 ? 'Đóng app, lõi chạy ngầm' : 'Tắt hết Fernwick';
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
