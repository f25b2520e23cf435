// The game chooser, its thumbnails and the selected game's custom page, rules
// form and music page, in headless Chromium with a stub bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFrontSuite, coreUp, lineState, summary, callsOf, callCount, tick, setAnswers, untilPage } from './front_stub.mjs';

let suite;
before(async () => { suite = await startFrontSuite(); });
after(() => suite?.close());

const rpcCalls = async (page, method, from = 0) => (await callsOf(page, from)).filter(([ch, args]) => ch === 'rpc' && args[1] === method);
const chCalls = async (page, channel, from = 0) => (await callsOf(page, from)).filter(([ch]) => ch === channel);

const cards = (page) => page.evaluate(() => [...document.querySelectorAll('#games .game')].map((card) => ({
  id: card.dataset.id,
  name: card.querySelector('b').textContent,
  badge: card.querySelector('.run, .free-b, .hot')?.textContent ?? '',
  count: card.querySelector('.vcnt')?.textContent ?? '',
  on: card.classList.contains('on'),
})));
const tagBar = (page) => page.evaluate(() => [...document.querySelectorAll('#gtags .gtag')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : '')));

const catalogueGames = [
  { id: 'dua-xe', name: 'Đua xe', tag: 'Đua', added: '2025-05-01', order: 3 },
  { id: 'do-vui', name: 'Đố vui', tag: 'Đố', order: 2 },
  { id: 'qua-tang', name: 'Quà tặng', tag: 'Miễn phí', added: '2026-12-01' },
  { id: 'ban-ga', name: 'Bắn gà', tag: 'Bắn', added: '2026-03-01' },
  { id: 'xep-hinh', name: 'Xếp hình', tag: 'Đố', free: true },
  { id: 'cu-1', name: 'Cũ một', order: 1 },
  { id: 'nong-trai-bien', name: 'Nông trại biển', tag: 'Nông trại', added: '2026-01-01' },
  { id: 'cu-2', name: 'Cũ hai', tag: 'Đua', order: 5 },
  { id: 'mau', name: 'Mẫu' },
  { id: 'nong-trai', name: 'Nông trại', tag: 'Nông trại' },
  { id: 'nong-trai-tet', name: 'Nông trại Tết', tag: 'Nông trại' },
];
const hotList = `window.GAMES = [
  { id: 'qua-tang', name: 'Quà', hot: true },
  { id: "do-vui", hot: true },
  { id: 'khong-co', hot: true },
  { id: 'nong-trai-tet', hot: true },
  { id: 'cu-2', hot:true },
  { id: 'ban-ga', hot: true },
  { id: 'dua-xe', hot: false },
];`;

test('the chooser sorts hot games first, then the newest, then the order, free games last, with tags and groups', async (t) => {
  const state = lineState(1, { games: catalogueGames });
  const { page, errors } = await suite.open(t, { answers: coreUp({ states: { 1: state } }), hotList });
  await untilPage(page, () => hotIds.includes('cu-2') && document.querySelectorAll('#games .game').length > 0, null, { what: 'the hot list' });
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('fwHotIds'))), ['qua-tang', 'do-vui', 'khong-co', 'nong-trai-tet', 'cu-2', 'ban-ga']);
  assert.deepEqual((await cards(page)).map((c) => [c.id, c.badge, c.count]), [
    ['do-vui', 'HOT', ''],
    ['nong-trai', 'HOT', '3 bản'],
    ['cu-2', 'HOT', ''],
    ['ban-ga', '', ''],
    ['dua-xe', '', ''],
    ['cu-1', '', ''],
    ['qua-tang', 'MIỄN PHÍ', ''],
    ['xep-hinh', 'MIỄN PHÍ', ''],
  ]);
  assert.equal((await cards(page))[1].name, 'Nông trại vui vẻ');
  assert.deepEqual(await tagBar(page), ['Tất cả (8)*', 'Nông trại (1)', 'Đua (2)', 'Đố (2)', 'Bắn (1)', '🎁 Miễn phí (1)']);

  await page.click('#gtags .gtag[data-tag="Đố"]');
  assert.deepEqual((await cards(page)).map((c) => c.id), ['do-vui', 'xep-hinh']);
  assert.equal(await page.evaluate(() => localStorage.getItem('fwGameTag')), 'Đố');

  // A running version shows instead of HOT; the group card selects it.
  await setAnswers(page, { 'rpc:core.getState@3001': { value: { ...state, game: { id: 'nong-trai-tet', name: 'Nông trại Tết' } } } });
  await page.click('#gtags .gtag[data-tag="all"]');
  await tick(page);
  const group = (await cards(page)).find((c) => c.id === 'nong-trai');
  assert.deepEqual([group.badge, group.on], ['● Đang chạy', true]);
  assert.deepEqual(errors, []);
});

test('a stored tag that no game carries shows all, a stored version is chosen, and a version switch of a live group starts it', async (t) => {
  const games = catalogueGames.filter((g) => g.id.startsWith('nong-trai') || g.id === 'dua-xe');
  const state = lineState(1, { games });
  const storage = { fwGameTag: 'Không còn', fwLastVar: JSON.stringify({ 'grp-nong-trai': 'nong-trai-bien' }) };
  const { page, errors } = await suite.open(t, { answers: coreUp({ states: { 1: state } }), storage });
  assert.deepEqual((await cards(page)).map((c) => c.id), ['nong-trai', 'dua-xe']);
  assert.equal(await page.evaluate(() => localStorage.getItem('fwGameTag')), 'Không còn');
  assert.equal(await page.evaluate(() => document.getElementById('variantPanel').hidden), true);

  await page.click('#games .game[data-id="nong-trai"]');
  assert.equal(await page.evaluate(() => selGame[1]), 'nong-trai-bien');
  const picks = () => page.evaluate(() => [...document.querySelectorAll('#variantGrid .vpick')].map((b) => b.dataset.vid + (b.classList.contains('on') ? '*' : '')));
  assert.deepEqual(await picks(), ['nong-trai', 'nong-trai-tet', 'nong-trai-bien*']);
  assert.equal(await page.textContent('#variantHint'), 'Chọn phiên bản, phần tùy chỉnh bên dưới đổi theo');
  await page.click('#variantGrid .vpick[data-vid="nong-trai-tet"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('fwLastVar')), JSON.stringify({ 'grp-nong-trai': 'nong-trai-tet' }));
  assert.equal((await rpcCalls(page, 'core.start')).length, 0, 'a group that is not live only selects');

  await setAnswers(page, {
    'rpc:core.getState@3001': { value: { ...state, game: { id: 'nong-trai-tet', name: 'Nông trại Tết' } } },
    'rpc:core.start': { value: { ok: true } },
    'game:open': { value: true },
  });
  await tick(page);
  assert.equal(await page.textContent('#variantHint'), 'Bấm bản khác để đổi màn live ngay');
  const from = await callCount(page);
  await page.click('#variantGrid .vpick[data-vid="nong-trai"]');
  await untilPage(page, () => document.getElementById('toast').textContent === 'Đã đổi sang Nông trại', null, { what: 'the switch' });
  const calls = (await callsOf(page, from)).filter(([ch, args]) => ch === 'game:open' || args?.[1] === 'core.start' || args?.[1] === 'lines.list');
  assert.deepEqual(calls.slice(0, 3), [
    ['rpc', [3001, 'core.start', { game: 'nong-trai', tiktokUser: '', output: 'speaker', openPreview: false }, 60000]],
    ['rpc', [3001, 'lines.list', null, 5000]],
    ['game:open', [summary(1)]],
  ]);
  assert.deepEqual(errors, []);
});

test('thumbnails: retries at growing waits, six tries at most, a late picture fills in, and addresses stay inside their url()', async (t) => {
  const hostile = 'http://127.0.0.1:9/t.png?a=") no-repeat; background-color: red; x:url("';
  const games = [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }, { id: 'trò-chơi', name: 'C' }];
  const state = lineState(1, { games });
  const answers = coreUp({ states: { 1: state }, extra: { 'games:thumbs': { value: { a: hostile } } } });
  const { page } = await suite.open(t, { answers });
  const asked = [];
  page.on('request', (request) => { if (request.url().includes('/api/thumb/')) asked.push(new URL(request.url()).pathname); });

  const styleOf = (id) => page.evaluate((i) => {
    const th = document.querySelector(`#games .game[data-id="${i}"] .th`);
    return { image: th.style.backgroundImage, color: getComputedStyle(th).backgroundColor, props: th.style.length };
  }, id);
  const a = await styleOf('a');
  assert.equal(a.props, 1, 'only the picture is set');
  assert.ok(a.image.startsWith('url("') && a.image.includes('background-color: red'), a.image);
  assert.notEqual(a.color, 'rgb(255, 0, 0)');

  // Start-up call, then the first poll's forced one; then waits of 2, 3, 5, 8, 15 and 30 s.
  const waits = [await page.evaluate(() => thumbsRetryAt - Date.now())];
  let seen = (await chCalls(page, 'games:thumbs')).length;
  assert.equal(seen, 2);
  for (let i = 0; i < 40; i += 1) {
    await tick(page);
    const now = (await chCalls(page, 'games:thumbs')).length;
    if (now > seen) waits.push(await page.evaluate(() => thumbsRetryAt - Date.now()));
    seen = now;
  }
  assert.deepEqual(waits, [2000, 3000, 5000, 8000, 15000, 30000]);
  assert.equal(seen, 7);
  assert.deepEqual([...new Set(asked)], ['/api/thumb/b'], 'only plain ids are probed at the core');

  // A changed catalogue starts again; this time the core has the picture.
  await page.route('http://127.0.0.1:3001/api/thumb/**', (route) => route.fulfill({
    status: 200, headers: { 'content-type': 'image/svg+xml' }, body: '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="3"/>',
  }));
  await setAnswers(page, { 'rpc:core.getState@3001': { value: { ...state, games: [...games, { id: 'd', name: 'D' }] } } });
  const changedAt = await page.evaluate(() => Date.now());
  for (let i = 0; i < 20 && !await page.evaluate((t) => coreThumbTriedAt.get('b') >= t, changedAt); i += 1) await tick(page);
  await untilPage(page, () => !!thumbs.b, null, { what: 'the core picture' });
  assert.match(await page.evaluate(() => thumbs.b), /^http:\/\/127\.0\.0\.1:3001\/api\/thumb\/b\?v=\d+$/);
  await untilPage(page, () => document.querySelector('#games .game[data-id="b"] .th').style.backgroundImage.includes('/api/thumb/b'), null,
    { what: 'the redrawn card' });
  // The native list names it now: its address replaces the core's.
  await setAnswers(page, { 'games:thumbs': { value: { a: hostile, b: 'http://127.0.0.1:9/b.png?m=2' } } });
  await page.evaluate(() => refreshThumbs(true));
  assert.equal(await page.evaluate(() => thumbs.b), 'http://127.0.0.1:9/b.png?m=2');
});

const configState = (over = {}) => lineState(1, {
  games: [{ id: 'dua-xe', name: 'Đua xe', custom: 'custom.html', music: '_music.html' }],
  core: { port: 3001, tiktokUser: '', lastGame: 'dua-xe', output: 'speaker' },
  prep: { id: 'dua-xe' },
  config: {
    game: 'dua-xe',
    schema: [
      { key: 'goal', type: 'number', label: 'Mục tiêu', group: 'Chung', unit: 'xu' },
      { key: 'celebrate', type: 'bool', label: 'Mừng', group: 'Chung' },
      { key: 'theme', type: 'select', label: 'Màu', group: 'Giao diện', options: [{ value: 'dem', label: 'Đêm' }, { value: 'bien', label: 'Biển' }] },
      { key: 'title', type: 'text', label: 'Tiêu đề', group: 'Giao diện', note: 'Hiện trên đầu' },
    ],
    values: { goal: 500, celebrate: true, theme: 'bien', title: 'Chào' },
    changed: ['theme'],
  },
  ...over,
});

// The framed page answers the parent's messages: a number is reported back as its
// height, "escape" tries to leave the frame.
const framedPage = `<!doctype html><script>
parent.postMessage({ fwCustomH: 321 }, '*');
addEventListener('message', (e) => {
  if (e.data === 'escape') {
    let opened = 'threw';
    try { opened = window.open('http://127.0.0.1:9/popup') === null ? 'null' : 'window'; } catch (err) {}
    try { top.location.href = 'http://127.0.0.1:9/away'; } catch (err) {}
    parent.postMessage({ escaped: opened }, '*');
  } else parent.postMessage({ fwCustomH: e.data }, '*');
});
</script>`;

test('the selected game is prepared once per failure window, then its custom frame, music frame and rules form appear', async (t) => {
  const waiting = configState({ prep: null, config: null });
  const answers = coreUp({ states: { 1: waiting }, extra: { 'rpc:core.prep': { reject: 'Không mở được game' } } });
  const { page, errors } = await suite.open(t, { answers });
  await page.context().route('http://127.0.0.1:3001/**', (route) => route.fulfill({ status: 200, headers: { 'content-type': 'text/html' }, body: framedPage }));
  assert.deepEqual((await rpcCalls(page, 'core.prep')).map(([, args]) => args), [[3001, 'core.prep', { game: 'dua-xe' }, 30000]]);
  assert.match(await page.textContent('#customBody'), /Đang mở phần tùy chỉnh… chờ vài giây, không cần bấm gì\./);
  await tick(page);
  assert.equal((await rpcCalls(page, 'core.prep')).length, 1, 'not again within 2 s of the failure');
  // The core prepares it this time; the state after it reports the prepared game.
  await setAnswers(page, { 'rpc:core.prep': { value: { ok: true } }, 'rpc:core.getState@3001': { values: [waiting, configState()] } });
  await tick(page);
  assert.equal((await rpcCalls(page, 'core.prep')).length, 2);
  await tick(page);
  assert.equal((await rpcCalls(page, 'core.prep')).length, 2, 'a prepared game is not asked again');
  const frames = await page.evaluate(() => ['customFrame', 'musicFrame'].map((id) => {
    const frame = document.getElementById(id);
    return [frame.getAttribute('src'), frame.getAttribute('sandbox')];
  }));
  assert.deepEqual(frames.map(([src]) => src), ['http://127.0.0.1:3001/custom.html?embed=1', 'http://127.0.0.1:3001/_music.html?embed=1']);
  for (const [, sandbox] of frames) assert.doesNotMatch(sandbox, /top-navigation|popups/);
  assert.equal(await page.textContent('#customTitle'), 'Tùy chỉnh · Đua xe');

  // Heights: only from the frame the page made, limited to 200..4000.
  const heightAfter = (value, from = 'frame') => page.evaluate(async ([v, source]) => {
    const frame = document.getElementById('customFrame');
    const reported = new Promise((resolve) => {
      addEventListener('message', (e) => { if (e.data && 'fwCustomH' in e.data) queueMicrotask(resolve); }, { once: true });
    });
    if (source === 'frame') frame.contentWindow.postMessage(v, '*'); else window.postMessage({ fwCustomH: v }, '*');
    await reported;
    return frame.style.height;
  }, [value, from]);
  await untilPage(page, () => document.getElementById('customFrame').style.height === '321px', null, { what: 'the framed page' });
  assert.equal(await heightAfter(50), '200px');
  assert.equal(await heightAfter(10000), '4000px');
  assert.equal(await heightAfter('abc'), '200px');
  assert.equal(await heightAfter(900), '900px');
  assert.equal(await heightAfter(1500, 'self'), '900px', 'a message of another window is ignored');
  assert.equal(await page.evaluate(() => document.getElementById('musicFrame').style.height), '321px', 'the other frame keeps its own height');

  const escaped = await page.evaluate(() => new Promise((resolve) => {
    setTimeout(() => resolve('no answer'), 5000);
    addEventListener('message', (e) => { if (e.data && e.data.escaped) resolve(e.data.escaped); });
    document.getElementById('customFrame').contentWindow.postMessage('escape', '*');
  }));
  assert.equal(escaped, 'null', 'the frame opens no window');
  await tick(page);
  assert.equal(page.url(), 'http://fw-app.test/index.html', 'the frame cannot move the page');
  assert.equal(page.context().pages().length, 1);
  assert.deepEqual(errors, []);
});

test('the rules form sends one change as text, keeps the folds the user left, and holds still while typing', async (t) => {
  const state = configState();
  const answers = coreUp({ states: { 1: state }, extra: { 'rpc:core.setConfig': { value: { ok: true } } } });
  const { page, errors } = await suite.open(t, { answers });
  const folds = () => page.evaluate(() => [...document.querySelectorAll('#cfgBody .cfgGroup')].map((d) => d.dataset.g + (d.open ? '+' : '-')));
  assert.deepEqual(await folds(), ['Chung+', 'Giao diện-']);
  const goal = await page.evaluate(() => {
    const input = document.querySelector('#cfgBody input[data-k="goal"]');
    return [input.type, input.min, input.max, input.step, input.nextElementSibling.textContent];
  });
  assert.deepEqual(goal, ['number', '', '', '1', 'xu']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#cfgBody .cfgRow')].map((r) => r.classList.contains('changed'))),
    [false, false, true, false]);

  let from = await callCount(page);
  await page.fill('#cfgBody input[data-k="goal"]', '700');
  await page.press('#cfgBody input[data-k="goal"]', 'Enter');
  await untilPage(page, () => document.activeElement === document.body, null, { what: 'the field left' });
  assert.deepEqual((await rpcCalls(page, 'core.setConfig', from)).map(([, args]) => args),
    [[3001, 'core.setConfig', { game: 'dua-xe', values: { goal: '700' } }, 5000]]);
  from = await callCount(page);
  await page.click('#cfgBody .cfgRow .sw');
  await untilPage(page, (n) => window.__stub.calls.length > n, from, { what: 'the switch sent' });
  assert.deepEqual((await rpcCalls(page, 'core.setConfig', from)).map(([, args]) => args[2].values), [{ celebrate: false }]);

  await page.click('#cfgBody .cfgGroup[data-g="Giao diện"] > summary');
  await page.click('#cfgBody .cfgGroup[data-g="Chung"] > summary');
  const changed = { ...state.config, values: { ...state.config.values, goal: 800 }, changed: ['theme', 'goal'] };
  await setAnswers(page, { 'rpc:core.getState@3001': { value: { ...state, config: changed } } });
  await tick(page);
  assert.equal(await page.inputValue('#cfgBody input[data-k="goal"]'), '800');
  assert.deepEqual(await folds(), ['Chung-', 'Giao diện+'], 'folds kept over a redraw');

  // While typing, a poll does not redraw the form.
  await page.evaluate(() => {
    const field = document.querySelector('#cfgBody input[data-k="title"]');
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  });
  await page.keyboard.type(' bạn');
  await setAnswers(page, { 'rpc:core.getState@3001': { value: { ...state, config: { ...changed, values: { ...changed.values, title: 'Mới' } } } } });
  await tick(page);
  assert.equal(await page.inputValue('#cfgBody input[data-k="title"]'), 'Chào bạn');
  from = await callCount(page);
  await page.evaluate(() => document.activeElement.blur());
  await untilPage(page, () => document.querySelector('#cfgBody input[data-k="title"]').value === 'Mới', null, { what: 'the redraw after leaving' });
  assert.deepEqual((await rpcCalls(page, 'core.setConfig', from)).map(([, args]) => args[2].values), [{ title: 'Chào bạn' }]);

  // A refused change shows the core's text and the stored value again.
  await setAnswers(page, { 'rpc:core.setConfig': { reject: 'Game đã đổi, mở lại phần tùy chỉnh' } });
  await page.selectOption('#cfgBody select[data-k="theme"]', 'dem');
  await untilPage(page, () => document.getElementById('toast').textContent === 'Game đã đổi, mở lại phần tùy chỉnh'
    && document.querySelector('#cfgBody select[data-k="theme"]').value === 'bien', null, { what: 'the refusal and the stored value' });
  assert.deepEqual(errors, []);
});

test('custom and music views: waiting, another game running, no music, a query in the address and another line\'s port', async (t) => {
  const games = [
    { id: 'a', name: 'A', custom: 'c.html', music: 'nhac.html?kho=1' },
    { id: 'b', name: 'B', custom: 'c.html' },
  ];
  const lines = [summary(1), summary(2, { port: 3007 })];
  const states = {
    1: lineState(1, { games, game: { id: 'a', name: 'A' }, prep: null }),
    2: lineState(2, { games, prep: { id: 'a' }, core: { lastGame: 'a' } }),
  };
  const { page, errors } = await suite.open(t, { answers: coreUp({ lines, states }) });
  const view = () => page.evaluate(() => ({
    custom: document.getElementById('customPanel').hidden ? null : document.getElementById('customBody').textContent.trim(),
    customSrc: document.getElementById('customFrame')?.getAttribute('src') ?? null,
    music: document.getElementById('musicFrame')?.getAttribute('src') ?? document.getElementById('musicBody').textContent.trim(),
    cfg: document.getElementById('cfgPanel').hidden,
  }));
  assert.deepEqual(await view(), { custom: '', customSrc: 'http://127.0.0.1:3001/c.html?embed=1', music: 'http://127.0.0.1:3001/nhac.html?kho=1&embed=1', cfg: true });
  await page.click('#games .game[data-id="b"]');
  assert.deepEqual(await view(), {
    custom: 'Đang chạy game khác. Bấm Bắt đầu game để đổi sang game này và tùy chỉnh.Đổi sang game này',
    customSrc: null, music: 'http://127.0.0.1:3001/nhac.html?kho=1&embed=1', cfg: true,
  });
  await page.click('#lines b[data-id="2"]');
  await untilPage(page, () => st && st.line.id === 2 && !busy, null, { what: 'line 2' });
  assert.equal((await view()).customSrc, 'http://127.0.0.1:3007/c.html?embed=1');
  await page.click('#games .game[data-id="b"]');
  assert.match((await view()).custom, /Đang mở phần tùy chỉnh/);
  assert.equal((await view()).music, 'Game này chưa có phần set nhạc nền.');
  assert.deepEqual(errors, []);
});
