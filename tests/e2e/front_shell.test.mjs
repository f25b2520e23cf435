// The main window's frame in headless Chromium with a stub bridge: the bridge
// envelope, the page utilities, toasts, theme and palette, page switching and
// the layout at the three breakpoints in both themes and all four palettes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFrontSuite, coreUp, lineState, summary, callsOf, callCount, tick, untilPage, cutControls } from './front_stub.mjs';

let suite;
before(async () => { suite = await startFrontSuite(); });
after(() => suite?.close());

test('the bridge sends every call as ipc with its channel and arguments and passes answers through', async (t) => {
  const { page, errors } = await suite.open(t, {
    answers: {
      ...coreUp(),
      'rpc:lines.list@3009': { reject: 'Lõi không trả lời' },
      'rpc:core.empty': { reject: '' },
      'frame:set': { value: { ok: false, frame: '1080x1920' } },
      'log:read': { value: { size: 0, text: '' } },
    },
  });
  const from = await callCount(page);
  const outcome = await page.evaluate(async () => {
    const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: e instanceof Error ? e.message : `not an Error: ${e}` }));
    return {
      listed: await settle(fw.rpc(3001, 'lines.list', null, 3000)),
      log: await settle(fw.readLog()),
      holes: await settle(fw.rpc(3001, 'core.empty', undefined)),
      refused: await settle(fw.rpc(3009, 'lines.list')),
      unknown: await settle(fw.updCheck()),
      notOk: await settle(fw.frameSet('4k')),
    };
  });
  const calls = await page.evaluate((n) => window.__stub.calls.slice(n), from);
  assert.deepEqual(calls.slice(0, 6), [
    { command: 'ipc', ch: 'rpc', args: [3001, 'lines.list', null, 3000] },
    { command: 'ipc', ch: 'log:read', args: [] },
    { command: 'ipc', ch: 'rpc', args: [3001, 'core.empty', null] },
    { command: 'ipc', ch: 'rpc', args: [3009, 'lines.list'] },
    { command: 'ipc', ch: 'upd:check', args: [] },
    { command: 'ipc', ch: 'frame:set', args: ['4k'] },
  ]);
  assert.deepEqual(outcome.listed, { value: [summary(1)] });
  assert.deepEqual(outcome.holes, { error: 'lỗi' });
  assert.deepEqual(outcome.refused, { error: 'Lõi không trả lời' });
  assert.deepEqual(outcome.unknown, { error: 'Không có lệnh upd:check' });
  assert.deepEqual(outcome.notOk, { value: { ok: false, frame: '1080x1920' } });
  assert.deepEqual(await page.evaluate(() => Object.keys(window).filter((k) => k === 'fw' || k.startsWith('__FW')).sort()), ['fw']);
  assert.deepEqual(errors, []);
});

test('number format, escaping, the shown line\'s port and the channel name cleaner', async (t) => {
  const { page } = await suite.open(t, { answers: { 'core:status': { value: { up: false, msg: '' } }, 'game:status': { value: {} } } });
  const results = await page.evaluate(() => {
    const saved = { lines, curLine };
    const out = {
      fmt: [9999, 10000, 12345, 'x', null, -15000, '2500'].map(fmt),
      esc: [esc(null), esc(undefined), esc(`<a href="x" title='y'>&</a>`), esc(0)],
    };
    lines = []; curLine = 3; out.noLines = curPort();
    lines = [{ id: 3, port: 3010 }]; out.listed = curPort();
    lines = [{ id: 3, port: 0 }]; out.zeroPort = curPort();
    lines = saved.lines; curLine = saved.curLine;
    out.clean = [
      'https://www.tiktok.com/@Some.User/live?x=1', 'xem TIKTOK.COM/@Abc_9 đi', '@ abc_1', 'Kênh: ABC', '..abc..', '!!!',
      'kenh_mot kenh_hai', '', null, undefined, '  @ten.kenh.  ',
    ].map(cleanUser);
    return out;
  });
  const vi = (n) => new Intl.NumberFormat('vi-VN').format(n);
  assert.deepEqual(results.fmt, ['9.999', '10K', '12,3K', '0', '0', vi(-15000), '2.500']);
  assert.equal(vi(-15000), '-15.000');
  assert.deepEqual(results.esc, ['', '', '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;', '0']);
  assert.equal(results.noLines, 3003);
  assert.equal(results.listed, 3010);
  assert.equal(results.zeroPort, 3003);
  assert.deepEqual(results.clean, ['some.user', 'abc_9', 'abc_1', 'abc', 'abc', '', 'kenh_hai', '', '', '', 'ten.kenh']);
});

test('a toast replaces the one on screen and keeps its own time; an error toast stays 5 s and keeps its colour', async (t) => {
  const { page } = await suite.open(t, { answers: { 'core:status': { value: { up: false, msg: '' } }, 'game:status': { value: {} } } });
  const classes = () => page.evaluate(() => document.getElementById('toast').className);
  await page.evaluate(() => toast('một'));
  assert.equal(await classes(), 'toast show');
  await page.clock.runFor(2000);
  await page.evaluate(() => toast('<b>hai</b>'));
  assert.equal(await page.evaluate(() => document.getElementById('toast').innerHTML), '&lt;b&gt;hai&lt;/b&gt;');
  await page.clock.runFor(2000);
  assert.equal(await classes(), 'toast show', 'the second toast has its own 2600 ms');
  await page.clock.runFor(700);
  assert.equal(await classes(), 'toast');
  await page.evaluate(() => toast('hỏng', true));
  await page.clock.runFor(4900);
  assert.equal(await classes(), 'toast show err');
  await page.clock.runFor(200);
  assert.equal(await classes(), 'toast err');
});

test('theme: the system preference, the stored choice over the desktop setting, and the toggle', async (t) => {
  const cases = [
    { what: 'system dark, nothing stored', colorScheme: 'dark', storage: {}, theme: 'system', attr: null, icon: 'sun' },
    { what: 'stored light beats the desktop dark', colorScheme: 'dark', storage: { 'fw-theme': 'light' }, theme: 'dark', attr: 'light', icon: 'moon' },
    { what: 'the desktop setting applies when nothing is stored', colorScheme: 'light', storage: {}, theme: 'dark', attr: 'dark', icon: 'sun' },
    { what: 'an odd stored value is ignored', colorScheme: 'light', storage: { 'fw-theme': 'blue' }, theme: 'system', attr: null, icon: 'moon' },
  ];
  for (const c of cases) {
    const answers = { ...coreUp(), 'app:info': { value: { basePort: 3001, theme: c.theme } } };
    const { page } = await suite.open(t, { answers, storage: c.storage, colorScheme: c.colorScheme });
    const seen = await page.evaluate(() => ({
      attr: document.documentElement.getAttribute('data-theme'),
      icon: document.querySelector('#btnTheme svg')?.getAttribute('class'),
      bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
    }));
    assert.equal(seen.attr, c.attr, c.what);
    assert.match(seen.icon, new RegExp(`lucide-${c.icon}`), c.what);
    assert.equal(seen.bg, c.icon === 'sun' ? '#0b0d12' : '#f3f5f8', c.what);
    if (c.what.startsWith('system dark')) {
      const from = await callCount(page);
      await page.click('#btnTheme');
      const after = await page.evaluate(() => ({ attr: document.documentElement.dataset.theme, stored: localStorage.getItem('fw-theme') }));
      assert.deepEqual(after, { attr: 'light', stored: 'light' });
      assert.deepEqual((await callsOf(page, from)).filter(([ch]) => ch === 'theme:set'), [['theme:set', ['light']]]);
      assert.match(await page.getAttribute('#btnTheme svg', 'class'), /lucide-moon/);
    }
  }
});

test('palette: the stored choice is selected, a change is stored, and an unknown one leaves cobalt', async (t) => {
  const checked = (page) => page.evaluate(() => document.querySelector('input[name="fw-pal"]:checked').value);
  const accent = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--acc').trim());
  const stored = await suite.open(t, { answers: coreUp(), storage: { 'fw-pal': 'emerald' }, colorScheme: 'dark' });
  assert.equal(await checked(stored.page), 'emerald');
  assert.equal(await accent(stored.page), '#10b981');
  assert.equal(await stored.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()), '#080d0e');
  await stored.page.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
  assert.equal(await accent(stored.page), '#059669');
  await stored.page.click('label.p-crimson');
  assert.equal(await stored.page.evaluate(() => localStorage.getItem('fw-pal')), 'crimson');
  assert.equal(await accent(stored.page), '#e11d48');
  const unknown = await suite.open(t, { answers: coreUp(), storage: { 'fw-pal': 'violet' } });
  assert.equal(await checked(unknown.page), 'cobalt');
  assert.equal(await accent(unknown.page), '#2563eb');
});

test('navigation shows one page at a time and the studio card stays light under the system dark', async (t) => {
  const { page } = await suite.open(t, { answers: coreUp(), colorScheme: 'dark' });
  const shown = () => page.evaluate(() => ({
    sections: [...document.querySelectorAll('main > section.page')].filter((s) => !s.hidden).map((s) => s.id),
    on: [...document.querySelectorAll('#nav a.on')].map((a) => a.dataset.p),
  }));
  assert.deepEqual(await shown(), { sections: ['p-live'], on: ['live'] });
  for (const p of ['assist', 'ctl', 'music', 'fans', 'fix', 'log', 'help', 'live']) {
    await page.click(`#nav a[data-p="${p}"]`);
    assert.deepEqual(await shown(), { sections: [`p-${p}`], on: [p] });
  }
  // The tab the core's messages send the user to ("Xem tab Nhật ký") is there under that name.
  assert.equal(await page.textContent('#nav a[data-p="log"]'), 'Nhật ký');
  await page.evaluate(() => { document.getElementById('stuMod').hidden = false; });
  const card = () => page.evaluate(() => getComputedStyle(document.querySelector('.upcard')).backgroundColor);
  assert.equal(await card(), 'rgb(255, 255, 255)');
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
  assert.equal(await card(), 'rgb(20, 24, 34)');
});

// Nothing on screen moves at rest, so the polls must leave the document as it is:
// WebKit lays out and paints again for every text or attribute written, even unchanged.
test('at rest the polls write nothing into the page, on every page', async (t) => {
  const { page } = await suite.open(t, { answers: coreUp() });
  for (const p of ['live', 'assist', 'ctl', 'music', 'fans', 'fix', 'log', 'help']) {
    await page.click(`#nav a[data-p="${p}"]`);
    // The page's own first drawing and loads are changes; the rounds after them are not.
    for (let round = 0; round < 3; round++) await tick(page, 2000);
    await page.evaluate(() => {
      window.writes = [];
      const where = (node) => {
        const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
        return element ? `${element.tagName}#${element.id || element.closest('[id]')?.id || ''}` : '?';
      };
      window.quietWatch = new MutationObserver((records) => {
        for (const record of records) writes.push(`${record.type} ${record.attributeName ?? ''} ${where(record.target)}`);
      });
      quietWatch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    for (let round = 0; round < 3; round++) await tick(page, 2000);
    const writes = await page.evaluate(() => { quietWatch.disconnect(); quietWatch.takeRecords(); return [...new Set(writes)]; });
    assert.deepEqual(writes, [], `page ${p}`);
  }
});

test('a broken avatar turns invisible in its place; other broken pictures are left alone', async (t) => {
  const { page } = await suite.open(t, { answers: coreUp() });
  await page.evaluate(() => {
    document.getElementById('p-fans').insertAdjacentHTML('beforeend',
      '<div class="board"><div class="r"><img class="av" id="a1" src="/missing-a.png"><span class="nm">x</span></div></div><img id="a2" src="/missing-b.png">');
  });
  await untilPage(page, () => document.getElementById('a1').style.visibility === 'hidden', null, { what: 'the hidden avatar' });
  assert.equal(await page.evaluate(() => document.getElementById('a2').style.visibility), '');
});

test('every control fits at 1260, 1080 and 860 px in both themes and all four palettes', async (t) => {
  const running = lineState(1, {
    game: { id: 'dua-xe', name: 'Đua xe đường phố siêu tốc phiên bản mùa hè' },
    tiktok: { connected: true, connecting: false, username: 'mot_ten_kenh_rat_dai_cua_ban', viewerCount: 123456, lastError: null, route: 'euler_backup', assist: 'switched_euler' },
    settings: { ttsEnabled: true, autoSim: true, output: 'dev:Loa ngoài rất dài (USB Audio Device)' },
    links: [
      { kind: 'studio', label: '🎥 TikTok LIVE Studio (nguồn Link)', url: 'http://fw.local.test:3001/game.html?obs=1&v=12150930&sound=1' },
      { kind: 'wifi', label: '📱 Điện thoại cùng Wi-Fi', url: 'http://192.168.1.20:3001/game.html?obs=1&v=12150930&max=40&sound=1&k=abcdef' },
    ],
  });
  const answers = coreUp({
    lines: [summary(1, { game: { name: 'Đua xe' }, connected: true }), summary(2, { game: { name: 'Bắn gà' } }), summary(3)],
    states: { 1: running },
    devices: ['Loa ngoài rất dài (USB Audio Device)', 'Tai nghe'],
    extra: { 'game:status': { value: { electron: { 1: { open: true, framed: true, shown: false, sz: '1080x1920' } }, chrome: [], autoOpen: {} } } },
  });
  for (const width of [1260, 1080, 860]) {
    const { page } = await suite.open(t, { answers, viewport: { width, height: 800 } });
    await page.evaluate(() => document.fonts.ready);
    await page.evaluate(() => { document.getElementById('eulerFold').open = true; document.getElementById('ttAssist').hidden = false; });
    for (const theme of ['light', 'dark']) {
      for (const palette of ['cobalt', 'amber', 'emerald', 'crimson']) {
        await page.evaluate(([th, pal]) => {
          document.documentElement.dataset.theme = th;
          document.querySelector(`input[name="fw-pal"][value="${pal}"]`).checked = true;
        }, [theme, palette]);
        for (const p of ['help', 'live']) {
          await page.evaluate((id) => go(id), p);
          const shot = await page.screenshot();
          assert.ok(shot.length > 1000);
          assert.deepEqual(await page.evaluate(cutControls), [], `${width} px, ${theme}, ${palette}, ${p}`);
        }
      }
    }
    const layout = await page.evaluate(() => ({
      stats: getComputedStyle(document.querySelector('.stats')).gridTemplateColumns.split(' ').length,
      cols: getComputedStyle(document.querySelector('.cols')).gridTemplateColumns.split(' ').length,
      shell: getComputedStyle(document.querySelector('.app-shell')).flexDirection,
    }));
    assert.deepEqual(layout, {
      stats: width <= 1260 ? 3 : 6,
      cols: width <= 1080 ? 1 : 2,
      shell: width <= 860 ? 'column' : 'row',
    }, `${width} px`);
  }
});

test('while the core is down only the native channels are asked and the page shows the offline view', async (t) => {
  const { page } = await suite.open(t, {
    answers: {
      'core:status': { value: { up: false, starting: false, msg: 'Lõi Fernwick tắt ngay khi bật (mã 3). Xem tab Nhật ký hoặc liên hệ hỗ trợ.', err: true } },
      'game:status': { value: { electron: {}, chrome: [], autoOpen: {} } },
      'ttwv:status': { value: { shown: {}, active: {}, blockVideo: true } },
    },
  });
  const from = await callCount(page);
  await tick(page);
  await tick(page);
  const calls = await callsOf(page, from);
  assert.deepEqual(calls.map(([ch]) => ch), ['core:status', 'game:status', 'ttwv:status', 'core:status', 'game:status', 'ttwv:status']);
  const all = await callsOf(page);
  assert.equal(all.filter(([ch]) => ch === 'rpc').length, 0, 'no core call at all');
  const view = await page.evaluate(() => ({
    chip: document.getElementById('coreChip').className,
    text: document.querySelector('#coreChip .txt').textContent,
    start: document.getElementById('btnStart').disabled,
    stop: document.getElementById('btnStop').hidden,
    stats: ['sViewers', 'sChat', 'sLike', 'sCoins', 'sActive', 'sTime'].map((id) => document.getElementById(id).textContent),
    games: document.getElementById('games').innerHTML,
    tabs: document.getElementById('lines').children.length,
    tabsShown: getComputedStyle(document.getElementById('lines')).display,
  }));
  assert.deepEqual(view, {
    chip: 'chip bad',
    text: 'Lõi Fernwick tắt ngay khi bật (mã 3). Xem tab Nhật ký hoặc liên hệ hỗ trợ.',
    start: true,
    stop: true,
    stats: ['—', '—', '—', '—', '—', '—'],
    games: '<div class="empty">Lõi Fernwick tắt ngay khi bật (mã 3). Xem tab Nhật ký hoặc liên hệ hỗ trợ.</div>',
    tabs: 0,
    tabsShown: 'none',
  });
  await page.evaluate(() => { window.__stub.answers['core:status'] = { value: { up: false, starting: false, msg: '', err: false } }; });
  await tick(page);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('coreChip').className, document.querySelector('#coreChip .txt').textContent,
    document.querySelector('#games .empty').textContent]), ['chip', 'Lõi đang tắt', 'Chưa kết nối được lõi']);
});
