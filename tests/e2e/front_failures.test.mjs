// What the main window does when a call fails, in headless Chromium with a stub
// bridge: a failure of what the user asked for is told in an error toast, and a
// failure of what the page reads by itself leaves a warning with its context.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFrontSuite, coreUp, tick, setAnswers, untilPage } from './front_stub.mjs';

let suite;
before(async () => { suite = await startFrontSuite(); });
after(() => suite?.close());

const toastOf = (page) => page.evaluate(() => [document.getElementById('toast').textContent, document.getElementById('toast').className]);

test('a refused call of a button the user pressed is told in an error toast', async (t) => {
  // [page, button, channel]; each channel refuses with its own text.
  const cases = [
    ['live', '#btnEulerGet', 'ext:open'],
    ['live', '#btnTtWin', 'ttwv:show'],
    ['live', '#btnLiveShow', 'live:show'],
    ['live', '#btnWinReload', 'game:reload'],
    ['ctl', '#btnAdmin', 'admin:open'],
    ['log', '#btnLogDir', 'folder:open'],
    ['help', '#btnUpd', 'upd:check'],
    ['assist', '#btnRdSkip', 'assist:skip'],
    ['assist', '#btnRdClear', 'assist:clear'],
    ['assist', '#vnBtn', 'tts:start'],
  ];
  const refusals = Object.fromEntries(cases.map(([, , ch]) => [ch, { reject: `Không làm được ${ch}` }]));
  const { page, errors } = await suite.open(t, { answers: coreUp({ extra: {
    ...refusals, 'log:read': { value: { size: 0, text: '' } }, 'upd:cached': { value: { current: '2.4.28' } },
    'assist:get': { value: { cfg: { fan: {}, reader: {} }, overlay: null, book: {}, reader: {} } }, 'tts:status': { value: {} },
  } }) });
  for (const [where, button, ch] of cases) {
    await page.evaluate((p) => { go(p); toast('trước'); }, where);
    // Some of these buttons show only in a state this page is not in; the press is the same.
    await page.evaluate((selector) => document.querySelector(selector).click(), button);
    await untilPage(page, (want) => document.getElementById('toast').textContent === want, `Không làm được ${ch}`, { what: `the refusal of ${ch}` });
    assert.deepEqual(await toastOf(page), [`Không làm được ${ch}`, 'toast show err'], button);
  }
  assert.deepEqual(errors, []);
});

test('a failed read the page makes by itself leaves a warning that says what it was reading', async (t) => {
  const { page, errors, logs } = await suite.open(t, { answers: coreUp({ extra: { 'app:info': { reject: 'Không có thông tin' } } }) });
  assert.ok(logs.some((text) => text.includes('[Giao diện] không đọc được thông tin chương trình')), logs.join('\n'));
  // [answers of the next poll, the warning it leaves]
  const cases = [
    [{ 'rpc:lines.list': { reject: 'Lõi bận' } }, '[Giao diện] không đọc được danh sách line'],
    [{ 'ttwv:status': { reject: 'Trình duyệt ngầm bận' } }, '[Giao diện] không đọc được trạng thái trình duyệt ngầm'],
    [{ 'game:status': { reject: 'Cửa sổ bận' } }, '[Giao diện] không hỏi được trạng thái lõi và cửa sổ game'],
  ];
  for (const [answers, warning] of cases) {
    const from = logs.length;
    await setAnswers(page, answers);
    await tick(page);
    assert.ok(logs.slice(from).some((text) => text.includes(warning)), `${warning} in:\n${logs.slice(from).join('\n')}`);
  }
  assert.deepEqual(errors, []);
});
