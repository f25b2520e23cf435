// A game window closed while it is being opened, as a game's stop closes it, stays
// closed: neither the automatic opening nor the rebuild that shows or hides the
// window brings it back when its browser comes up after the close.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, startXvfb, waitFor, withDesktopIn, ipc } from './desktop_harness.mjs';

// A browser start on a loaded machine takes tens of seconds; the limits only guard against a hang.
const windowLimit = 90000;

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

// The game page of the stand-in core, which the test can hold back: an opening whose
// browser asks for it waits there, between its start and its entry in the program.
function heldPage(core) {
  const page = { asked: 0, heldFrom: 0, gate: null };
  page.hold = () => {
    if (page.gate) return;
    let open;
    page.gate = { promise: new Promise((resolve) => { open = resolve; }), open };
    page.heldFrom = page.asked;
  };
  page.waited = () => page.asked > page.heldFrom;
  page.release = () => { page.gate?.open(); page.gate = null; };
  core.state.pages['/game.html'] = async () => {
    page.asked += 1;
    await page.gate?.promise;
    return '<!doctype html><html><head><title>g</title></head><body><p>game</p></body></html>';
  };
  return page;
}

// Passes of the line watch never overlap: one that asks for the lines after `since`
// comes after every opening that an earlier pass made.
const passAfter = (core, since) => () => core.state.calls.some((call) => call.method === 'lines.list' && call.at > since);

// The window the program knows for line 1, by both of its reports.
async function windowState(desktop) {
  const status = await ipc(desktop, 'game:status');
  return { window: await desktop.gameWindow(1), registry: Object.keys(status.electron) };
}

test('a window closed while its opening is under way does not come back', async () => {
  const core = await fakeCore([]);
  const page = heldPage(core);
  // The list keeps the game, as a list read before the stop does.
  const item = { id: 1, port: core.port, game: { id: 'wg' }, output: 'speaker' };
  core.state.lines = [item];
  page.hold();
  try {
    await withDesktopIn(display, {
      port: core.port,
      env: { FW_CORE_POLL_MS: '100', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200' },
    }, async (desktop) => {
      const cases = [
        { what: 'the automatic opening', prepare: async () => {}, begin: async () => null },
        {
          what: 'the rebuild that shows the window',
          prepare: async () => {
            assert.equal(await ipc(desktop, 'game:open', [item]), true);
            await waitFor(() => desktop.gameWindow(1), { timeout: windowLimit, what: 'the window before it is shown' });
          },
          begin: () => desktop.startCall('live:show', [1, true]),
        },
      ];
      for (const { what, prepare, begin } of cases) {
        await prepare();
        page.hold();
        const call = await begin();
        await waitFor(page.waited, { timeout: windowLimit, what: `the page asked for by ${what}` });
        // The game is stopped: the front-end closes the window once the core has stopped it.
        assert.equal(await ipc(desktop, 'game:close', [1]), true);
        const released = Date.now();
        page.release();
        if (call) assert.deepEqual(await call.outcome(windowLimit), { value: true });
        await waitFor(passAfter(core, released), { timeout: windowLimit, what: `a watch pass after ${what}` });
        assert.deepEqual(await windowState(desktop), { window: null, registry: [] }, what);
        // Later passes, which still see the game on the list, leave it closed.
        const checked = Date.now();
        await waitFor(passAfter(core, checked), { timeout: windowLimit, what: 'one more watch pass' });
        assert.deepEqual(await windowState(desktop), { window: null, registry: [] }, what);
      }
      // A close holds back only the openings begun before it: turned on again, the
      // automatic opening gives the running game its window.
      await desktop.setSetting('autoOpen', { 1: true });
      await waitFor(() => desktop.gameWindow(1), { timeout: windowLimit, what: 'the window of the watch' });
    });
  } finally {
    page.release();
    await core.close();
  }
});

// The page's "Dừng game": the window is gone before the core stops the game, so its page
// never turns into the core's waiting page on screen; a stop the core refuses leaves the
// game running, and its window comes back.
test('"Dừng game" closes the window before the core stops the game, and a refused stop gives it back', async () => {
  const core = await fakeCore([]);
  core.state.pages['/game.html'] = '<!doctype html><html><head><title>g</title></head><body><p>game</p></body></html>';
  const item = { id: 1, port: core.port, game: { id: 'wg', name: 'G' }, output: 'speaker' };
  const state = (game) => ({ line: { id: 1, port: core.port }, game, tiktok: { connected: false, connecting: false }, settings: {}, core: {}, games: [], links: [] });
  try {
    // The line watch never runs meanwhile: only the page closes or opens the window.
    await withDesktopIn(display, {
      port: core.port,
      env: { FW_CORE_POLL_MS: '100', FW_LINE_WATCH_FIRST_MS: '600000', FW_LINE_WATCH_MS: '600000' },
    }, async (desktop) => {
      for (const refused of [true, false]) {
        core.state.lines = [item];
        core.state.answers['core.getState'] = state(item.game);
        if (!await desktop.gameWindow(1)) assert.equal(await ipc(desktop, 'game:open', [item]), true);
        await waitFor(() => desktop.gameWindow(1), { timeout: windowLimit, what: 'the window' });
        // The page knows the window and the running game.
        await waitFor(() => desktop.eval(`return !document.getElementById('btnStop').hidden
          && document.getElementById('btnWin').textContent.includes('Đóng cửa sổ game')`), { timeout: windowLimit, what: 'the running game on the page' });
        let windowAtStop;
        core.state.answers['core.stopGame'] = async () => {
          windowAtStop = await desktop.gameWindow(1);
          if (refused) return new Error('Không dừng được');
          core.state.lines = [{ ...item, game: null }];
          core.state.answers['core.getState'] = state(null);
          return null;
        };
        await desktop.eval(`document.getElementById('btnStop').click(); return true`);
        assert.equal((await desktop.waitDialog()).text, 'Dừng game?');
        await desktop.press('Đồng ý');
        await waitFor(() => windowAtStop !== undefined, { timeout: windowLimit, what: 'the stop at the core' });
        assert.equal(windowAtStop, null, `the window was gone when the stop reached the core (refused: ${refused})`);
        const toast = () => desktop.eval(`return document.getElementById('toast').textContent`);
        if (refused) {
          await waitFor(async () => await toast() === 'Không dừng được', { what: 'the refusal' });
          await waitFor(() => desktop.gameWindow(1), { timeout: windowLimit, what: 'the window back' });
          assert.equal((await ipc(desktop, 'game:status')).autoOpen['1'], true);
        } else {
          await waitFor(async () => await toast() === 'Đã dừng game.', { what: 'the stop' });
          assert.deepEqual(await windowState(desktop), { window: null, registry: [] });
        }
      }
    });
  } finally {
    await core.close();
  }
});
