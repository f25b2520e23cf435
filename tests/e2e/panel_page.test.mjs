// The control panel in a real browser, served by a real core; the line methods it calls
// are answered by the test.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { makeRoot, rpcOk, useCore, waitFor } from './harness.mjs';
import { keepScreenshot, startBrowserSuite, untilPage } from './browser.mjs';
import { desktop, layoutProblems, phone, stubRpc, stubSocket, undrawnCharacters } from './page_stubs.mjs';

// A root with the small game that the pages' tests against the real core use.
function smokeRoot(game = 'thu') {
  const root = makeRoot();
  fs.cpSync(path.resolve(import.meta.dirname, `../fixtures/games/${game}`), path.join(root, 'games', game), { recursive: true });
  return root;
}

const markup = '<img src=x onerror="window.pwned=1">';

describe('control panel page', () => {
  let suite;
  before(async () => { suite = await startBrowserSuite(); });
  after(() => suite.close());

  function world(overrides = {}) {
    return {
      line: { id: 1, port: suite.core.port },
      game: { id: 'quiz', icon: '❓', name: 'Đố vui' },
      tiktok: { connected: false, connecting: false, username: '', viewerCount: 0, lastError: '' },
      realViewers: 0,
      ttsStrict: false,
      tts: { ready: true, status: 'ready', queued: 2 },
      settings: { ttsEnabled: true, autoSim: false },
      board: [],
      recentEvents: [],
      core: { tiktokUser: 'kenh', commentLimitSec: 4, commentLimitGifterSec: 10 },
      links: [{ kind: 'obs', label: '📺 OBS (Browser 1080x1920)', url: 'http://localhost:3001/game.html?obs=1&v=1&sound=1' }],
      adminButtons: [],
      debug: { hasEulerKey: false },
      ...overrides,
    };
  }

  // answers: the test's own method answers besides core.getState (which answers `w`).
  async function panel(t, w, { answers = {}, ...options } = {}) {
    let calls;
    let socket;
    const opened = await suite.open(t, '/admin', {
      ...options,
      route: async (page, context) => {
        calls = await stubRpc(page, { 'core.getState': () => structuredClone(w), ...answers });
        socket = await stubSocket(page);
        if (options.route) await options.route(page, context);
      },
    });
    await untilPage(opened.page, () => document.title.startsWith('Fernwick — Bảng điều khiển Line'));
    return { ...opened, calls, socket };
  }

  const toast = (page, wanted) => untilPage(page, (text) => document.querySelector('#toast').textContent === text, wanted, { what: `toast ${wanted}` });
  const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
  const paramsOf = (calls, method) => calls.filter((call) => call.method === method).map((call) => call.params);

  test('viewer names, comments and game texts show as text and run nothing', async (t) => {
    const at = Date.UTC(2026, 11, 15, 13, 5, 9);
    const w = world({
      game: { id: 'x', icon: '<b>', name: markup },
      recentEvents: [{ type: 'chat', user: markup, text: '<script>window.pwned=2</script>', timestamp: at }],
      board: [{ name: `<svg onload="window.pwned=3">'"&`, score: 5 }],
      adminButtons: [{ label: `<img src=y onerror="window.pwned=4">`, comment: 'hi' }],
      links: [{ label: '<i>link</i>', url: `" onmouseover="window.pwned=5` }],
      tiktok: { connected: false, username: markup, viewerCount: 0, lastError: markup },
    });
    const { page, socket } = await panel(t, w);
    await socket.notify('live.event', { event: { type: 'chat' }, state: { ...w, recentEvents: [{ type: 'chat', user: `${markup}2`, text: '<b>x</b>', timestamp: at }] } });
    await untilPage(page, () => document.querySelector('#recent').textContent.includes('onerror="window.pwned=1">2'));
    assert.deepEqual(await page.evaluate(() => [window.pwned, document.querySelectorAll('img, svg, i, main b b').length]), [undefined, 0]);
    assert.equal(await page.textContent('#gameTag'), `<b> ${markup}`);
    assert.equal(await page.textContent('#board .name'), `<svg onload="window.pwned=3">'"&`);
    assert.equal(await page.textContent('#liveError'), `Lỗi: ${markup}`);
    assert.deepEqual(await texts(page, '#gameButtons button'), ['<img src=y onerror="window.pwned=4">']);
    assert.deepEqual(await texts(page, '#links code'), ['" onmouseover="window.pwned=5']);
    await page.hover('#links code');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  test('the recent events with their time, and the top 10 of the coin board', async (t) => {
    const at = Date.UTC(2026, 11, 15, 13, 5, 9, 250);
    // The core's RFC 3339 text first; a game's own data may give milliseconds or anything else.
    const stamps = [
      [new Date(at).toISOString(), at],
      ['2026-12-15T20:05:09.250+07:00', at],
      [at + 61000, at + 61000],
      ['hôm qua', null],
      [null, null],
      [{ at }, null],
    ];
    const board = Array.from({ length: 12 }, (_, i) => ({ name: `Người ${i + 1}`, score: 1200 - i * 100 }));
    const recentEvents = stamps.map(([timestamp], i) => ({ type: i ? 'like' : 'gift', user: i ? `Người ${i}` : 'Bé Na', text: i ? '' : 'tặng Rose x2', timestamp }));
    const w = world({ board, recentEvents });
    const { page, socket } = await panel(t, w);
    assert.equal(await page.locator('#board li').count(), 10);
    assert.deepEqual(await texts(page, '#board li:first-child span'), ['1.', 'Người 1', '1200 xu']);
    assert.deepEqual(await texts(page, '#board li:last-child span'), ['10.', 'Người 10', '300 xu']);
    const times = await page.evaluate((all) => all.map((ms) => (ms === null ? '' : new Date(ms).toLocaleTimeString('vi-VN'))), stamps.map(([, ms]) => ms));
    assert.match(times[0], /^\d{2}:\d{2}:\d{2}$/);
    assert.deepEqual(await texts(page, '#recent .time'), times);
    assert.deepEqual(await texts(page, '#recent li:first-child > *'), [times[0], 'gift', 'Bé Na', 'tặng Rose x2']);
    const shot = await keepScreenshot(page, 'panel-recent-events', { fullPage: true });
    assert.ok(fs.statSync(shot).size > 1000);
    assert.equal(await page.textContent('#ttsStatus'), '(sẵn sàng · đang chờ 2)');

    await socket.notify('live.state', { ...w, board: [], recentEvents: [], tts: { ready: false }, tiktok: { connected: true, username: 'kenh', viewerCount: 30 }, realViewers: 4, ttsStrict: true });
    await untilPage(page, () => document.querySelector('#board').textContent === 'Chưa có quà.');
    assert.equal(await page.textContent('#recent'), 'Chưa có.');
    assert.equal(await page.textContent('#connTag'), 'LIVE @kenh');
    assert.equal(await page.textContent('#info'), 'Người xem: 30 · người thật đang tương tác: 4 · live đông: chỉ đọc quà');
    assert.equal(await page.textContent('#ttsStatus'), '(đang tải…)');
    assert.equal(await page.textContent('#liveError'), '');
  });

  test('the game test buttons and the test cards send their calls with the tester name', async (t) => {
    const w = world({
      adminButtons: [
        { label: 'Quà to', gold: true, gift: { giftName: 'Lion', coins: 500, count: 2 } },
        { label: 'Quà của người khác', gift: { user: 'Ông Ba', giftName: 'Rose' } },
        { label: 'Bình luận', comment: 'đội đỏ' },
        { label: 'Tim', like: 20 },
        { label: 'Lệnh', rpc: 'game.boss', params: { hp: 3 } },
        { label: 'Trang', url: '/shared/live.js' },
        { label: 'Lạ', url: 'javascript:window.pwned=1' },
        { label: 'Hai hành động', gift: { giftName: 'Donut' }, comment: 'không gửi' },
      ],
    });
    let taken = true;
    let speech = { ok: true, url: '/tts-cache/a.mp3' };
    const { page, calls, context } = await panel(t, w, {
      answers: {
        'core.gift': { ok: true },
        'core.comment': () => (taken ? { ok: true } : { ok: false, note: 'chat thường' }),
        'core.like': (params) => { if (params.count === 5) throw new Error('Line đã tắt'); return { ok: true }; },
        'game.boss': { ok: true },
        'core.speak': () => speech,
      },
    });
    assert.deepEqual(await page.$$eval('#gameButtons button', (nodes) => nodes.map((node) => node.className)), ['gold', '', '', '', '', '', '', '']);
    await page.fill('#tester', 'Bé Na');
    const press = (label) => page.click(`#gameButtons button:text-is("${label}")`);

    await press('Quà to');
    await toast(page, '✓ Đã gửi');
    await press('Quà của người khác');
    await press('Hai hành động');
    await press('Bình luận');
    await toast(page, '✓ Có hành động');
    await press('Tim');
    await press('Lệnh');
    const popup = context.waitForEvent('page');
    await press('Trang');
    const opened = await popup;
    await opened.waitForLoadState();
    assert.equal(opened.url(), `http://127.0.0.1:${suite.core.port}/shared/live.js`);
    assert.equal(await opened.evaluate(() => window.opener), null);
    await press('Lạ');
    await toast(page, '⚠ Địa chỉ không mở được');
    assert.equal(context.pages().length, 2);
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    await page.fill('#giftName', 'Donut');
    await page.fill('#coins', '3');
    await page.fill('#count', '4');
    await page.click('#gift');
    taken = false;
    await page.fill('#comment', 'chào');
    await page.click('#sendComment');
    await toast(page, 'Chat thường: chỉ hiện bong bóng');
    await page.click('#like');
    await toast(page, '⚠ Line đã tắt');
    speech = { ok: false, error: 'Empty text' };
    await page.click('#speak');
    await toast(page, '⚠ Empty text');
    speech = { ok: true, url: '/tts-cache/a.mp3' };
    await page.click('#speak');
    await toast(page, 'Đang đọc…');

    assert.deepEqual(paramsOf(calls, 'core.gift'), [
      { user: 'Bé Na', giftName: 'Lion', coins: 500, count: 2 },
      { user: 'Ông Ba', giftName: 'Rose' },
      { user: 'Bé Na', giftName: 'Donut' },
      { user: 'Bé Na', giftName: 'Donut', coins: 3, count: 4 },
    ]);
    assert.deepEqual(paramsOf(calls, 'core.comment'), [{ user: 'Bé Na', comment: 'đội đỏ' }, { user: 'Bé Na', comment: 'chào' }]);
    assert.deepEqual(paramsOf(calls, 'core.like'), [{ user: 'Bé Na', count: 20 }, { user: 'Bé Na', count: 5 }]);
    assert.deepEqual(paramsOf(calls, 'game.boss'), [{ user: 'Bé Na', hp: 3 }]);
    assert.deepEqual(paramsOf(calls, 'core.speak'), [{ text: 'Xin chào cả nhà, chúc mọi người một buổi live vui vẻ.' }, { text: 'Xin chào cả nhà, chúc mọi người một buổi live vui vẻ.' }]);
  });

  test('a game without test buttons says so', async (t) => {
    const { page } = await panel(t, world());
    assert.equal(await page.textContent('#gameButtons'), 'Game này chưa khai báo nút thử (adminButtons trong rules.js).');
  });

  test('the resets need a second press within 3 s', async (t) => {
    const { page, calls } = await panel(t, world(), { clock: true, answers: { 'core.resetBoard': { ok: true }, 'core.resetGame': { ok: true } } });
    for (const [id, method, label] of [['#resetBoard', 'core.resetBoard', 'Xoá bảng xu'], ['#resetGame', 'core.resetGame', 'Đặt lại dữ liệu game']]) {
      await page.click(id);
      assert.equal(await page.textContent(id), 'Bấm lần nữa để chắc chắn');
      await page.clock.runFor(3000);
      assert.equal(await page.textContent(id), label);
      assert.equal(paramsOf(calls, method).length, 0);
      await page.click(id);
      await page.clock.runFor(2500);
      await page.click(id);
      assert.equal(await page.textContent(id), label);
      await waitFor(() => paramsOf(calls, method).length > 0, { what: method });
      await toast(page, 'Đã xoá');
      assert.deepEqual(paramsOf(calls, method), [{}]);
    }
  });

  test('the Euler key is never echoed; its status changes only with a new state; the limits keep what was typed', async (t) => {
    const w = world();
    const key = 'KEY_abcdefghijklmnop.123';
    let autoSimFails = true;
    const { page, calls, socket, logs } = await panel(t, w, {
      answers: {
        'core.setEulerKey': { ok: true },
        'core.updateSettings': {},
        'live.connect': {},
        'core.setAutoSim': () => { if (autoSimFails) throw new Error('Không lưu được'); return {}; },
      },
    });
    assert.equal(await page.getAttribute('#key', 'autocomplete'), 'off');
    const status = '⚠️ chưa có khóa (dễ bị giới hạn kết nối)';
    assert.equal(await page.textContent('#keyStatus'), status);
    await page.fill('#key', key);
    await page.click('#saveKey');
    await toast(page, 'Đã lưu khóa. Bấm Kết nối lại.');
    assert.deepEqual(paramsOf(calls, 'core.setEulerKey'), [{ key }]);
    assert.equal(await page.inputValue('#key'), '');
    assert.equal(await page.textContent('#keyStatus'), status);
    assert.equal(logs.some((line) => line.includes(key)), false);

    assert.equal(await page.inputValue('#channel'), 'kenh');
    await page.click('#connect');
    await toast(page, 'Đang kết nối…');
    assert.deepEqual(paramsOf(calls, 'live.connect'), [{ username: 'kenh' }]);

    assert.deepEqual([await page.inputValue('#limit'), await page.inputValue('#limitGifter')], ['4', '10']);
    await page.fill('#limit', '7');
    await socket.notify('live.state', { ...w, core: { commentLimitSec: 1 } });
    w.debug = { hasEulerKey: true };
    w.core = { ...w.core, commentLimitSec: 9 };
    await untilPage(page, () => document.querySelector('#connTag').textContent === 'Chưa kết nối');
    assert.equal(await page.inputValue('#limit'), '7');
    await page.click('#saveLimits');
    await toast(page, 'Đã lưu giới hạn');
    assert.deepEqual(paramsOf(calls, 'core.updateSettings'), [{ commentLimitSec: 7, commentLimitGifterSec: 10 }]);

    await page.click('#autoSim');
    await toast(page, '⚠ Không lưu được');
    assert.equal(await page.isChecked('#autoSim'), false);
    autoSimFails = false;
    await page.click('#autoSim');
    await toast(page, 'Bật giả lập');
    assert.equal(await page.isChecked('#autoSim'), true);

    await socket.notify('live.reload', { game: 'quiz' });
    await untilPage(page, () => document.querySelector('#keyStatus').textContent === '✅ đã có khóa');
    assert.equal(await page.inputValue('#limit'), '9');
  });

  test('at phone and desktop width nothing scrolls sideways or is cut off', async (t) => {
    const long = 'nguoi_xem_co_cai_ten_rat_dai_khong_co_dau_cach_nao_het_ca';
    const w = world({
      game: { id: 'q', icon: '❓', name: 'Một trò chơi có tên rất dài để xem chữ có xuống dòng hay không' },
      tiktok: { connected: true, username: long, viewerCount: 123456 },
      board: Array.from({ length: 12 }, (_, i) => ({ name: `${long}${i}`, score: 99999 })),
      recentEvents: Array.from({ length: 15 }, (_, i) => ({ type: 'chat', user: long, text: 'bình luận '.repeat(12) + i, timestamp: Date.now() })),
      adminButtons: Array.from({ length: 9 }, (_, i) => ({ label: `Nút thử số ${i} có chữ dài`, gold: i % 2 === 0, comment: 'x' })),
      links: Array.from({ length: 4 }, (_, i) => ({ label: '📱 Điện thoại cùng Wi-Fi', url: `http://192.168.1.${i}:3001/game.html?obs=1&v=12150930&max=40&sound=1&k=${'a'.repeat(24)}` })),
    });
    for (const viewport of [phone, desktop]) {
      const { page } = await panel(t, w, { viewport });
      assert.deepEqual(await layoutProblems(page), [], `${viewport.width} px`);
      assert.deepEqual(await undrawnCharacters(page), [], `${viewport.width} px`);
    }
  });

  test('against the real core: the running game, a test comment it takes, and the saved limits', async (t) => {
    const core = await useCore(t, { root: smokeRoot() });
    await rpcOk(core, 'core.start', { game: 'thu' });
    const { page, logs } = await suite.open(t, core.url('/admin'));
    await untilPage(page, () => document.querySelector('#gameTag').textContent === '🎯 Thử nhanh', null, { what: 'the real game' });
    const toast = (wanted) => untilPage(page, (text) => document.querySelector('#toast').textContent === text, wanted, { what: wanted });
    await page.fill('#comment', 'thu nao');
    await page.click('#sendComment');
    await toast('✓ Có hành động');
    await page.fill('#comment', 'xin chào');
    await page.click('#sendComment');
    await toast('Chat thường: chỉ hiện bong bóng');
    await page.fill('#limit', '45');
    await page.fill('#limitGifter', '15');
    await page.click('#saveLimits');
    await toast('Đã lưu giới hạn');
    const { settings } = await rpcOk(core, 'core.getState');
    assert.deepEqual([settings.commentLimitSec, settings.commentLimitGifterSec], [45, 15]);
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  });

  test('against the real core: a game event shows with the time the core stamped on it', async (t) => {
    const core = await useCore(t, { root: smokeRoot('emitter') });
    await rpcOk(core, 'core.start', { game: 'emitter' });
    const { page, logs } = await suite.open(t, core.url('/admin'));
    await untilPage(page, () => document.querySelector('#gameTag').textContent === '📣 Phát sự kiện', null, { what: 'the real game' });
    await rpcOk(core, 'game.emit', { type: 'gift', data: { user: 'Bé Na', giftName: 'Rose', coins: 5 } });
    const [event] = (await rpcOk(core, 'core.getState')).recentEvents;
    assert.match(event.timestamp, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}/);
    const time = await page.evaluate((stamp) => new Date(stamp).toLocaleTimeString('vi-VN'), event.timestamp);
    assert.match(time, /^\d{2}:\d{2}:\d{2}$/);
    await untilPage(page, (wanted) => document.querySelector('#recent .time')?.textContent === wanted, time, { what: `the event's time ${time}` });
    assert.deepEqual(await texts(page, '#recent li:first-child > *'), [time, 'gift', 'Bé Na', 'Rose']);
    await keepScreenshot(page, 'panel-real-core-event', { fullPage: true });
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  });
});
