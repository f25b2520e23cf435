// The live preview, the quick tests, the Control page and the coin board in
// headless Chromium with a stub bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFrontSuite, coreUp, lineState, summary, callsOf, callCount, tick, setAnswers, release, untilPage } from './front_stub.mjs';
import { keepScreenshot } from './browser.mjs';

let suite;
before(async () => { suite = await startFrontSuite(); });
after(() => suite?.close());

const rpcArgs = async (page, from = 0) => (await callsOf(page, from)).filter(([ch]) => ch === 'rpc').map(([, args]) => args)
  .filter((args) => !['lines.list', 'core.getState', 'core.audioDevices'].includes(args[1]));
const chCount = async (page, channel, from = 0) => (await callsOf(page, from)).filter(([ch]) => ch === channel).length;
const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

const framedWindow = (sz) => ({ electron: { 1: { open: true, framed: true, sz } }, chrome: [], autoOpen: {} });

test('the preview: a new request per size and mode, the picture\'s shape, off, out of sight, and a failed start waits 3 s', async (t) => {
  let shape = [1080, 1920];
  const answers = coreUp({ extra: { 'game:status': { value: framedWindow('1080x1920') }, 'preview:line': { value: 'http://127.0.0.1:9/pv/1' } } });
  const picture = (route) => route.fulfill({
    status: 200, headers: { 'content-type': 'image/svg+xml' },
    body: `<svg xmlns="http://www.w3.org/2000/svg" width="${shape[0]}" height="${shape[1]}"/>`,
  });
  const { page, errors } = await suite.open(t, { answers, routes: [['http://127.0.0.1:9/pv/**', picture]] });
  const source = () => page.evaluate(() => document.getElementById('pvVideo').getAttribute('src'));
  const message = () => page.evaluate(() => { const m = document.getElementById('pvMsg'); return m.hidden ? null : m.textContent; });
  const query = async () => Object.fromEntries(new URL(await source()).searchParams);

  const first = await query();
  assert.equal(first.gpu, 'auto');
  assert.equal(await message(), null);
  assert.deepEqual((await callsOf(page)).filter(([ch]) => ch === 'preview:line').map(([, args]) => args), [[1]]);
  await tick(page);
  assert.equal((await query()).t, first.t, 'an unchanged window keeps its stream');

  // The live window turns wide: the stream starts again and the box follows the picture.
  shape = [1920, 1080];
  await setAnswers(page, { 'game:status': { value: framedWindow('1920x1080') } });
  await tick(page);
  const wide = await query();
  assert.notEqual(wide.t, first.t);
  await untilPage(page, () => document.getElementById('pvBox').classList.contains('land'), null, { what: 'the wide box' });
  shape = [1000, 950];
  await page.selectOption('#pvGpu', 'off');
  assert.equal((await query()).gpu, 'off');
  assert.equal(await page.evaluate(() => localStorage.getItem('pvGpu')), 'off');
  await untilPage(page, () => !document.getElementById('pvBox').classList.contains('land'), null, { what: 'the upright box' });

  await page.click('#pvLive .sw');
  assert.deepEqual([await source(), await message(), await page.evaluate(() => localStorage.getItem('pvOn'))], [null, 'Đã tắt xem trước', '0']);
  await page.click('#pvLive .sw');
  assert.ok(await source());
  await page.click('#nav a[data-p="ctl"]');
  assert.deepEqual([await source(), await message()], [null, null], 'another page ends the request');

  // No live window yet, then an address that cannot be had.
  await setAnswers(page, { 'game:status': { value: { electron: { 1: { open: true, framed: false, sz: '' } }, chrome: [], autoOpen: {} } } });
  await page.click('#nav a[data-p="live"]');
  await tick(page);
  assert.deepEqual([await source(), await message()], [null, 'Chưa mở cửa sổ live']);
  await setAnswers(page, { 'game:status': { value: framedWindow('1080x1920') }, 'preview:line': { value: null } });
  const from = await callCount(page);
  await tick(page);
  assert.equal(await message(), 'Không lấy được hình, đang thử lại…');
  await tick(page);
  await tick(page);
  assert.equal(await chCount(page, 'preview:line', from), 1, 'no new request within 3 s');
  await tick(page);
  assert.equal(await chCount(page, 'preview:line', from), 2);
  assert.deepEqual(errors, []);
});

test('a broken stream is dropped with its text, and a stored choice starts the preview off', async (t) => {
  const answers = coreUp({ extra: { 'game:status': { value: framedWindow('1080x1920') }, 'preview:line': { value: 'http://127.0.0.1:9/pv/1' } } });
  const { page } = await suite.open(t, { answers });
  await untilPage(page, () => document.getElementById('pvMsg').textContent === 'Mất hình, đang thử lại…', null, { what: 'the broken stream' });
  assert.equal(await page.evaluate(() => document.getElementById('pvVideo').getAttribute('src')), null);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('pvVideo')).display), 'none', 'a broken picture is not drawn');

  const off = await suite.open(t, { answers, storage: { pvOn: '0', pvGpu: 'on' } });
  assert.deepEqual(await off.page.evaluate(() => [document.getElementById('pvOn').checked, document.getElementById('pvGpu').value,
    document.getElementById('pvMsg').textContent]), [false, 'on', 'Đã tắt xem trước']);
  assert.equal(await chCount(off.page, 'preview:line'), 0);
});

// What the preview box and the top bar show: the message (null when hidden), the picture's
// address and whether it is drawn at all.
const previewShown = (page) => page.evaluate(() => {
  const message = document.getElementById('pvMsg');
  const image = document.getElementById('pvVideo');
  return {
    chip: document.querySelector('#coreChip .txt').textContent,
    stop: document.getElementById('btnStop').hidden ? 'hidden' : 'shown',
    message: message.hidden ? null : message.textContent,
    src: image.getAttribute('src'),
    drawn: getComputedStyle(image).display !== 'none',
  };
});

// The stop comes while a poll waits for the window's status, so the poll that the stop starts
// is dropped; that waiting poll then brings the status the window had before it closed.
test('a stopped game shows the empty preview and the stopped bar at once, and no stale status brings the picture back', async (t) => {
  const game = { id: 'dua-xe', name: 'Đua xe' };
  const answers = coreUp({
    lines: [summary(1, { game })], states: { 1: lineState(1, { game }) },
    extra: { 'game:status': { value: framedWindow('1080x1920') }, 'preview:line': { value: 'http://127.0.0.1:9/pv/1' } },
  });
  const picture = (route) => route.fulfill({ status: 200, headers: { 'content-type': 'image/svg+xml' },
    body: '<svg xmlns="http://www.w3.org/2000/svg" width="108" height="192"><rect width="108" height="192" fill="#e0308f"/></svg>' });
  const { page, errors } = await suite.open(t, { answers, routes: [['http://127.0.0.1:9/pv/**', picture]] });
  await untilPage(page, () => document.getElementById('pvVideo').naturalWidth > 0, null, { what: 'the picture' });
  assert.equal((await previewShown(page)).chip, 'Game đang chạy · Đua xe');

  await setAnswers(page, { 'game:status': { hold: true } });
  await page.clock.runFor(1000);
  await untilPage(page, () => window.__stub.held.length === 1, null, { what: 'the poll waiting for the window status' });
  await setAnswers(page, {
    'rpc:core.stopGame': { value: null }, 'game:close': { value: true },
    'rpc:lines.list': { value: [summary(1)] }, 'rpc:core.getState@3001': { value: lineState(1) },
  });
  const from = await callCount(page);
  await page.click('#btnStop');
  await untilPage(page, () => document.getElementById('toast').textContent === 'Đã dừng game.', null, { what: 'the stop' });
  const atToast = await previewShown(page);
  await keepScreenshot(page, 'front-stopped-game');
  assert.deepEqual(atToast, { chip: 'Lõi đang chạy · chưa chạy game', stop: 'hidden', message: 'Chưa mở cửa sổ live', src: null, drawn: false });

  await untilPage(page, () => window.__stub.calls.some((c) => c.ch === 'game:close'), null, { what: 'the window close' });
  assert.equal(await release(page, 'game:status', framedWindow('1080x1920')), 1);
  await untilPage(page, () => !busy, null, { what: 'the waiting poll' });
  await setAnswers(page, { 'game:status': { value: { electron: {}, chrome: [], autoOpen: {} } } });
  await tick(page);
  assert.deepEqual(await previewShown(page), atToast);
  assert.equal((await callsOf(page, from)).filter(([ch]) => ch === 'preview:line').length, 0, 'no stream asked of the closed window');
  assert.deepEqual(errors, []);
});

test('quick tests, the test comment, the game\'s buttons and the resets send what they show', async (t) => {
  const buttons = [
    { label: 'Quà to', gold: true, gift: { user: 'Khách VIP', giftName: 'Lion', coins: 500 }, comment: 'bỏ qua' },
    { label: 'Gõ lệnh', comment: 'join' },
    { label: 'Tim', like: 30 },
    { label: 'Lệnh riêng', rpc: 'game.bonus', params: { amount: 2 } },
    { label: 'Không gì' },
  ];
  const state = lineState(1, { game: { id: 'g', name: 'G' }, adminButtons: buttons });
  const ok = { value: { ok: true } };
  const answers = coreUp({
    states: { 1: state },
    extra: { 'rpc:core.like': ok, 'rpc:core.gift': ok, 'rpc:game.bonus': ok, 'rpc:core.resetBoard': ok, 'rpc:core.resetGame': ok, 'rpc:core.setAutoSim': ok,
      'rpc:core.comment': { values: [{ ok: false, note: 'Bình luận thường, không phải lệnh game' }, { ok: true }] }, 'admin:open': { value: true } },
  });
  const { page, errors } = await suite.open(t, { answers });
  let from = await callCount(page);
  for (const [act, text] of [['like', 'Đã thả tim thử.'], ['gift1', 'Đã gửi quà 1 xu.'], ['gift99', 'Đã gửi quà 99 xu.'], ['gift299', 'Đã gửi quà 299 xu.']]) {
    await page.click(`[data-act="${act}"]`);
    await untilPage(page, (want) => document.getElementById('toast').textContent === want, text, { what: text });
  }
  assert.deepEqual(await rpcArgs(page, from), [
    [3001, 'core.like', { user: 'Khách thử', count: 10 }, null],
    [3001, 'core.gift', { user: 'Khách thử', giftName: 'Rose', coins: 1 }, null],
    [3001, 'core.gift', { user: 'Khách thử', giftName: 'Doughnut', coins: 99 }, null],
    [3001, 'core.gift', { user: 'Khách thử', giftName: 'Corgi', coins: 299 }, null],
  ]);

  from = await callCount(page);
  await page.fill('#cmt', '   ');
  await page.press('#cmt', 'Enter');
  await page.fill('#cmt', '  xin chào ');
  await page.press('#cmt', 'Enter');
  await untilPage(page, () => document.getElementById('cmt').value === '', null, { what: 'the sent comment' });
  assert.equal(await toastText(page), 'Bình luận thường, không phải lệnh game');
  await page.fill('#cmt', 'lần hai');
  await page.click('#btnCmt');
  await untilPage(page, () => document.getElementById('toast').textContent === 'Đã gửi bình luận.', null, { what: 'the second comment' });
  assert.deepEqual((await rpcArgs(page, from)).map((a) => a[2]), [{ user: 'Khách thử', comment: 'xin chào' }, { user: 'Khách thử', comment: 'lần hai' }]);

  await page.click('#nav a[data-p="ctl"]');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#gameBtns button')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : ''))),
    ['Quà to*', 'Gõ lệnh', 'Tim', 'Lệnh riêng', 'Không gì']);
  assert.equal(await page.textContent('#gameBtnsNote'), 'Bấm khi đang live thì hiện thật lên màn live.');
  from = await callCount(page);
  for (let i = 0; i < buttons.length; i += 1) await page.click(`#gameBtns button[data-i="${i}"]`);
  await untilPage(page, (n) => window.__stub.calls.filter((c) => c.ch === 'rpc' && c.args[1] !== 'core.getState' && c.args[1] !== 'lines.list').length >= n,
    4, { what: 'the button calls' });
  assert.deepEqual((await rpcArgs(page, from)).map((a) => [a[1], a[2]]), [
    ['core.gift', { user: 'Khách VIP', giftName: 'Lion', coins: 500 }],
    ['core.comment', { user: 'Khách thử', comment: 'join' }],
    ['core.like', { user: 'Khách thử', count: 30 }],
    ['game.bonus', { user: 'Khách thử', amount: 2 }],
  ]);

  // A refused question sends nothing; an accepted one sends the reset.
  await setAnswers(page, { confirm: { values: [false, true] } });
  from = await callCount(page);
  await page.click('#btnResetGame');
  await page.click('#btnResetGame');
  await untilPage(page, () => document.getElementById('toast').textContent === 'Đã bắt đầu phiên mới.', null, { what: 'the reset' });
  const asked = (await callsOf(page, from)).filter(([ch]) => ch === 'confirm').map(([, args]) => args);
  assert.deepEqual(asked[0], ['Bắt đầu phiên mới?', 'Xoá bảng, người đã tặng và trạng thái game. Không hoàn tác được.', true]);
  assert.deepEqual((await rpcArgs(page, from)).map((a) => [a[1], a[2]]), [['core.resetGame', null]]);
  await page.click('#btnAdmin');
  await untilPage(page, () => window.__stub.calls.some((c) => c.ch === 'admin:open'), null, { what: 'the control page' });
  assert.deepEqual((await callsOf(page)).find(([ch]) => ch === 'admin:open')[1], [3001]);

  await page.click('#p-ctl .switchrow .sw');
  await untilPage(page, () => document.getElementById('toast').textContent === 'Đã bật khán giả ảo.', null, { what: 'the switch' });
  assert.deepEqual(errors, []);
});

test('the control notes without a game or buttons, and the coin board with its activity', async (t) => {
  const evil = '<img src=x onerror="window.__ran=1">';
  const board = Array.from({ length: 20 }, (_, i) => ({ name: i === 0 ? evil : `Fan ${i + 1}`, avatar: i === 0 ? 'https://x.test/a.png' : '', score: i === 0 ? 12345 : 20 - i }));
  const events = [
    { id: 1, timestamp: '2026-12-16T09:05:00+07:00', type: 'join', user: 'An' },
    { id: 2, timestamp: '2026-12-16T09:06:00+07:00', type: 'gift', user: 'Bình', text: 'Rose', coins: 5 },
    { id: 3, type: 'pk', user: 'Chi', text: 'thắng' },
  ];
  const { page, errors } = await suite.open(t, { answers: coreUp() });
  assert.equal(await page.textContent('#gameBtnsNote'), 'Chạy game để có nút thử.');
  assert.equal(await page.textContent('#board'), 'Chưa có ai tặng quà trong buổi này.');
  assert.equal(await page.textContent('#events'), 'Chưa có hoạt động.');

  await setAnswers(page, { 'rpc:core.getState@3001': { value: lineState(1, { game: { id: 'g' }, board, recentEvents: events }) } });
  await tick(page);
  assert.equal(await page.textContent('#gameBtnsNote'), 'Game này chưa có nút thử.');
  const rows = await page.evaluate(() => [...document.querySelectorAll('#board .r')].map((r) => [r.querySelector('.n').textContent, r.querySelector('.nm').textContent, r.querySelector('.sc').textContent]));
  assert.equal(rows.length, 20);
  assert.deepEqual(rows[0], ['1', '<img src=x onerror="window.__ran=1">', '12,3K']);
  assert.deepEqual(rows[19], ['20', 'Fan 20', '1']);
  const lines = await page.evaluate(() => [...document.querySelectorAll('#events .r')].map((r) => r.textContent));
  const clock = (stamp) => new Intl.DateTimeFormat('vi-VN', { hour: '2-digit', minute: '2-digit', hour12: false }).format(new Date(stamp));
  assert.deepEqual(lines, [`${clock(events[0].timestamp)}An vào `, `${clock(events[1].timestamp)}Bình tặng Rose5 xu`, 'Chi pk thắng']);
  assert.equal(await page.evaluate(() => window.__ran ?? null), null);
  assert.deepEqual(errors, []);
});
