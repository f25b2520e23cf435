// The log, repair and help pages and the update notices in headless Chromium
// with a stub bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFrontSuite, coreUp, lineState, summary, callsOf, callCount, tick, setAnswers, untilPage } from './front_stub.mjs';

let suite;
before(async () => { suite = await startFrontSuite(); });
after(() => suite?.close());

const toastOf = (page) => page.evaluate(() => [document.getElementById('toast').textContent, document.getElementById('toast').className]);
const untilToast = (page, text) => untilPage(page, (want) => document.getElementById('toast').textContent === want, text, { what: text });
const callsTo = async (page, channel, from = 0) => (await callsOf(page, from)).filter(([ch]) => ch === channel).map(([, args]) => args);
const logText = (lines) => Array.from({ length: lines }, (_, i) => `[Lõi] dòng ${i + 1}`).join('\n');

test('the log follows new text only when the view is at its end, and an empty log says so', async (t) => {
  const answers = coreUp({ extra: { 'log:read': { value: { size: 0, text: '' } }, 'folder:open': { value: true } } });
  const { page, errors } = await suite.open(t, { answers });
  await page.click('#nav a[data-p="fix"]');
  await page.evaluate(() => go('log'));
  await untilPage(page, () => document.getElementById('log').textContent === '(chưa có nhật ký)', null, { what: 'the empty log' });
  const view = () => page.evaluate(() => {
    const log = document.getElementById('log');
    return { top: Math.round(log.scrollTop), bottom: Math.round(log.scrollHeight - log.clientHeight), lines: log.textContent.split('\n').length };
  });
  const grow = async (size, lines) => {
    await setAnswers(page, { 'log:read': { value: { size, text: logText(lines) } } });
    await tick(page, 2000);
    await untilPage(page, (n) => document.getElementById('log').textContent.split('\n').length === n, lines, { what: `${lines} lines` });
  };
  await grow(100, 200);
  let v = await view();
  assert.ok(v.bottom > 0 && v.top === v.bottom, 'at the end');
  await page.evaluate(() => { document.getElementById('log').scrollTop = 0; });
  await grow(200, 300);
  assert.equal((await view()).top, 0, 'a reader who scrolled up keeps the place');
  await page.evaluate(() => { const log = document.getElementById('log'); log.scrollTop = log.scrollHeight - log.clientHeight - 20; });
  await grow(300, 400);
  v = await view();
  assert.equal(v.top, v.bottom, 'within 30 px of the end it follows');
  // The same size paints nothing; opening the page again shows the end.
  await page.evaluate(() => { document.getElementById('log').scrollTop = 0; });
  await tick(page, 2000);
  assert.equal((await view()).top, 0);
  await page.evaluate(() => { go('fix'); go('log'); });
  await untilPage(page, () => { const l = document.getElementById('log'); return l.scrollTop > 0 && l.scrollTop === l.scrollHeight - l.clientHeight; }, null,
    { what: 'the end on a visit' });
  await page.uncheck('#logFollow');
  await page.evaluate(() => { document.getElementById('log').scrollTop = 0; });
  await grow(400, 500);
  assert.equal((await view()).top, 0, 'without following the view never moves');
  await page.click('#btnLogDir');
  await untilPage(page, () => window.__stub.calls.some((c) => c.ch === 'folder:open'), null, { what: 'the folder' });
  assert.deepEqual(await callsTo(page, 'folder:open'), [['data']]);
  assert.deepEqual(errors, []);
});

test('the repair page: line and window texts, connection details, and every action asks first and shows its failure', async (t) => {
  const lines = [summary(1, { connected: true }), summary(2, { game: { id: 'g' } })];
  const states = { 1: lineState(1, { debug: undefined }), 2: lineState(2, { game: { id: 'g' }, debug: { desiredChannel: 'kenh', ttMode: 'euler_first', tiktok: { roomId: '77', route: 'euler', lastError: '' }, liveStats: { chat: 3, gift: 1 }, base: '/opt/fw' } }) };
  const answers = coreUp({ lines, states, extra: {
    'game:status': { value: { electron: {}, chrome: [2, 3], autoOpen: {} } }, 'chrome:refresh': { value: [2, 3] },
    confirm: { values: [false, true] }, 'core:restart': { value: { up: false, starting: false, msg: 'Không bật được lõi: cổng 3001 đang bận', err: true } },
  } });
  const { page, errors } = await suite.open(t, { answers });
  await page.click('#nav a[data-p="fix"]');
  const dbg = () => page.evaluate(() => [...document.querySelectorAll('#dbg > div')].map((d) => d.textContent));
  assert.equal(await page.textContent('#lineInfo'), 'Line 1 · cổng 3001 · line chính không xoá được');
  assert.equal(await page.evaluate(() => document.getElementById('btnLineDel').disabled), true);
  assert.equal(await page.textContent('#chromeInfo'),
    'Đang có cửa sổ Chrome do app cũ mở ở Line 2, 3. Bấm "Chuyển" để đóng nó và mở cửa sổ game mới (live sẽ ngắt tiếng 1-2 giây).');
  assert.equal(await page.evaluate(() => document.getElementById('btnChromeSwap').disabled), true);
  assert.deepEqual(await dbg(), ['Kênh: —', 'Phòng: —', 'Chế độ / Đường truyền: auto / —', 'Lỗi gần nhất: —', 'Thử lại lúc: —',
    'Sự kiện: bình luận 0 · tim 0 · quà 0 · vào 0 · chặn tục 0', 'Thư mục: —']);

  // Restart while a line is live: refused once, then accepted and failing.
  let from = await callCount(page);
  await page.click('#btnRestart');
  await page.click('#btnRestart');
  await untilToast(page, 'Không bật được lõi: cổng 3001 đang bận');
  assert.deepEqual(await callsTo(page, 'confirm', from), [
    ['Khởi động lại Fernwick?', 'ĐANG LIVE: làm vậy sẽ cắt game + tiếng trên live.', true],
    ['Khởi động lại Fernwick?', 'ĐANG LIVE: làm vậy sẽ cắt game + tiếng trên live.', true],
  ]);
  assert.equal((await callsTo(page, 'core:restart', from)).length, 1);
  assert.deepEqual(await toastOf(page), ['Không bật được lõi: cổng 3001 đang bận', 'toast show err']);

  await setAnswers(page, { confirm: { value: true }, 'core:stop': { reject: 'Không tắt được lõi' } });
  from = await callCount(page);
  await page.click('#btnCoreStop');
  await untilToast(page, 'Không tắt được lõi');
  assert.deepEqual(await callsTo(page, 'confirm', from),
    [['Tắt Fernwick?', 'ĐANG LIVE: live sẽ mất game + tiếng.\nTắt lõi và mọi cửa sổ game. App vẫn mở.', true]]);
  assert.equal((await toastOf(page))[1], 'toast show err');

  // Line 2: its details, the window switch, and a removal the core refuses before one it takes.
  await page.evaluate(() => switchLine(2));
  await untilPage(page, () => st && st.line.id === 2 && !busy && document.getElementById('lineInfo').textContent === 'Line 2 · cổng 3002', null, { what: 'line 2' });
  assert.equal(await page.evaluate(() => document.getElementById('btnChromeSwap').disabled), false);
  assert.deepEqual((await dbg()).slice(0, 6), ['Kênh: @kenh', 'Phòng: 77', 'Chế độ / Đường truyền: euler_first / euler', 'Lỗi gần nhất: —', 'Thử lại lúc: —',
    'Sự kiện: bình luận 3 · tim 0 · quà 1 · vào 0 · chặn tục 0']);
  await setAnswers(page, { 'rpc:lines.remove': { reject: 'Line 2 đang chạy. Dừng game và ngắt kênh trước khi xoá.' }, 'game:close': { value: true } });
  from = await callCount(page);
  await page.click('#btnLineDel');
  await untilToast(page, 'Line 2 đang chạy. Dừng game và ngắt kênh trước khi xoá.');
  assert.deepEqual(await callsTo(page, 'confirm', from), [['Xoá Line 2?', 'Dữ liệu vẫn giữ trong data/line-2.', true]]);
  assert.equal(await page.evaluate(() => curLine), 2);
  assert.deepEqual(await callsTo(page, 'game:close', from), []);
  await setAnswers(page, { 'rpc:lines.remove': { value: { ok: true } } });
  from = await callCount(page);
  await page.click('#btnLineDel');
  await untilToast(page, 'Đã xoá Line 2.');
  assert.deepEqual((await callsOf(page, from)).filter(([ch, args]) => ch === 'game:close' || args?.[1] === 'lines.remove').map(([ch, args]) => [ch, args]),
    [['rpc', [3001, 'lines.remove', { id: 2 }, 20000]], ['game:close', [2]]]);
  assert.equal(await page.evaluate(() => curLine), 1);
  assert.deepEqual(errors, []);
});

test('the help page: the contact card, the update box, its progress and done texts, and the error report', async (t) => {
  const last = { newer: true, latest: '2.5.0', notes: 'Sửa lỗi <b>kết nối</b>', url: 'https://fernwick.vn/2.5.0.zip', date: '2026-12-01' };
  const answers = coreUp({ extra: {
    'upd:cached': { value: { current: '2.4.28', contact: { name: '', zalo: '', facebook: 'https://www.facebook.com/fernwick.vn', note: '' }, last } },
    'ext:open': { value: true },
    'upd:install': { values: [{ ok: false, cancelled: true }, { ok: false, error: 'Hết mạng' }] },
    'help:export': { values: [{ ok: true, path: null }, { ok: false, error: 'Ổ đầy' }, { ok: true, path: '/tmp/bao-loi.txt' }] },
  } });
  const { page, errors } = await suite.open(t, { answers });
  await page.click('#nav a[data-p="help"]');
  await untilPage(page, () => document.getElementById('vCur').textContent === '2.4.28', null, { what: 'the version' });
  // Only what the update server configured is shown, with the buttons that need it.
  const card = () => page.evaluate(() => ({
    rows: [...document.querySelectorAll('#hRows .r')].map((r) => r.textContent),
    buttons: [...document.querySelectorAll('#hBtns [data-h]')].map((b) => b.dataset.h),
  }));
  assert.deepEqual(await card(), { rows: ['Facebookfacebook.com/fernwick.vn'], buttons: ['facebook'] });
  assert.deepEqual([await page.textContent('#hName'), await page.textContent('#hNote')], ['Chủ tool Fernwick', 'Gặp lỗi hay cần hướng dẫn, nhắn mình.']);
  await page.evaluate(() => paintContact(null));
  assert.deepEqual(await card(), { rows: [], buttons: [] });
  const zalo = '0912 345 678';
  await page.evaluate((number) => paintContact({ zalo: number, facebook: 'https://www.facebook.com/fernwick.vn' }), zalo);
  assert.deepEqual(await card(), { rows: [`Zalo${zalo}`, 'Facebookfacebook.com/fernwick.vn'], buttons: ['zalo', 'copy', 'facebook'] });
  await page.click('#hBtns [data-h="zalo"]');
  await page.click('#hBtns [data-h="facebook"]');
  await page.click('#hBtns [data-h="copy"]');
  await untilToast(page, 'Đã copy số Zalo');
  assert.deepEqual(await callsTo(page, 'ext:open'), [[`https://zalo.me/${encodeURIComponent(zalo)}`], ['https://www.facebook.com/fernwick.vn']]);
  assert.deepEqual(await callsTo(page, 'clip:write'), [[zalo]]);

  assert.deepEqual(await page.evaluate(() => [document.getElementById('updBox').className, document.getElementById('updDot').hidden,
    document.querySelector('#updBox b').textContent, document.querySelector('#updBox pre').textContent]),
    ['upd mt new', false, 'Có bản cập nhật 2.5.0', 'Sửa lỗi <b>kết nối</b>']);
  const progress = [
    [{ step: 'download', pct: 20, got: 10485760, total: 52428800 }, 'Đang tải… 20% (10/50 MB)'],
    [{ step: 'download', pct: 40, got: 5, total: 0 }, 'Đang tải… 40%'],
    [{ step: 'extract' }, 'Đang giải nén…'],
    [{ step: 'done' }, 'Xong, app tự tắt và mở lại…'],
  ];
  for (const [event, text] of progress) {
    await page.evaluate((e) => window.__stub.emit('upd:progress', e), event);
    assert.equal(await page.textContent('#updProg'), text);
  }
  // The native confirmation refused: no toast; then a failed download says why.
  await page.evaluate(() => toast('trước'));
  await page.click('#btnUpdGet');
  await untilPage(page, () => !document.getElementById('btnUpdGet').disabled && window.__stub.calls.some((c) => c.ch === 'upd:install'), null, { what: 'the refusal' });
  assert.deepEqual(await toastOf(page), ['trước', 'toast show']);
  assert.equal(await page.textContent('#updProg'), '');
  await page.click('#btnUpdGet');
  await untilToast(page, 'Cập nhật lỗi: Hết mạng');

  for (const [done, text] of [[{ ok: true, version: '2.5.0' }, 'Đã cập nhật lên bản 2.5.0'],
    [{ ok: false }, 'Cập nhật chưa xong, vẫn chạy bản cũ. Nhắn Zalo shop kèm file báo lỗi.']]) {
    await page.evaluate((d) => window.__stub.emit('upd:done', d), done);
    assert.deepEqual(await toastOf(page), [text, 'toast show']);
  }

  // Checks: up to date, a failure, a newer version without a download address.
  const checks = [
    [{ ok: true, current: '2.4.28', latest: '2.4.28', newer: false }, 'upd mt', 'Bạn đang dùng bản mới nhất.', true],
    [{ ok: false, error: 'Không kết nối được máy chủ cập nhật' }, 'upd mt err', 'Không kết nối được máy chủ cập nhật', true],
    [{ ok: true, latest: '2.6.0', newer: true }, 'upd mt new', 'Có bản cập nhật 2.6.0Nhắn Zalo để nhận bản mới.', false],
  ];
  for (const [answer, cls, text, dot] of checks) {
    await setAnswers(page, { 'upd:check': { value: answer } });
    await page.click('#btnUpd');
    await untilPage(page, () => document.getElementById('btnUpd').textContent === 'Kiểm tra cập nhật' && !document.getElementById('btnUpd').disabled, null, { what: 'the check' });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('updBox').className, document.getElementById('updBox').textContent,
      document.getElementById('updDot').hidden]), [cls, text, dot]);
  }

  // A newer version found by the native side on another page.
  await page.click('#nav a[data-p="live"]');
  await page.evaluate(() => { document.getElementById('updDot').hidden = true; window.__stub.emit('upd:found', { ok: true, latest: '2.7.0', newer: true }); });
  assert.deepEqual([await page.evaluate(() => document.getElementById('updDot').hidden), (await toastOf(page))[0]],
    [false, 'Có bản cập nhật 2.7.0. Xem ở mục Hỗ trợ.']);

  // The error report: cancelled says nothing, a failure says why, a saved file says where to send it.
  await page.click('#nav a[data-p="help"]');
  await page.evaluate(() => toast('trước'));
  await page.click('#btnBugExport');
  await untilPage(page, () => window.__stub.calls.some((c) => c.ch === 'help:export') && !document.getElementById('btnBugExport').disabled, null, { what: 'the export' });
  assert.equal((await toastOf(page))[0], 'trước');
  await page.click('#btnBugExport');
  await untilToast(page, 'Không lưu được file báo lỗi: Ổ đầy');
  await page.click('#btnBugExport');
  await untilToast(page, 'Đã lưu file báo lỗi. Gửi file này qua Zalo cho người bán.');
  assert.deepEqual(errors, []);
});
