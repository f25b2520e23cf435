// The game chooser in a real browser, served by a real core with two lines; the line
// methods it calls are answered by the test.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freePorts, httpRequest, makeRoot, rpcOk, useCore, waitFor } from './harness.mjs';
import { keepScreenshot, startBrowserSuite, untilPage } from './browser.mjs';
import { desktop, layoutProblems, phone, recordRequests, stubRpc, stubSocket, undrawnCharacters } from './page_stubs.mjs';

const pageFile = (name) => fs.readFileSync(path.resolve(import.meta.dirname, '../../core/web', name));

// A root with the small game that the pages' tests against the real core use.
function smokeRoot() {
  const root = makeRoot();
  fs.cpSync(path.resolve(import.meta.dirname, '../fixtures/games/thu'), path.join(root, 'games', 'thu'), { recursive: true });
  return root;
}

const quiz = { id: 'quiz', icon: '❓', name: 'Đố vui', description: 'Trả lời nhanh để nhận xu' };
const race = { id: 'race', icon: '', name: 'Đua xe', description: '' };

describe('game chooser page', () => {
  let suite;
  let port1;
  let port2;
  before(async () => {
    [port1, port2] = await freePorts(2);
    suite = await startBrowserSuite({
      // The desktop program's remote viewer page, with its line filled in as the program serves it.
      pages: { 'viewer.html': fs.readFileSync(path.resolve(import.meta.dirname, '../../app/remote/viewer.html'), 'utf8').replaceAll('__ID__', '1') },
      files: { 'data/lines.json': JSON.stringify([{ id: 2, port: port2 }]) },
      coreOptions: { port: port1, waitForPorts: [port1, port2] },
    });
  });
  after(() => suite.close());

  const summary = (id, port, extra = {}) => ({
    id, port, game: null, channel: '', connected: false, connecting: false, viewers: 0, output: 'speaker', outKey: 'realtek', error: '', ...extra,
  });

  // A line's state as core.getState gives it; `world` holds what the test changes.
  function world(overrides = {}) {
    return {
      core: { tiktokUser: '', output: 'speaker', lastGame: '', openPreview: true },
      games: [quiz, race],
      game: null,
      tiktok: { connected: false, connecting: false, username: '', viewerCount: 0, lastError: '' },
      ttsEnabled: true,
      links: [{ kind: 'obs', label: '📺 OBS (Browser 1080x1920)', url: 'http://localhost:3001/game.html?obs=1&v=12150930&sound=1' }],
      lines: null,
      ...overrides,
    };
  }

  // The answers of one test: getState from `w`, everything else given per test.
  async function chooser(t, target, w, { answers = {}, ...options } = {}) {
    let calls;
    let socket;
    let requests;
    const state = async (_, { port }) => {
      const real = (await suite.core.rpc('lines.list')).body.result;
      const me = real.find((line) => line.port === port);
      return {
        line: { id: me.id, port },
        game: w.game,
        tiktok: w.tiktok,
        settings: { ttsEnabled: w.ttsEnabled, autoSim: false },
        tts: { ready: true, status: 'ready', queued: 0 },
        core: w.core,
        games: w.games,
        lines: w.lines ?? real,
        links: w.links,
      };
    };
    const opened = await suite.open(t, target, {
      ...options,
      route: async (page, context) => {
        requests = recordRequests(page);
        calls = await stubRpc(page, { 'core.getState': state, 'core.audioDevices': [], ...answers });
        socket = await stubSocket(page);
        if (options.route) await options.route(page, context);
      },
    });
    await untilPage(opened.page, () => document.title.startsWith('Fernwick — Line'));
    return { ...opened, calls, socket, requests };
  }

  const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));

  test('the chooser and the panel carry the security headers, the music page none; all three are the files', async () => {
    const headers = ['content-security-policy', 'x-frame-options', 'x-content-type-options', 'referrer-policy'];
    for (const [route, file, secure] of [['/launcher', 'launcher.html', true], ['/admin', 'admin.html', true], ['/_music.html', '_music.html', false]]) {
      const answer = await httpRequest(port2, { path: route });
      assert.equal(answer.status, 200, route);
      assert.ok(answer.body.equals(pageFile(file)), route);
      assert.equal(answer.headers['content-type'], 'text/html; charset=utf-8');
      if (secure) {
        assert.match(answer.headers['content-security-policy'], new RegExp(`connect-src 'self' ws://127.0.0.1:${port2} ws://localhost:${port2};`));
        assert.equal(answer.headers['x-frame-options'], 'DENY');
      } else {
        for (const name of headers) assert.equal(answer.headers[name], undefined, `${route} ${name}`);
      }
    }
  });

  // A browser offers to translate a page that is not in its user's language, in a bar over
  // the top of it; on the viewer page that bar covers the game.
  test('the pages opened in a browser are marked as not to be translated and keep their language', async (t) => {
    for (const target of ['/launcher', '/admin', '/_music.html', '/tts-cache/viewer.html']) {
      const { page } = await suite.open(t, target);
      const marks = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        translate: document.documentElement.getAttribute('translate'),
        meta: [...document.head.querySelectorAll('meta[name="google"]')].map((meta) => meta.content),
      }));
      assert.deepEqual(marks, { lang: 'vi', translate: 'no', meta: ['notranslate'] }, target);
    }
  });

  test('the output list drops cables and built-in cards and keeps a stored device that is gone', async (t) => {
    const w = world({ core: { tiktokUser: 'kenh', output: 'dev:Tai nghe cũ', lastGame: '', openPreview: false } });
    const devices = ['Realtek HD Audio', 'CABLE Input (VB-Audio)', 'Loa USB "phòng khách"'];
    const { page } = await chooser(t, '/launcher', w, { answers: { 'core.audioDevices': devices } });
    await untilPage(page, () => document.querySelectorAll('#output option').length === 5);
    assert.deepEqual(await texts(page, '#output option'), [
      '🔊 Loa máy', '🎚️ VB-Cable (vào live)', '📺 Tiếng đi thẳng vào OBS (không cần cáp)',
      '🎛️ Loa USB "phòng khách"', '⚠ Tai nghe cũ (không thấy trên máy)',
    ]);
    assert.equal(await page.$eval('#output', (select) => select.value), 'dev:Tai nghe cũ');
    assert.equal(await page.$eval('#preview', (box) => box.checked), false);
    assert.equal(await page.inputValue('#channel'), 'kenh');
  });

  test('the title names the line; removing line 2 needs a second press within 3 s, then opens line 1', async (t) => {
    const first = await chooser(t, '/launcher', world(), { clock: true });
    assert.equal(await first.page.title(), 'Fernwick — Line 1');
    assert.equal(await first.page.isHidden('#removeRow'), true);

    const removed = [];
    const { page, calls } = await chooser(t, `http://127.0.0.1:${port2}/launcher`, world(), {
      clock: true,
      answers: { 'lines.remove': (params) => { removed.push(params); return [summary(1, port1)]; } },
    });
    assert.equal(await page.title(), 'Fernwick — Line 2');
    const button = page.locator('#remove');
    assert.equal(await button.textContent(), 'Xoá Line 2');
    await button.click();
    assert.equal(await button.textContent(), 'Bấm lần nữa để xoá');
    await page.clock.runFor(3000);
    assert.equal(await button.textContent(), 'Xoá Line 2');
    assert.equal(calls.filter((call) => call.method === 'lines.remove').length, 0);

    await button.click();
    await page.clock.runFor(2900);
    await button.click();
    await page.waitForURL(`http://127.0.0.1:${port1}/launcher#l1`);
    assert.deepEqual(removed, [{ id: 2 }]);
  });

  test('two lines playing into one output get the clash hint on both pages; the OBS source never clashes', async (t) => {
    const game = { id: 'quiz', icon: '❓', name: 'Đố vui' };
    const lines = [
      summary(1, port1, { game, output: 'dev:Loa USB', outKey: 'loa usb' }),
      summary(2, port2, { game, output: 'dev:Loa USB ', outKey: 'loa usb' }),
      summary(3, port2 + 1, { output: 'dev:Loa USB', outKey: 'loa usb' }),
    ];
    const clash = (others) => `⚠ ${others} cũng đang phát vào đầu ra này: tiếng các line sẽ trộn vào nhau. Mỗi line đang live nên dùng 1 đầu ra riêng.`;
    for (const [target, others] of [['/launcher', 'Line 2'], [`http://127.0.0.1:${port2}/launcher`, 'Line 1']]) {
      const w = world({ game, lines, core: { tiktokUser: '', output: 'dev:Loa USB', lastGame: '', openPreview: true } });
      const outputs = [];
      const { page } = await chooser(t, target, w, {
        answers: {
          // The page polls the list every 3 s; the real core's lines play nothing.
          'lines.list': lines,
          'core.setOutput': ({ output }) => { outputs.push(output); w.core = { ...w.core, output }; return { ok: true, links: [] }; },
        },
      });
      assert.equal(await page.textContent('#hint'), clash(others), target);
      assert.equal(await page.$eval('#hint', (hint) => hint.classList.contains('warn')), true);
      await page.selectOption('#output', 'source');
      await waitFor(() => outputs.length === 1, { what: 'the output call' });
      await untilPage(page, () => document.querySelector('#hint').textContent.startsWith('Cửa sổ xem trước im lặng.'));
      assert.equal(await page.textContent('#hint'),
        'Cửa sổ xem trước im lặng. Dùng link OBS bên dưới và tick "Control audio via OBS" trong nguồn Browser: tiếng line này chỉ vào đúng OBS đó.');
      await page.selectOption('#output', 'cable');
      await waitFor(() => outputs.length === 2, { what: 'the output call' });
      await untilPage(page, () => document.querySelector('#hint').textContent === '');
      assert.deepEqual(outputs, ['source', 'cable']);
    }
  });

  test('start and stop a game: the running box, the live status, and failed steps shown as failures', async (t) => {
    const w = world({ core: { tiktokUser: '', output: 'speaker', lastGame: 'race', openPreview: true } });
    const started = [];
    let stopFails = false;
    let preview = { ok: true };
    const { page, calls, socket } = await chooser(t, '/launcher', w, {
      answers: {
        'core.start': (params) => {
          started.push(params);
          if (params.game === 'race') throw new Error('Game lỗi: thiếu rules.js');
          w.game = { id: quiz.id, icon: quiz.icon, name: quiz.name };
          w.tiktok = { ...w.tiktok, username: params.tiktokUser };
          return { ok: true };
        },
        'core.stopGame': () => {
          if (stopFails) throw new Error('Không dừng được game');
          w.game = null;
          return { ok: true };
        },
        'core.openPreview': () => preview,
        'core.updateSettings': (params) => {
          if (params.ttsEnabled === true) throw new Error('Không lưu được');
          return {};
        },
      },
    });
    assert.deepEqual(await texts(page, '.game.sel b'), ['Đua xe']);
    assert.equal(await page.isHidden('#running'), true);

    await page.click('#start');
    await untilPage(page, () => document.querySelector('#msg').textContent === 'Game lỗi: thiếu rules.js');
    assert.equal(await page.$eval('#msg', (msg) => msg.classList.contains('bad')), true);
    assert.equal(await page.isEnabled('#start'), true);

    await page.fill('#channel', 'kenh_test');
    await page.click('.game[data-id="quiz"]');
    await page.click('#start');
    await untilPage(page, () => !document.querySelector('#running').hidden);
    assert.deepEqual(started.at(-1), { game: 'quiz', tiktokUser: 'kenh_test', output: 'speaker', openPreview: true });
    assert.equal(await page.textContent('#msg'), 'Đã chạy. Thêm link bên dưới vào LIVE Studio / OBS.');
    assert.deepEqual(await texts(page, '.tile b'), ['❓ Đố vui', 'Chưa kết nối', '0', 'Sẵn sàng']);
    assert.deepEqual(await texts(page, '.game .badge'), ['● Đang chạy']);
    assert.equal(await page.textContent('#pillText'), 'Chờ live @kenh_test');

    await socket.notify('live.state', { game: w.game, tiktok: { connected: true, username: 'kenh_test', viewerCount: 7 }, settings: { ttsEnabled: true }, tts: { ready: true } });
    await untilPage(page, () => document.querySelector('#pillText').textContent === 'LIVE @kenh_test');
    assert.equal(await page.$eval('#pill', (pill) => pill.classList.contains('live')), true);
    await socket.notify('live.viewerCount', { viewerCount: 42 });
    await socket.notify(null, 'not json');
    await untilPage(page, () => document.querySelector('#tViewers').textContent === '42');
    assert.equal(await page.textContent('#tTiktok'), 'Đã kết nối');

    preview = { ok: false, error: 'Không tìm thấy Chrome hay Edge' };
    await page.click('#reopen');
    await untilPage(page, () => document.querySelector('#msg').textContent === 'Không tìm thấy Chrome hay Edge');

    await page.click('#tts');
    assert.equal(await page.textContent('#ttsText'), 'Giọng đọc: tắt');
    await page.click('#tts');
    await untilPage(page, () => document.querySelector('#msg').textContent === 'Không lưu được');
    assert.equal(await page.textContent('#ttsText'), 'Giọng đọc: tắt');
    assert.deepEqual(calls.filter((call) => call.method === 'core.updateSettings').map((call) => call.params), [{ ttsEnabled: false }, { ttsEnabled: true }]);

    stopFails = true;
    await page.click('#stop');
    await untilPage(page, () => document.querySelector('#msg').textContent === 'Không dừng được game');
    assert.equal(await page.isVisible('#running'), true);
    stopFails = false;
    await page.click('#stop');
    await untilPage(page, () => document.querySelector('#msg').textContent === 'Đã dừng game.');
    assert.equal(await page.isHidden('#running'), true);
  });

  test('without games the grid says so and Start asks for a game', async (t) => {
    const { page, calls } = await chooser(t, '/launcher', world({ games: [] }));
    assert.equal(await page.textContent('#games'), 'Chưa có game nào trong thư mục games.');
    await page.click('#start');
    assert.equal(await page.textContent('#msg'), 'Chọn 1 game trước.');
    assert.equal(calls.some((call) => call.method === 'core.start'), false);
  });

  test('each link copies its address, also where the clipboard interface is missing', async (t) => {
    const url = 'http://fw.example:3001/game.html?obs=1&v=12150930&sound=1';
    const w = world({ game: { id: 'quiz', icon: '❓', name: 'Đố vui' }, links: [{ kind: 'studio', label: '🎥 TikTok LIVE Studio (nguồn Link)', url }] });
    const withClipboard = await chooser(t, '/launcher', w, { route: (page, context) => context.grantPermissions(['clipboard-read', 'clipboard-write']) });
    await withClipboard.page.click('.link button');
    await untilPage(withClipboard.page, () => document.querySelector('.link button').textContent === 'Đã copy');
    assert.equal(await withClipboard.page.evaluate(() => navigator.clipboard.readText()), url);
    assert.deepEqual(await texts(withClipboard.page, '.link b'), ['🎥 TikTok LIVE Studio (nguồn Link)']);

    const without = await chooser(t, '/launcher', w, {
      initScript: () => {
        Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
        document.addEventListener('copy', () => {
          const field = document.activeElement;
          window.copied = field.value.slice(field.selectionStart, field.selectionEnd);
        });
      },
    });
    await without.page.click('.link button');
    await untilPage(without.page, () => document.querySelector('.link button').textContent === 'Đã copy');
    assert.equal(await without.page.evaluate(() => window.copied), url);
    await untilPage(without.page, () => document.querySelector('.link button').textContent === 'Copy');
  });

  test('#l2 on line 1 loads line 1, then opens line 2 on its own port; a tab goes back', async (t) => {
    const { page, calls, socket } = await chooser(t, '/launcher#l2', world());
    await page.waitForURL(`http://127.0.0.1:${port2}/launcher#l2`);
    await untilPage(page, () => document.title === 'Fernwick — Line 2');
    const states = calls.filter((call) => call.method === 'core.getState').map((call) => call.port);
    assert.deepEqual(states.slice(0, 2), [port1, port2]);
    await waitFor(() => socket.sockets.some((ws) => ws.url().startsWith(`ws://127.0.0.1:${port2}/`)), { what: 'socket on line 2' });
    assert.equal(await page.$eval('.tab.current', (tab) => tab.dataset.id), '2');
    await page.click('.tab[data-id="1"]');
    await page.waitForURL(`http://127.0.0.1:${port1}/launcher#l1`);
    await untilPage(page, () => document.title === 'Fernwick — Line 1');
  });

  test('adding a line opens the new line; removing it comes back to line 1', async (t) => {
    const { page } = await chooser(t, '/launcher', world());
    await page.click('#addLine');
    await untilPage(page, () => document.title === 'Fernwick — Line 3');
    const port3 = Number(new URL(page.url()).port);
    assert.equal(page.url(), `http://127.0.0.1:${port3}/launcher#l3`);
    assert.deepEqual(await texts(page, '.tab[data-id] .name'), ['Line 1', 'Line 2', 'Line 3']);
    await page.click('#remove');
    await page.click('#remove');
    await page.waitForURL(`http://127.0.0.1:${port1}/launcher#l1`);
    await untilPage(page, () => document.title === 'Fernwick — Line 1');
    const lines = (await suite.core.rpc('lines.list')).body.result.map((line) => line.id);
    assert.deepEqual(lines, [1, 2]);
  });

  test('at phone and desktop width nothing scrolls sideways or is cut off, and nothing is fetched from elsewhere', async (t) => {
    const long = 'kenh_rat_dai_cua_mot_nguoi_stream_rat_noi_tieng_tren_tiktok';
    const game = { id: 'quiz', icon: '❓', name: 'Đố vui với một cái tên rất dài để thử xuống dòng' };
    const lines = [1, 2, 3, 4, 5, 6].map((id) => summary(id, id === 1 ? port1 : id === 2 ? port2 : port2 + id,
      { game: id % 2 ? game : null, channel: long, connected: id === 1, viewers: 1234 }));
    const w = world({
      game,
      lines,
      core: { tiktokUser: long, output: 'dev:Loa Bluetooth có một cái tên rất rất dài không hề ngắn chút nào', lastGame: 'quiz', openPreview: true },
      games: Array.from({ length: 7 }, (_, i) => ({ id: `g${i}`, icon: '🎲', name: `Trò chơi số ${i} với tên dài`, description: 'Mô tả '.repeat(20) })),
      tiktok: { connected: false, connecting: false, username: long, viewerCount: 0, lastError: 'x'.repeat(200) },
      links: Array.from({ length: 4 }, (_, i) => ({ label: `📱 Điện thoại cùng Wi-Fi ${i}`, url: `http://192.168.1.${i}:3001/game.html?obs=1&v=12150930&max=40&sound=1&k=${'a'.repeat(24)}` })),
    });
    for (const viewport of [phone, desktop]) {
      const { page, requests } = await chooser(t, '/launcher', w, { viewport });
      assert.deepEqual(await layoutProblems(page), [], `${viewport.width} px`);
      // "+ Thêm line" among them: a plus that only a few fonts have showed as an empty box.
      assert.deepEqual(await undrawnCharacters(page), [], `${viewport.width} px`);
      await keepScreenshot(page, `chooser-${viewport.width}`);
      const own = new URL(page.url()).origin;
      assert.deepEqual(requests.filter((url) => !url.startsWith(own) && !url.startsWith(own.replace('http', 'ws'))), []);
    }
  });

  test('against the real core: the installed game is listed and starts from its card', async (t) => {
    const core = await useCore(t, { root: smokeRoot() });
    const { page, logs } = await suite.open(t, core.url('/launcher'));
    await untilPage(page, () => [...document.querySelectorAll('.game b')].map((node) => node.textContent).join() === 'Thử nhanh',
      null, { what: 'the real game list' });
    await page.click('.game');
    await page.click('#start');
    await untilPage(page, () => document.querySelector('#msg').textContent === 'Đã chạy. Thêm link bên dưới vào LIVE Studio / OBS.'
      && !document.querySelector('#running').hidden, null, { what: 'the started game' });
    assert.equal(await page.textContent('#tGame'), '🎯 Thử nhanh');
    assert.equal((await rpcOk(core, 'core.getState')).game.id, 'thu');
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  });
});
