// How the desktop program ends: the close dialog's question and its three ways
// out, the core left running or stopped, and the helper programs that never
// outlive the program. The two ways out while a game window is previewed have
// suites of their own (desktop_exit_previewed_*).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fakeCore, installationCores, startXvfb, waitFor, withDesktopIn } from './desktop_harness.mjs';
import { portAnswers } from './harness.mjs';
import { ask, pressEnding } from './desktop_exit_kit.mjs';

const tail = '"Đóng app, lõi chạy ngầm": mở lại app là điều khiển tiếp.\n"Tắt hết": tắt game, lõi và cửa sổ game.';
const buttons = ['Đóng app, lõi chạy ngầm', 'Tắt hết Fernwick', 'Thu nhỏ (game vẫn chạy)'];
const started = 'Fernwick đã bật. Chọn game rồi bấm Bắt đầu game.';

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

const withDesktop = ({ env, ...options } = {}, body) =>
  withDesktopIn(display, { ...options, env: { FW_CORE_POLL_MS: '100', ...env } }, body);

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
