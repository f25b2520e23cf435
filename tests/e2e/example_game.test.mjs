// The example game that the run script installs: it starts, its game.* calls change
// the board through its rules, and its page shows the line's state in a real browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startBrowserSuite, untilPage } from './browser.mjs';
import { httpRequest, makeRoot } from './harness.mjs';

const examples = path.resolve(import.meta.dirname, '../../examples/games');

describe('the example game', () => {
  let suite;
  before(async () => {
    const root = makeRoot();
    fs.cpSync(examples, path.join(root, 'games'), { recursive: true });
    suite = await startBrowserSuite({ coreOptions: { root } });
  });
  after(() => suite.close());

  async function rpc(method, params) {
    const { body } = await suite.core.rpc(method, params);
    return body;
  }

  test('is listed with its thumbnail and its settings', async () => {
    const games = (await rpc('core.listGames')).result;
    const game = games.find((entry) => entry.id === 'dem-xu');
    assert.equal(game.name, 'Đếm xu');
    const thumb = await httpRequest(suite.core.port, { path: '/api/thumb/dem-xu' });
    assert.equal(thumb.status, 200);
    assert.equal(thumb.headers['content-type'], 'image/png');
    assert.equal(thumb.body.subarray(1, 4).toString('latin1'), 'PNG');
  });

  test('starts from the waiting page, counts through its rules, and its page follows', async (t) => {
    const { page, logs } = await suite.open(t, '/game.html?obs=1');
    const asked = [];
    page.on('request', (request) => asked.push(new URL(request.url()).pathname));
    await untilPage(page, () => document.body.textContent.includes('Chưa chọn game'), null, { what: 'the waiting page' });

    const started = await rpc('core.start', { game: 'dem-xu' });
    assert.equal(started.result.game.id, 'dem-xu');
    assert.deepEqual(started.result.cfg, { goal: 500, theme: 'dem', celebrate: true, showGifts: true });
    assert.equal(started.result.coins, 0);
    // The waiting page reloads itself into the game once it starts.
    await untilPage(page, () => document.getElementById('goal')?.textContent === '500', null, { timeout: 30000, what: 'the game page' });

    const refused = await rpc('game.bonus', { name: ' ', coins: 5 });
    assert.equal(refused.error.message, 'Thiếu tên người được cộng xu');
    const bonus = await rpc('game.bonus', { name: 'Lan', coins: 120 });
    assert.equal(bonus.result.coins, 120);
    assert.deepEqual(bonus.result.top.map((entry) => [entry.name, entry.score]), [['Lan', 120]]);
    // The open page follows the call without a reload.
    await untilPage(page, () => document.getElementById('coins').textContent === '120', null, { what: 'the bonus on the open page' });
    await rpc('game.bonus', { name: 'Minh', coins: 400 });

    const state = JSON.parse((await httpRequest(suite.core.port, { path: '/api/state' })).text);
    assert.equal(state.coins, 520);
    assert.equal(state.reached, true);
    assert.deepEqual(state.board.map((entry) => entry.name), ['Minh', 'Lan']);

    const shown = await untilPage(page, () => document.getElementById('coins').textContent === '520'
      && [...document.querySelectorAll('#gifts li')].map((row) => row.textContent), null, { what: 'the new state' });
    assert.deepEqual(shown, ['Minh400 xu', 'Lan120 xu']);
    assert.equal(await page.evaluate(() => document.getElementById('reached').hidden), false);

    // Settings reach the open page without a reload: the board hides, the theme changes.
    await rpc('core.setConfig', { values: { showGifts: false, theme: 'bien' } });
    await untilPage(page, () => getComputedStyle(document.getElementById('gifts')).display === 'none'
      && document.body.dataset.theme === 'bien', null, { what: 'the settings on the page' });
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
    // The game ships no music of its own, so its page asks for none.
    assert.deepEqual(asked.filter((pathname) => pathname.startsWith('/assets/')), []);
  });

  test('a waiting page whose socket opens only after the game started still turns into the game', async (t) => {
    await rpc('core.stopGame');
    // The waiting page's first socket is held back until the test lets it open; the
    // game page that follows gets real sockets.
    const holdFirstSocket = () => {
      const Real = window.WebSocket;
      if (sessionStorage.getItem('held')) return;
      sessionStorage.setItem('held', '1');
      window.WebSocket = function HeldSocket(url) {
        const held = { onmessage: null, onclose: null };
        window.openHeldSocket = () => {
          const socket = new Real(url);
          socket.onmessage = (message) => held.onmessage?.(message);
          socket.onclose = (event) => held.onclose?.(event);
        };
        return held;
      };
    };
    const { page } = await suite.open(t, '/game.html?obs=1', { initScript: holdFirstSocket });
    await untilPage(page, () => document.body.textContent.includes('Chưa chọn game') && 'openHeldSocket' in window, null, { what: 'the waiting page' });
    // Its reload goes out while the page has no socket.
    assert.equal((await rpc('core.start', { game: 'dem-xu' })).result.game.id, 'dem-xu');
    await page.evaluate(() => window.openHeldSocket());
    await untilPage(page, () => document.getElementById('goal')?.textContent === '500', null, { timeout: 30000, what: 'the game page' });
  });
});
