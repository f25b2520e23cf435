// The music page in a real browser, served by a real core, alone and framed; the music
// methods it calls are answered by the test.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeRoot, rpcOk, useCore, waitFor } from './harness.mjs';
import { startBrowserSuite, untilPage } from './browser.mjs';
import { desktop, layoutProblems, phone, stubRpc } from './page_stubs.mjs';

// A root with the small game that the pages' tests against the real core use.
function smokeRoot() {
  const root = makeRoot();
  fs.cpSync(path.resolve(import.meta.dirname, '../fixtures/games/thu'), path.join(root, 'games', 'thu'), { recursive: true });
  return root;
}

const frame = `<!doctype html><meta charset="utf-8"><body style="margin:0">
<iframe id="f" src="/_music.html?embed=1" style="width:600px;height:300px;border:0"></iframe>
<script>window.heights = []; addEventListener('message', (e) => { if (e.source === f.contentWindow) heights.push(e.data); });</script>`;

const song = (key, extra = {}) => ({
  key, kind: key.startsWith('yt:') ? 'yt' : 'file', title: key.slice(3), author: '', duration: 0, size: 0, state: 'ready', pct: 0, error: '', on: true, url: `/_music/${key.slice(2)}`, ...extra,
});

describe('music page', () => {
  let suite;
  let folder;
  before(async () => {
    suite = await startBrowserSuite({ pages: { 'frame.html': frame } });
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-music-'));
  });
  after(() => { suite.close(); fs.rmSync(folder, { recursive: true, force: true }); });

  function store(overrides = {}) {
    return { ok: true, game: 'Đố vui', on: true, vol: 60, ytVol: 40, duck: 25, shuffle: false, tool: { state: 'ready', pct: 0, error: '' }, items: [], ...overrides };
  }

  // `m` is the store the page sees; answers add or replace methods.
  async function musicPage(t, m, { answers = {}, target = '/_music.html', route, ...options } = {}) {
    let calls;
    const opened = await suite.open(t, target, {
      ...options,
      route: async (page) => {
        calls = await stubRpc(page, { 'music.state': () => structuredClone(m.value), ...answers });
        if (route) await route(page);
      },
    });
    return { ...opened, calls };
  }

  const toast = (page, wanted) => untilPage(page, (text) => document.querySelector('#toast').textContent === text, wanted, { what: `toast ${wanted}` });
  const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
  const rows = (page) => untilPage(page, () => document.querySelectorAll('.song').length);

  test('durations and sizes as minutes and seconds, MB and KB; each state has its line', async (t) => {
    const m = { value: store({
      items: [
        song('yt:abc', { title: 'Lạc trôi', author: 'Sơn Tùng', duration: 119.6, size: Math.round(2.56 * 1048576) }),
        song('f:a.mp3', { duration: 61, size: 5000 }),
        song('f:b.mp3', { duration: 0, size: 100 }),
        song('f:c.mp3', { duration: -3, size: 0 }),
        song('yt:dl', { state: 'downloading', pct: 42, url: '' }),
        song('yt:bad', { state: 'error', error: 'Video riêng tư', url: '' }),
        song('yt:wait', { state: 'queued', url: '', on: false }),
      ],
    }) };
    const { page } = await musicPage(t, m);
    await rows(page);
    assert.deepEqual(await texts(page, '.song .sub'), [
      'YouTube · Sơn Tùng · 2:00 · 2.6 MB', 'File · 1:01 · 5 KB', 'File · 1 KB', 'File',
      'Đang tải 42%', 'Lỗi: Video riêng tư', 'Chờ tải…',
    ]);
    assert.equal(await page.textContent('#heading'), 'Nhạc nền · Đố vui');
    assert.deepEqual(await page.$$eval('.song', (nodes) => nodes.map((node) => node.classList.contains('off'))), [false, false, false, false, false, false, true]);
    assert.deepEqual(await page.$$eval('.song button[title="Tải lại"]', (nodes) => nodes.map((node) => node.closest('.song').dataset.key)), ['yt:bad']);
    assert.deepEqual(await page.$$eval('.song button[title="Nghe thử"]', (nodes) => nodes.map((node) => node.disabled)), [false, false, false, false, true, true, true]);
    assert.deepEqual([await page.inputValue('#vol'), await page.textContent('#ytVolPct'), await page.textContent('#duckPct')], ['60', '40%', '25%']);
  });

  test('the move buttons stop at the ends and send the whole new order', async (t) => {
    const m = { value: store({ items: [song('f:a.mp3'), song('f:b.mp3'), song('yt:c')] }) };
    const { page, calls } = await musicPage(t, m, {
      answers: { 'music.order': ({ keys }) => { m.value.items = keys.map((key) => m.value.items.find((item) => item.key === key)); return m.value; } },
    });
    await rows(page);
    const disabled = (title) => page.$$eval(`.song button[title="${title}"]`, (nodes) => nodes.map((node) => node.disabled));
    assert.deepEqual(await disabled('Lên'), [true, false, false]);
    assert.deepEqual(await disabled('Xuống'), [false, false, true]);
    await page.click('.song[data-key="f:a.mp3"] button[title="Xuống"]');
    await untilPage(page, () => document.querySelector('.song').dataset.key === 'f:b.mp3');
    await page.click('.song[data-key="yt:c"] button[title="Lên"]');
    await untilPage(page, () => document.querySelectorAll('.song')[1].dataset.key === 'yt:c');
    assert.deepEqual(calls.filter((call) => call.method === 'music.order').map((call) => call.params.keys),
      [['f:b.mp3', 'f:a.mp3', 'yt:c'], ['f:b.mp3', 'yt:c', 'f:a.mp3']]);
    assert.deepEqual(await texts(page, '.song .n'), ['1', '2', '3']);
  });

  test('files over 60 MB are not sent; the others are, one by one, as their own bytes, and one toast sums up', async (t) => {
    const small = path.join(folder, 'a.mp3');
    const again = path.join(folder, 'c.mp3');
    const big = path.join(folder, 'big.mp3');
    fs.writeFileSync(small, Buffer.from([1, 2, 3, 250]));
    fs.writeFileSync(again, 'cc');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 60 * 1048576 + 1);
    const m = { value: store() };
    const uploads = [];
    let release;
    const { page } = await musicPage(t, m, {
      route: async (opened) => {
        await opened.route('**/api/music/upload?*', async (route) => {
          const request = route.request();
          const name = new URL(request.url()).searchParams.get('name');
          uploads.push({ name, data: request.postDataBuffer(), type: request.headers()['content-type'] });
          if (uploads.length === 1) await new Promise((resolve) => { release = resolve; });
          m.value.items.push(song(`f:${name}`));
          const result = { ...m.value, added: name === 'a.mp3' };
          await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: null, result }) });
        });
      },
    });
    await page.setInputFiles('#picker', [small, big, again]);
    await untilPage(page, () => document.querySelector('#addFiles').textContent === 'Đang thêm 1/3…');
    assert.equal(await page.isDisabled('#addFiles'), true);
    await waitFor(() => release);
    release();
    await toast(page, 'Lỗi: "big.mp3" lớn hơn 60 MB, hãy chép thẳng vào thư mục kho');
    assert.deepEqual(uploads.map(({ name, data, type }) => [name, data.toString('hex'), type]),
      [['a.mp3', '010203fa', 'application/octet-stream'], ['c.mp3', '6363', 'application/octet-stream']]);
    assert.equal(await page.textContent('#addFiles'), '➕ Thêm file nhạc');
    assert.equal(await page.isEnabled('#addFiles'), true);
    await rows(page);

    await page.setInputFiles('#picker', [small, again]);
    await toast(page, 'Đã thêm 1 bài · 1 bài đã có sẵn');
  });

  test('framed with embed, the page posts its height on load, on every change and every 1.5 s', async (t) => {
    const m = { value: store({ items: Array.from({ length: 12 }, (_, i) => song(`f:${i}.mp3`)) }) };
    const { page } = await musicPage(t, m, { target: '/tts-cache/frame.html' });
    const inner = page.frameLocator('#f');
    await inner.locator('.song').first().waitFor();
    assert.equal(await inner.locator('html').getAttribute('class'), 'embed');
    const tall = await untilPage(page, () => {
      const last = window.heights.at(-1);
      return last && last.fwCustomH > 700 && last.fwCustomH;
    }, undefined, { what: 'the height of the long list' });
    assert.deepEqual(Object.keys(await page.evaluate(() => window.heights.at(-1))), ['fwCustomH']);
    // Nothing changes now, and the height still comes again and again.
    const seen = await page.evaluate(() => window.heights.length);
    await untilPage(page, (n) => window.heights.length >= n + 2, seen, { timeout: 6000 });
    m.value = store();
    // The frame must be able to shrink again: the height is the content's, not the frame's.
    await untilPage(page, (before) => window.heights.at(-1).fwCustomH < before - 300, tall, { what: 'the height of the empty store' });
    const { page: alone } = await musicPage(t, m);
    assert.equal(await alone.locator('html').getAttribute('class'), null);
  });

  test('a held slider is not moved by the poll; a released one sends its value', async (t) => {
    const m = { value: store({ vol: 60 }) };
    const { page, calls } = await musicPage(t, m, { clock: true, answers: { 'music.set': (params) => Object.assign(m.value, params) } });
    await untilPage(page, () => document.querySelector('#vol').value === '60');
    await page.focus('#vol');
    m.value = { ...m.value, vol: 30, ytVol: 80 };
    const seen = calls.length;
    await page.clock.runFor(1500);
    await waitFor(() => calls.length > seen);
    await untilPage(page, () => document.querySelector('#ytVol').value === '80');
    assert.equal(await page.inputValue('#vol'), '60');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.textContent('#volPct'), '65%');
    await page.$eval('#vol', (input) => input.dispatchEvent(new Event('change')));
    await waitFor(() => calls.some((call) => call.method === 'music.set'));
    assert.deepEqual(calls.find((call) => call.method === 'music.set').params, { vol: 65 });
    assert.equal(calls[0].body.jsonrpc, undefined);
  });

  test('switches, removal with confirmation, links, the tool line and failures', async (t) => {
    const m = { value: store({ on: false, tool: { state: 'error', pct: 0, error: 'Không tải được yt-dlp' }, items: [song('f:a.mp3', { title: 'Bài "một"' })] }) };
    const dialogs = [];
    const { page, calls } = await musicPage(t, m, {
      answers: {
        'music.set': (params) => Object.assign(m.value, params),
        'music.remove': ({ key }) => { m.value.items = m.value.items.filter((item) => item.key !== key); return m.value; },
        'music.retry': () => { m.value.tool = { state: 'downloading', pct: 12, error: '' }; return m.value; },
        'music.add': ({ text }) => {
          if (text === 'sai') throw new Error('Link không phải YouTube. Dán link bài hát hoặc playlist YouTube.');
          return { ...m.value, added: 2, dup: 1, errors: ['Video riêng tư', 'khác'] };
        },
      },
    });
    page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
    await rows(page);
    assert.equal(await page.textContent('#tool'), 'Không tải được yt-dlp Thử lại');
    await page.click('#tool button');
    await untilPage(page, () => document.querySelector('#tool').textContent === 'Đang tải công cụ YouTube lần đầu… 12%');

    await page.click('#on');
    await toast(page, 'Đã bật nhạc nền');
    await page.click('#shuffle');
    await untilPage(page, () => document.querySelector('#shuffle').classList.contains('on'));

    await page.click('#download');
    await toast(page, 'Dán link YouTube vào ô trước');
    await page.fill('#links', 'sai');
    await page.click('#download');
    await toast(page, 'Lỗi: Link không phải YouTube. Dán link bài hát hoặc playlist YouTube.');
    assert.equal(await page.inputValue('#links'), 'sai');
    await page.fill('#links', '  https://youtu.be/abc  ');
    await page.click('#download');
    await toast(page, 'Đã thêm 2 bài, đang tải · 1 bài đã có · Lỗi: Video riêng tư');
    assert.equal(await page.inputValue('#links'), '');

    await page.click('.song button[title="Nghe thử"]');
    await toast(page, 'Không phát được bài này');
    assert.equal(await page.textContent('.song button[title="Nghe thử"]'), '▶');

    await page.click('.song button[title="Xoá khỏi kho"]');
    await toast(page, 'Đã xoá');
    assert.deepEqual(dialogs, ['Xoá "Bài "một"" khỏi kho? File nhạc sẽ bị xoá khỏi máy.']);
    await untilPage(page, () => document.querySelector('#list').textContent.startsWith('Kho chưa có bài nào'));

    const sent = calls.filter((call) => call.method !== 'music.state').map((call) => [call.method, call.params]);
    assert.deepEqual(sent, [
      ['music.retry', { key: '' }], ['music.set', { on: true }], ['music.set', { shuffle: true }],
      ['music.add', { text: 'sai' }], ['music.add', { text: 'https://youtu.be/abc' }], ['music.remove', { key: 'f:a.mp3' }],
    ]);

    m.value = { ok: false, error: 'Chưa mở game, hoặc game này có kho nhạc riêng' };
    await untilPage(page, () => document.querySelector('#list').textContent === 'Chưa mở game, hoặc game này có kho nhạc riêng');
  });

  test('at phone and desktop width nothing scrolls sideways or is cut off', async (t) => {
    const long = 'Một bài hát có cái tên rất rất dài không có chỗ nào để ngắt dòng cả_'.repeat(2);
    const m = { value: store({ tool: { state: 'error', error: 'x'.repeat(300) }, items: Array.from({ length: 6 }, (_, i) => song(`yt:${i}`, { title: long, author: long, state: i === 3 ? 'error' : 'ready', error: 'lỗi', duration: 300, size: 9e6 })) }) };
    for (const viewport of [phone, desktop]) {
      const { page } = await musicPage(t, m, { viewport });
      await rows(page);
      assert.deepEqual(await layoutProblems(page), [], `${viewport.width} px`);
    }
  });

  test('against the real core: no game, then the shared store of a running game', async (t) => {
    const core = await useCore(t, { root: smokeRoot() });
    const { page, logs } = await suite.open(t, core.url('/_music.html'));
    await untilPage(page, () => document.querySelector('#toast').textContent === 'Lỗi: Chưa mở game, hoặc game này có kho nhạc riêng',
      null, { what: 'the error without a game' });
    assert.equal(await page.textContent('#heading'), 'Nhạc nền');
    await rpcOk(core, 'core.start', { game: 'thu' });
    await page.reload();
    await untilPage(page, () => document.querySelector('#heading').textContent === 'Nhạc nền · Thử nhanh', null, { what: 'the heading' });
    assert.match(await page.textContent('#list'), /^Kho chưa có bài nào/);
    const on = await page.isChecked('#on');
    await page.click('#on');
    await waitFor(async () => (await rpcOk(core, 'music.state')).on === !on, { what: 'the switch reaching the store' });
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  });
});
