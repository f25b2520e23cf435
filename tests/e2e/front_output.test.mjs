// The Live page's output half in headless Chromium with a stub bridge: the
// sound output, the cable install, the frame size, the output links, adding a
// line and the game window buttons; outside texts and missing lists.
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

test('the sound output: devices, a stored device that is gone, the clash note, the cable button and changing it', async (t) => {
  const lines = [summary(1, { game: { name: 'A' }, outKey: 'realtek' }), summary(2, { game: { name: 'B' }, outKey: 'realtek' }), summary(3, { outKey: 'realtek' })];
  const devicesAnswer = { hold: true };
  const { page } = await suite.open(t, {
    answers: coreUp({ lines, states: { 1: lineState(1, { game: { id: 'a', name: 'A' }, settings: { output: 'dev:Loa cũ (USB)' } }) },
      extra: { 'rpc:core.audioDevices': devicesAnswer } }),
  });
  const options = () => page.evaluate(() => [...document.getElementById('out').options].map((o) => [o.value, o.textContent, o.selected]));
  assert.deepEqual(await options(), [
    ['speaker', 'Loa máy', false], ['cable', 'VB-Cable (vào live)', false], ['source', 'Tiếng đi thẳng vào OBS (không cần cáp)', false],
    ['dev:Loa cũ (USB)', '⚠ Loa cũ (USB) (không thấy trên máy)', true],
  ]);
  assert.equal(await page.evaluate(() => { const known = devices; devices = null; renderOut(true); const hidden = document.getElementById('btnCable').hidden; devices = known; return hidden; }), true,
    'hidden while no outputs are known');
  assert.deepEqual(await read(page, ['outNote', 'kOut']).then((r) => [r.outNote.text, r.outNote.cls, r.kOut.text]),
    ['Line khác cũng đang ra đầu này, tiếng sẽ trộn vào nhau.', 'note warn', 'Loa cũ']);

  // The outputs arrive: the choice is redrawn at once, and a cable among them hides the button.
  await page.evaluate(() => { devices = null; });
  await setAnswers(page, { 'rpc:core.audioDevices': { value: ['Tai nghe <b>', 'CABLE Input (VB-Audio Virtual Cable)'] } });
  await tick(page);
  assert.deepEqual((await options()).slice(3), [
    ['dev:Tai nghe <b>', 'Tai nghe <b>', false], ['dev:CABLE Input (VB-Audio Virtual Cable)', 'CABLE Input (VB-Audio Virtual Cable)', false],
    ['dev:Loa cũ (USB)', '⚠ Loa cũ (USB) (không thấy trên máy)', true],
  ]);
  assert.equal(await page.evaluate(() => document.getElementById('btnCable').hidden), true);
  await page.evaluate(() => { devices = ['Tai nghe']; renderOut(true); });
  assert.equal(await page.evaluate(() => document.getElementById('btnCable').hidden), false);

  // Line 2 on the source: no clash; line 3 has no game and never clashes.
  await setAnswers(page, { 'rpc:lines.list': { value: [lines[0], { ...lines[1], outKey: '' }, lines[2]] } });
  await tick(page);
  assert.deepEqual(await read(page, ['outNote']).then((r) => [r.outNote.text, r.outNote.cls]), ['', 'note']);

  await setAnswers(page, { 'rpc:core.setOutput': { value: { ok: true, links: [] } }, 'game:reload': { value: true }, 'game:open': { value: true } });
  for (const [value, channel] of [['source', 'game:reload'], ['dev:Tai nghe', 'game:open']]) {
    const from = await callCount(page);
    await page.selectOption('#out', value);
    await untilPage(page, () => document.getElementById('toast').textContent.startsWith('Đã đổi tiếng ra'), null, { what: 'the output toast' });
    const calls = (await callsOf(page, from)).filter(([ch, args]) => ch === channel || ['core.setOutput', 'lines.list'].includes(args?.[1]));
    assert.deepEqual(calls.slice(0, 3), [
      ['rpc', [3001, 'core.setOutput', { output: value }, 20000]],
      ['rpc', [3001, 'lines.list', null, 5000]],
      [channel, [lines[0]]],
    ], value);
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  }
});

test('the cable install reports its outcome', async (t) => {
  const failed = 'Chưa tạo được cáp ảo: không chạy được pactl của trình âm thanh (PulseAudio hoặc PipeWire).';
  const { page } = await suite.open(t, { answers: coreUp({ extra: { 'cable:install': { value: { ok: false, error: failed } } } }) });
  await page.click('#btnCable');
  await untilPage(page, () => document.getElementById('toast').className.includes('err'), null, { what: 'the cable failure' });
  assert.equal(await text(page, 'toast'), failed);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('btnCable').hidden, document.getElementById('btnCable').textContent]), [false, 'Cài VB-Cable (máy chưa có)']);
  await setAnswers(page, { 'cable:install': { reject: '' } });
  await page.click('#btnCable');
  await untilPage(page, () => document.getElementById('toast').textContent === 'lỗi', null, { what: 'the rejected install' });
  await setAnswers(page, { 'cable:install': { value: { ok: true } } });
  await page.click('#btnCable');
  await untilPage(page, () => document.getElementById('btnCable').hidden, null, { what: 'the installed cable' });
  assert.equal(await text(page, 'toast'), 'Đã tạo VB-Cable, chọn "VB-Cable" ở Tiếng ra. Cáp còn đến khi trình âm thanh khởi động lại (như khi tắt máy); mất cáp thì nút "Cài VB-Cable" hiện lại, bấm để tạo lại.');
  await tick(page);
  assert.equal(await page.evaluate(() => document.getElementById('btnCable').hidden), true);
  // The cable appears at once; a restart of the sound server takes it away, and the button comes back.
  const hidden = (list) => page.evaluate((names) => { devices = names; renderOut(true); return document.getElementById('btnCable').hidden; }, list);
  assert.equal(await hidden(['Tai nghe', 'CABLE Input (VB-Audio Virtual Cable)']), true);
  assert.equal(await hidden(['Tai nghe']), false);

  // Nothing asks the user anything here: while it runs the button says only what happens.
  const running = await suite.open(t, { answers: coreUp({ extra: { 'cable:install': { hold: true } } }) });
  await running.page.click('#btnCable');
  await untilPage(running.page, () => document.getElementById('btnCable').disabled, null, { what: 'the install under way' });
  assert.equal(await text(running.page, 'btnCable'), 'Đang tạo cáp ảo…');
});

test('frame presets: the one in force is marked, a change is painted, a refusal leaves it', async (t) => {
  const { page } = await suite.open(t, { answers: coreUp() });
  const marked = () => page.evaluate(() => [...document.querySelectorAll('#frames .frame.on')].map((b) => b.dataset.frame));
  assert.deepEqual(await marked(), ['1080x1920']);
  // On Linux the note names what a capture program can reach: the shown window by its title, or the core's OBS link.
  assert.match(await text(page, 'frameNote'), /^Cửa sổ live luôn đúng 1080×1920 px\. .*"Hiện cửa sổ live" rồi thêm nguồn quay cửa sổ "Fernwick Live 1" .*link OBS của lõi làm nguồn trình duyệt, cách này không cần cửa sổ nào\.$/);
  await setAnswers(page, { 'frame:set': { value: { ok: true, frame: '1920x1080', size: { width: 1920, height: 1080 }, scale: 1 } } });
  const from = await callCount(page);
  await page.click('#frames .frame[data-frame="1920x1080"] small');
  await untilPage(page, () => document.getElementById('toast').textContent.startsWith('Đã đặt khung'), null, { what: 'the frame toast' });
  assert.deepEqual((await callsOf(page, from)).filter(([ch]) => ch === 'frame:set'), [['frame:set', ['1920x1080']]]);
  assert.equal(await text(page, 'toast'), 'Đã đặt khung 1920×1080.');
  assert.deepEqual(await marked(), ['1920x1080']);
  assert.match(await text(page, 'frameNote'), /1920×1080 px/);
  await setAnswers(page, { 'frame:set': { value: { ok: false, frame: '1920x1080' } } });
  await page.click('#frames .frame[data-frame="1080x1080"]');
  await untilPage(page, () => document.getElementById('toast').className.includes('err'), null, { what: 'the refusal' });
  assert.equal(await text(page, 'toast'), 'Không đổi được khung hình.');
  assert.deepEqual(await marked(), ['1920x1080']);
});

// The remote viewing server listens where FW_REMOTE_PORT puts it; app:info names that port.
test('the remote viewers\' link carries the port the remote viewing server listens on', async (t) => {
  const links = [{ kind: 'wifi', label: '📱 Điện thoại cùng Wi-Fi', url: 'http://192.168.1.20:3001/game.html?obs=1&k=KEY1' }];
  for (const [info, written] of [[{ remotePort: 3190 }, 3190], [{}, 3090]]) {
    const answers = coreUp({ states: { 1: lineState(1, { links }) } });
    answers['app:info'] = { value: { ...answers['app:info'].value, ...info } };
    const { page } = await suite.open(t, { answers });
    await page.click('#links .link:nth-child(2) [data-eye]');
    assert.equal(await page.evaluate(() => document.querySelector('#links .link:nth-child(2) code').textContent),
      `http://192.168.1.20:${written}/xa/1?k=KEY1`, JSON.stringify(info));
  }
});

test('output links: the studio link in clear, masked codes with their eye, the remote viewing links, copy sends the address', async (t) => {
  const links = [
    { kind: 'studio', label: '🎥 TikTok LIVE Studio (nguồn Link)', url: 'http://fw-live.test:3001/game.html?obs=1&v=1&sound=1' },
    { kind: 'obs', label: '📺 OBS (Browser 1080x1920)', url: 'http://localhost:3001/game.html?obs=1&v=1&sound=1' },
    { kind: 'wifi', label: '📱 Điện thoại cùng Wi-Fi', url: 'http://192.168.1.20:3001/game.html?obs=1&v=1&max=40&sound=1&k=KEY1' },
    { kind: 'wifi', label: '📱 Điện thoại cùng Wi-Fi', url: 'http://10.0.0.7:3001/game.html?obs=1&v=1&max=40&sound=1&k=KEY1' },
    { kind: 'wifi', label: '📱 Điện thoại cùng Wi-Fi', url: 'không phải địa chỉ' },
    { kind: 'tailscale', label: '🌐 Tailscale (ở xa)', url: 'http://100.64.0.1:3001/game.html' },
  ];
  const { page } = await suite.open(t, { answers: coreUp({ states: { 1: lineState(1, { links }) } }) });
  const drawn = () => page.evaluate(() => [...document.querySelectorAll('#links .link')].map((l) => [
    l.querySelector('small').textContent, l.querySelector('code').textContent, l.querySelector('[data-eye]')?.title ?? null]));
  const mask = '•'.repeat(20);
  assert.deepEqual(await drawn(), [
    ['TikTok LIVE Studio (nguồn Link)', links[0].url, null],
    ['OBS (Browser 1080x1920)', mask, 'Xem link'],
    ['Điện thoại cùng Wi-Fi', mask, 'Xem link'],
    ['Điện thoại cùng Wi-Fi', mask, 'Xem link'],
    ['Điện thoại cùng Wi-Fi', mask, 'Xem link'],
    ['Máy xa (chỉ nhận hình + tiếng, nhẹ)', mask, 'Xem link'],
    ['Máy xa (chỉ nhận hình + tiếng, nhẹ)', mask, 'Xem link'],
  ]);
  const from = await callCount(page);
  await page.click('#links .link:nth-child(3) [data-copy]');
  await page.click('#links .link:nth-child(3) [data-eye] svg');
  const after = await drawn();
  assert.deepEqual(after.map((l) => l[1]), [links[0].url, mask, links[2].url, links[3].url, links[4].url, mask, mask]);
  assert.equal(after[2][2], 'Ẩn link');
  await page.click('#links .link:nth-child(6) [data-eye]');
  assert.deepEqual((await drawn()).slice(5).map((l) => l[1]), ['http://192.168.1.20:3090/xa/1?k=KEY1', 'http://10.0.0.7:3090/xa/1?k=KEY1']);
  assert.deepEqual((await callsOf(page, from)).filter(([ch]) => ch === 'clip:write'), [['clip:write', [links[2].url]]]);
  assert.equal(await text(page, 'toast'), 'Đã copy link');
  await tick(page);
  assert.equal((await drawn())[2][1], links[2].url, 'the choice holds across polls');
});

test('outside texts are shown as text and run nothing', async (t) => {
  const evil = '<img src=x onerror="window.__ran=1">';
  const quote = `"><img src=x onerror=window.__ran=2>'`;
  const state = lineState(1, {
    game: { id: 'g', name: evil },
    tiktok: { connected: true, username: evil, viewerCount: 1, lastError: evil },
    board: [{ name: evil, avatar: 'https://x.test/a.png', score: 1 }],
    recentEvents: [{ id: 1, timestamp: 1, type: 'chat', user: evil, text: quote, coins: 0 }],
    games: [{ id: 'g', name: evil, description: quote }],
    settings: { output: `dev:gone ${quote}` },
    links: [{ kind: 'obs', label: `x ${evil}`, url: `http://localhost:3001/${quote}` }, { kind: 'studio', label: `y ${quote}`, url: evil }],
  });
  const lines = [summary(1, { game: { name: evil }, channel: quote, connected: true })];
  const { page, errors } = await suite.open(t, { answers: coreUp({ lines, states: { 1: state }, devices: [evil, quote] }) });
  await page.click('#links [data-eye]');
  await page.evaluate((line) => showStudio(line), 1);
  await page.clock.runFor(2000);
  const result = await page.evaluate(() => ({
    ran: window.__ran ?? null,
    images: [...document.querySelectorAll('img')].filter((i) => i.getAttribute('src') === 'x').map((i) => i.outerHTML),
    chip: document.querySelector('#coreChip .txt').textContent,
    tab: document.querySelector('#lines b').title,
    game: document.getElementById('kGame').textContent,
    options: [...document.getElementById('out').options].map((o) => o.textContent),
    codes: [...document.querySelectorAll('#links code')].map((c) => c.textContent),
    studio: document.getElementById('stuUrl').textContent,
  }));
  assert.equal(result.ran, null);
  assert.deepEqual(result.images, []);
  assert.equal(result.chip, `Đang LIVE · @${evil} · 1 mắt`);
  assert.equal(result.tab, `${evil} · @${quote}`);
  assert.equal(result.game, evil);
  assert.deepEqual(result.options.slice(3), [evil, quote, `⚠ gone ${quote} (không thấy trên máy)`]);
  assert.deepEqual(result.codes, [`http://localhost:3001/${quote}`, evil]);
  assert.equal(result.studio, evil);
  assert.deepEqual(errors, []);
});

test('adding a line shows it, and a game window can be opened, reloaded and shown', async (t) => {
  const { page } = await suite.open(t, {
    answers: coreUp({
      lines: [summary(1, { game: { name: 'G' } })],
      states: { 1: lineState(1, { game: { id: 'g', name: 'G' } }) },
      extra: { 'game:status': { value: { electron: { 1: { open: true, framed: true, shown: false, sz: '1080x1920' } }, chrome: [], autoOpen: {} } } },
    }),
  });
  const status = await read(page, ['kWin', 'btnWin', 'btnWinReload', 'btnLiveShow']);
  assert.deepEqual([status.kWin.text, status.kWin.cls, status.btnWin.text, status.btnWinReload.hidden, status.btnLiveShow.text, status.btnLiveShow.hidden],
    ['Đang mở', 'ok', 'Đóng cửa sổ game', false, 'Hiện cửa sổ live', false]);
  await setAnswers(page, { 'live:show': { value: true } });
  const from = await callCount(page);
  await page.click('#btnLiveShow');
  await untilPage(page, () => document.getElementById('toast').textContent.startsWith('Cửa sổ live'), null, { what: 'the live window toast' });
  assert.deepEqual((await callsOf(page, from)).filter(([ch]) => ch === 'live:show'), [['live:show', [1, true]]]);

  await setAnswers(page, {
    'rpc:lines.add': { value: { id: 2, port: 3002 } },
    'rpc:lines.list': { value: [summary(1, { game: { name: 'G' } }), summary(2)] },
    'rpc:core.getState@3002': { value: lineState(2, { core: { tiktokUser: 'kenh_moi' } }) },
  });
  await page.click('#lines b[data-add]');
  await untilPage(page, () => curLine === 2 && !busy && document.getElementById('user').value === 'kenh_moi', null, { what: 'the new line' });
  assert.equal(await page.getAttribute('#lines b.on', 'data-id'), '2');
  assert.equal(await text(page, 'toast'), 'Đã thêm Line 2. Chọn game, kênh, tiếng rồi bấm Bắt đầu.');
  const none = await read(page, ['kWin', 'btnWin']);
  assert.deepEqual([none.kWin.text, none.btnWin.hidden], ['Chưa chạy game', true]);
});

test('a snapshot without its lists, and a line list that is null, draw as empty', async (t) => {
  const bare = lineState(1, { games: undefined, board: { name: 'không phải danh sách' }, links: undefined, lines: undefined, tiktok: undefined, debug: undefined });
  const { page, errors } = await suite.open(t, { answers: coreUp({ states: { 1: bare }, extra: { 'rpc:lines.list': { value: null } } }) });
  const seen = await read(page, ['sCoins', 'sChat', 'kTik', 'links', 'coreChip']);
  assert.deepEqual([seen.sCoins.text, seen.sChat.text, seen.kTik.text, seen.links.text, seen.coreChip.cls], ['0', '0', 'Chưa nhập kênh', '', 'chip ok']);
  assert.deepEqual(await page.evaluate(() => [lines, curPort(), [...document.querySelectorAll('#lines b')].map((b) => b.textContent)]), [[], 3001, ['+']]);
  await page.evaluate(() => { selGame = {}; st.core = {}; });
  await page.click('#btnStart');
  assert.equal(await text(page, 'toast'), 'Chọn game trước.');
  assert.deepEqual(errors, []);
});
