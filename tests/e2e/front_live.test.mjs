// The Live page in headless Chromium with a stub bridge: the poll, the line
// tabs, the TikTok status and statistics, starting and stopping a game, the
// channel field and the Euler key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFrontSuite, coreUp, lineState, summary, callsOf, callCount, tick, setAnswers, untilPage } from './front_stub.mjs';

let suite;
before(async () => { suite = await startFrontSuite(); });
after(() => suite?.close());

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const read = (page, ids) => page.evaluate((list) => Object.fromEntries(list.map((i) => {
  const el = document.getElementById(i);
  return [i, { text: el.textContent, cls: el.className, hidden: el.hidden }];
})), ids);

test('each poll asks in order, the outputs are asked once per window, and a lost line or state falls back', async (t) => {
  const lines = [summary(1), summary(2, { port: 3007 }), summary(3)];
  const { page, errors } = await suite.open(t, {
    answers: coreUp({ lines, states: { 1: lineState(1), 2: lineState(2, { core: { tiktokUser: 'kenh_hai' } }), 3: lineState(3) } }),
  });
  const first = await callsOf(page);
  assert.deepEqual(first.map(([ch, args]) => (ch === 'rpc' ? `rpc ${args[1]}@${args[0]}` : ch)), [
    'app:info', 'games:thumbs', 'frame:get', 'core:status', 'rpc lines.list@3001', 'rpc core.getState@3001', 'rpc core.audioDevices@3001',
    'games:thumbs', 'game:status', 'ttwv:status',
  ]);
  assert.deepEqual(first.find(([ch, args]) => args?.[1] === 'core.audioDevices')[1], [3001, 'core.audioDevices', null, 20000]);
  assert.deepEqual(first.find(([ch, args]) => args?.[1] === 'lines.list')[1], [3001, 'lines.list', null, 3000]);

  await page.click('#lines b[data-id="2"]');
  await untilPage(page, () => !busy && document.getElementById('user').value === 'kenh_hai', null, { what: 'line 2 shown' });
  let from = await callCount(page);
  await tick(page);
  await tick(page);
  const order = (await callsOf(page, from)).map(([ch, args]) => (ch === 'rpc' ? `rpc ${args[1]}@${args[0]}` : ch));
  assert.deepEqual(order, [
    'core:status', 'rpc lines.list@3001', 'rpc core.getState@3007', 'game:status', 'ttwv:status',
    'core:status', 'rpc lines.list@3001', 'rpc core.getState@3007', 'game:status', 'ttwv:status',
  ]);
  assert.equal((await callsOf(page)).filter(([, args]) => args?.[1] === 'core.audioDevices').length, 1);
  assert.equal(await page.getAttribute('#lines b.on', 'data-id'), '2');

  // Line 2's state call fails: its cached state is drawn. Then line 2 is removed elsewhere.
  await setAnswers(page, { 'rpc:core.getState@3007': { reject: 'Lõi không trả lời' } });
  await page.evaluate(() => { document.getElementById('user').value = 'dang_go'; });
  await tick(page);
  assert.equal(await page.evaluate(() => st && st.line.id), 2);
  assert.equal(await page.inputValue('#user'), 'dang_go', 'typing survives the polls');
  await setAnswers(page, { 'rpc:lines.list': { value: [summary(1), summary(3)] } });
  await tick(page);
  assert.equal(await page.evaluate(() => curLine), 1);
  assert.equal(await page.inputValue('#user'), '', 'the first line\'s fields are filled');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#lines b')].map((b) => b.textContent)), ['Line 1', 'Line 3', '+']);
  assert.deepEqual(errors, []);
});

test('the TikTok status, the assistance box, the mode pill and the speech row follow the state', async (t) => {
  const tiktok = (over) => ({ connected: false, connecting: false, username: 'kenh', viewerCount: 0, lastError: null, route: '', assist: '', ...over });
  const cases = [
    { state: { tiktok: tiktok({ connected: true, route: 'euler_backup' }), hasEulerKey: true },
      kTik: ['Đã vào LIVE (Dự phòng)', 'ok'], note: ['Đang nhận bình luận, tim, quà qua Khoá Euler dự phòng.', 'note'], pill: ['Tự động · Có Euler dự phòng', 'tagpill ok'] },
    { state: { tiktok: tiktok({ connected: true, assist: 'need_verify' }) },
      kTik: ['Đã vào LIVE', 'ok'], note: ['Đang nhận bình luận, tim, quà trực tiếp trên máy (0 tốn khoá).', 'note'], assist: null },
    { state: { tiktok: tiktok({ assist: 'need_verify' }) },
      kTik: ['Chờ xác nhận 1 lần', 'warn'], assist: ['tt-assist', 'TikTok cần xác nhận 1 lần trên trình duyệt (hoặc dùng Khoá Euler dự phòng)', false] },
    { state: { tiktok: tiktok({ lastError: "User not found or isn't online (19881007)" }) },
      kTik: ['Chờ bạn phát LIVE', 'warn'], note: ['Kênh chưa phát LIVE. Bấm Phát trực tiếp trên TikTok / LIVE Studio, app tự vào, không cần bấm gì.', 'note'] },
    { state: { tiktok: tiktok({ connecting: true, lastError: 'Rate limit exceeded', assist: 'switched_webview' }), ttMode: 'euler_first' },
      kTik: ['Đang kết nối…', 'warn'], pill: ['Ưu tiên Euler · Máy dự phòng', 'tagpill'],
      assist: ['tt-assist ok', 'Đã tự động chuyển sang đường dự phòng', true] },
    { state: { tiktok: tiktok({ lastError: 'Rate limit exceeded' }) },
      kTik: ['TikTok chặn tạm', 'bad'], note: ['Kết nối quá nhiều lần, app tự thử lại sau ít phút.', 'note warn'] },
    { state: { tiktok: tiktok({ lastError: 'ratelimit' }) }, kTik: ['TikTok chặn tạm', 'bad'] },
    { state: { tiktok: tiktok({ lastError: 'Không tìm thấy phòng' }) }, kTik: ['Không vào được LIVE', 'bad'] },
    { state: { tiktok: tiktok({ username: '' }) }, kTik: ['Chưa nhập kênh', ''], pill: ['Tự động · Không cần khoá', 'tagpill'] },
    { state: { tiktok: tiktok({ username: '' }), debug: { desiredChannel: 'kenh' }, ttMode: 'webview_only' },
      kTik: ['Chưa kết nối', ''], note: ['Bấm Kết nối để vào phòng live.', 'note'], pill: ['Chỉ bắt trên máy', 'tagpill'] },
  ];
  const { page } = await suite.open(t, { answers: coreUp() });
  for (const c of cases) {
    await setAnswers(page, { 'rpc:core.getState@3001': { value: lineState(1, c.state) } });
    await tick(page);
    const seen = await read(page, ['kTik', 'kTikNote', 'ttModePill', 'ttAssist', 'ttAssistTitle', 'ttAssistBtns', 'btnConn']);
    const what = JSON.stringify(c.state);
    assert.deepEqual([seen.kTik.text, seen.kTik.cls], c.kTik, what);
    if (c.note) assert.deepEqual([seen.kTikNote.text, seen.kTikNote.cls], c.note, what);
    if (c.pill) assert.deepEqual([seen.ttModePill.text, seen.ttModePill.cls], c.pill, what);
    if (c.assist === null) assert.equal(seen.ttAssist.hidden, true, what);
    if (c.assist) assert.deepEqual([seen.ttAssist.cls, seen.ttAssistTitle.text, seen.ttAssistBtns.hidden], c.assist, what);
    const active = c.state.tiktok.connected || c.state.tiktok.connecting;
    assert.deepEqual([seen.btnConn.cls, seen.btnConn.text], active ? ['btn danger-ghost', 'Ngắt kênh'] : ['btn pri', 'Kết nối'], what);
    const mode = c.state.ttMode ?? 'auto';
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#ttModes .mode.on')].map((b) => b.dataset.mode)), [mode]);
    assert.equal(await page.evaluate(() => document.getElementById('eulerArea').classList.contains('tt-dim')), mode === 'webview_only');
  }

  const speech = [
    [{ ttsEnabled: false }, { status: 'ready', queued: 3 }, ['Tắt', '']],
    [{ ttsEnabled: true }, { status: 'ready', queued: 0 }, ['Bật', 'ok']],
    [{ ttsEnabled: true }, { status: 'ready', queued: 3 }, ['Bật · chờ 3', 'ok']],
    [{ ttsEnabled: true }, { status: 'off' }, ['Chưa cài', 'bad']],
    [{ ttsEnabled: true }, { status: 'loading' }, ['Đang khởi động…', 'warn']],
  ];
  for (const [settings, tts, expected] of speech) {
    await setAnswers(page, { 'rpc:core.getState@3001': { value: lineState(1, { settings: { ...settings, output: 'cable' }, tts }) } });
    await tick(page);
    const seen = await read(page, ['kTts', 'kOut']);
    assert.deepEqual([seen.kTts.text, seen.kTts.cls], expected);
    assert.equal(seen.kOut.text, 'VB-Cable');
  }
});

test('the top bar, the statistics and the live time follow the shown line', async (t) => {
  const state = lineState(1, {
    game: { id: 'dua-xe', name: 'Đua xe' },
    tiktok: { connected: true, username: 'ten_kenh', viewerCount: 12345, lastError: null },
    settings: { autoSim: true, output: 'speaker' },
    realViewers: 9999,
    board: [{ name: 'a', score: 7000 }, { name: 'b', score: '50' }, { name: 'c', score: 4000 }, null],
    debug: { liveStats: { chat: 10000, like: 25 } },
  });
  const { page } = await suite.open(t, { answers: coreUp({ lines: [summary(1, { game: { name: 'Đua xe' }, connected: true, channel: 'ten_kenh' })], states: { 1: state } }) });
  const seen = await read(page, ['coreChip', 'btnStop', 'btnStart', 'btnSim', 'sViewers', 'sChat', 'sLike', 'sCoins', 'sActive', 'sTime']);
  assert.deepEqual([seen.coreChip.text, seen.coreChip.cls], ['Đang LIVE · @ten_kenh · 12,3K mắt', 'chip live']);
  assert.equal(seen.btnStop.hidden, false);
  assert.equal(seen.btnStart.text, 'Chạy lại / Đổi game');
  assert.deepEqual([seen.btnSim.text, seen.btnSim.cls], ['Khán giả ảo: Bật', 'btn on']);
  assert.deepEqual(['sViewers', 'sChat', 'sLike', 'sCoins', 'sActive', 'sTime'].map((id) => seen[id].text), ['12,3K', '10K', '25', '11K', '9.999', '0:00:00']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#lines b')].map((b) => [b.title, b.querySelector('i')?.className ?? null])),
    [['Đua xe · @ten_kenh', 'st live'], ['Thêm line', null]]);
  // An hour passes in one step: the time shown comes from the clock, not from counting polls.
  await page.clock.fastForward(3723000);
  await untilPage(page, () => !busy && document.getElementById('sTime').textContent === '1:02:03', null, { what: 'the live time' });

  await setAnswers(page, { 'rpc:core.getState@3001': { value: lineState(1, { game: { id: 'dua-xe', name: 'Đua xe' }, tiktok: { connecting: true } }) } });
  await tick(page);
  assert.deepEqual([await text(page, 'sTime'), await text(page, 'sViewers')], ['—', '—']);
  assert.equal(await page.evaluate(() => document.querySelector('#coreChip .txt').textContent), 'Game đang chạy · Đua xe · đang kết nối TikTok…');
});

test('starting a game: the question while live, core.start, the game window, the toast and the studio popup', async (t) => {
  const studio = { kind: 'studio', label: '🎥 TikTok LIVE Studio (nguồn Link)', url: 'http://fw-live.test:3002/game.html?obs=1&v=1&sound=1' };
  const lines = [summary(1), summary(2, { game: { name: 'Đua xe' } })];
  const { page } = await suite.open(t, {
    answers: coreUp({ lines, states: { 1: lineState(1), 2: lineState(2, { links: [studio], game: { id: 'dua-xe', name: 'Đua xe' }, tiktok: { connected: true, username: 'kenh' } }) } }),
  });
  await page.click('#lines b[data-id="2"]');
  await untilPage(page, () => !busy && curLine === 2 && st && st.line.id === 2, null, { what: 'line 2' });
  await page.fill('#user', 'https://www.tiktok.com/@Kenh.Hai/live');
  await setAnswers(page, {
    'rpc:core.start@3002': { value: lineState(2) },
    'game:open': { value: true },
  });
  // The fresh state call of the popup fails: the last polled state still has the studio link.
  await setAnswers(page, { 'rpc:core.getState@3002': { reject: 'Lõi không trả lời' } });
  const from = await callCount(page);
  await page.click('#btnStart');
  await untilPage(page, () => !document.getElementById('stuMod').hidden, null, { what: 'the studio popup' });
  const calls = (await callsOf(page, from)).filter(([ch]) => ch !== 'core:status' && ch !== 'game:status' && ch !== 'ttwv:status');
  assert.deepEqual(calls.slice(0, 5), [
    ['confirm', ['Line này đang LIVE. Chạy lại game?', 'Game sẽ nạp lại từ đầu, màn live chớp 1-2 giây.', true]],
    ['rpc', [3002, 'core.start', { game: 'dua-xe', tiktokUser: 'kenh.hai', output: 'speaker', openPreview: false }, 60000]],
    ['rpc', [3001, 'lines.list', null, 5000]],
    ['game:open', [summary(2, { game: { name: 'Đua xe' } })]],
    ['rpc', [3002, 'core.getState', null, 5000]],
  ]);
  assert.equal(await page.inputValue('#user'), 'kenh.hai');
  assert.equal(await text(page, 'toast'), 'Đã chạy Đua xe · kênh @kenh.hai');
  assert.equal(await text(page, 'stuUrl'), studio.url);
  const copyFrom = await callCount(page);
  await page.click('#stuCopy');
  assert.deepEqual((await callsOf(page, copyFrom)).filter(([ch]) => ch === 'clip:write'), [['clip:write', [studio.url]]]);
  assert.equal(await text(page, 'toast'), 'Đã copy link — dán vào LIVE Studio');
  assert.equal(await page.evaluate(() => document.getElementById('stuMod').hidden), true);
  assert.equal(await page.evaluate(() => document.getElementById('btnStart').disabled), false);

  // On "source" no window opens; a lines.list failure after the start shows and stops there.
  await page.evaluate(() => { document.getElementById('out').value = 'source'; document.getElementById('user').value = ''; });
  await setAnswers(page, { 'rpc:lines.list': { reject: 'Lõi không trả lời' } });
  const sourceFrom = await callCount(page);
  await page.evaluate(() => startGame());
  const second = await callsOf(page, sourceFrom);
  assert.ok(second.some(([ch, args]) => ch === 'rpc' && args[1] === 'core.start' && args[2].output === 'source' && args[2].tiktokUser === ''));
  assert.ok(!second.some(([ch]) => ch === 'game:open'));
  assert.equal(await text(page, 'toast'), 'Lõi không trả lời');
  assert.equal(await page.evaluate(() => document.querySelector('#toast').className), 'toast show err');
});

// The window closes before the stop, so that its page never shows the core's waiting
// page; a stop that fails gives the still running game its window back.
test('stopping asks first and closes the window before the stop, which a failed stop opens again; the channel button connects and disconnects', async (t) => {
  const running = summary(1, { game: { id: 'g', name: 'G' } });
  const windowed = { 'game:status': { value: { electron: { 1: { open: true, framed: true, shown: true, sz: '1080x1920' } }, chrome: [], autoOpen: { 1: true } } } };
  const { page } = await suite.open(t, {
    answers: coreUp({ lines: [running], states: { 1: lineState(1, { game: { id: 'g', name: 'G' } }) }, extra: windowed }),
  });
  const cases = [
    { stop: { value: null }, toast: 'Đã dừng game.', after: [] },
    { stop: { reject: 'Không dừng được' }, toast: 'Không dừng được', after: [['game:open', [running]]] },
  ];
  for (const { stop, toast, after } of cases) {
    await setAnswers(page, { 'rpc:core.stopGame': stop, 'game:close': { value: true }, 'game:open': { value: true }, 'rpc:live.connect': { value: { ok: true } }, ...windowed });
    await tick(page);
    const from = await callCount(page);
    await page.click('#btnStop');
    await untilPage(page, (wanted) => document.getElementById('toast').textContent === wanted, toast, { what: 'the stop\'s toast' });
    await untilPage(page, ([start, wanted]) => window.__stub.calls.slice(start).filter((c) => ['game:close', 'game:open'].includes(c.ch)).length >= wanted,
      [from, 1 + after.length], { what: 'the window calls' });
    const seen = (await callsOf(page, from)).filter(([ch, args]) => ['confirm', 'game:close', 'game:open'].includes(ch) || (ch === 'rpc' && args[1] === 'core.stopGame'));
    assert.deepEqual(seen, [
      ['confirm', ['Dừng game?', '', false]],
      ['game:close', [1]],
      ['rpc', [3001, 'core.stopGame', null, 20000]],
      ...after,
    ], toast);
  }

  let from;
  await page.fill('#user', '!!!');
  await page.click('#btnConn');
  assert.equal(await text(page, 'toast'), 'Nhập tên kênh TikTok trước.');
  await page.fill('#user', 'Kênh: Ten_Kenh');
  from = await callCount(page);
  await page.click('#btnConn');
  await untilPage(page, () => document.getElementById('toast').textContent.startsWith('Đang kết nối'), null, { what: 'the connect toast' });
  assert.deepEqual((await callsOf(page, from)).filter(([, args]) => args?.[1] === 'live.connect'), [['rpc', [3001, 'live.connect', { username: 'ten_kenh' }, 30000]]]);
  assert.equal(await text(page, 'toast'), 'Đang kết nối @ten_kenh…');
});

test('the channel field cleans a paste and a blur', async (t) => {
  const { page } = await suite.open(t, { answers: coreUp() });
  const paste = async (value) => {
    await page.evaluate((v) => {
      const field = document.getElementById('user');
      field.value = v;
      field.dispatchEvent(new Event('paste'));
    }, value);
    await page.clock.runFor(1);
    return page.inputValue('#user');
  };
  assert.equal(await paste('https://www.tiktok.com/@Some.User/live?x=1'), 'some.user');
  assert.equal(await paste('!!!'), '!!!');
  await page.fill('#user', '   ');
  await page.evaluate(() => document.getElementById('user').dispatchEvent(new Event('blur')));
  assert.equal(await page.inputValue('#user'), '');
});

test('the Euler key is sent only as the call\'s parameter and the field shows the mask afterwards', async (t) => {
  const { page } = await suite.open(t, { answers: coreUp({ extra: { 'rpc:core.setEulerKey': { value: { ok: true } } } }) });
  const key = 'abcdEFGH1234_-.xyz';
  await page.evaluate(() => { document.getElementById('eulerFold').open = true; });
  await page.fill('#euler', `  ${key}  `);
  const from = await callCount(page);
  await setAnswers(page, { 'rpc:core.getState@3001': { value: lineState(1, { hasEulerKey: true }) } });
  await page.click('#btnEuler');
  await untilPage(page, () => document.getElementById('euler').value === '********', null, { what: 'the mask' });
  const calls = await callsOf(page, from);
  assert.deepEqual(calls.filter(([, args]) => JSON.stringify(args).includes(key)), [['rpc', [3001, 'core.setEulerKey', { key }, null]]]);
  assert.equal(await text(page, 'toast'), 'Đã lưu khoá Euler dự phòng.');
  assert.equal(await page.evaluate((k) => document.documentElement.outerHTML.includes(k) || JSON.stringify(localStorage).includes(k), key), false);

  await setAnswers(page, { 'rpc:core.getState@3001': { value: lineState(1, { hasEulerKey: true }) } });
  await tick(page);
  assert.equal(await page.evaluate(() => document.getElementById('btnEulerClear').hidden), false);
  await page.focus('#euler');
  assert.equal(await page.inputValue('#euler'), '');
  await page.focus('#user');
  assert.equal(await page.inputValue('#euler'), '********');
  const again = await callCount(page);
  await page.click('#btnEuler');
  assert.equal((await callsOf(page, again)).filter(([, args]) => args?.[1] === 'core.setEulerKey').length, 0, 'the mask is never sent');
});
