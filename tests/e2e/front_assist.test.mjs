// The live assistant page in headless Chromium with a stub bridge: the batched
// settings writer, the speech engine panels and the overlay preview's drag.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFrontSuite, coreUp, callsOf, setAnswers, untilPage } from './front_stub.mjs';
import { keepScreenshot } from './browser.mjs';

let suite;
before(async () => { suite = await startFrontSuite(); });
after(() => suite?.close());

const defaults = {
  fan: {
    on: false, mode: 'board', style: 'gold', metric: 'score', top: 5, title: 'TOP FAN', periods: ['live'], rotateSec: 12,
    avatar: true, score: true, tickerSpeed: 'normal',
    pos: { board: { x: 0.04, y: 0.16, w: 0.44 }, ticker: { x: 0, y: 0.1, w: 1 }, row: { x: 0.03, y: 0.1, w: 0.94 } },
    rules: { gift: 10, comment: 2, like: 0.2, follow: 20, share: 10 },
  },
  reader: {
    on: false, engine: 'google', voice: '', rate: 1, volume: 1,
    read: { comment: true, gift: true, follow: true, share: false, join: false }, skipCommands: true,
    tpl: { comment: '{ten} nói {noidung}', gift: 'Cảm ơn {ten} đã tặng {so} {qua}', follow: 'Cảm ơn {ten} đã theo dõi', share: 'Cảm ơn {ten} đã chia sẻ', join: 'Chào {ten}' },
    minLen: 2, maxLen: 80, userGapSec: 15, maxWaitSec: 20, giftFrom: 1, prefix: '', banned: '', skipUsers: '',
  },
  safe: { top: 0.13, bottom: 0.2 },
};
const overlay = { safe: defaults.safe, fan: { ...defaults.fan, pos: defaults.fan.pos.board, boards: [{ period: 'live', label: 'Buổi live này', rows: [] }] } };
const got = (cfg = defaults, over = {}) => ({ cfg, book: { channel: 'kenh', users: 3 }, reader: { now: '', queue: 0 }, channel: 'kenh', overlay, ...over });

const sets = async (page) => (await callsOf(page)).filter(([ch]) => ch === 'assist:set').map(([, args]) => args[0]);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

async function openAssist(t, answers) {
  const opened = await suite.open(t, { answers: coreUp({ extra: answers }) });
  await opened.page.evaluate(() => go('assist'));
  return opened;
}

test('changes are sent in one batch; one made before the first answer is kept and a failed send is tried again', async (t) => {
  const { page, errors } = await openAssist(t, { 'assist:get': { hold: true }, 'assist:set': { values: [{ ok: false, error: 'Thay đổi cài đặt không hợp lệ' }, defaults] } });
  assert.deepEqual(await Promise.all(['rdLbl', 'afLbl', 'rdQueue', 'rdRateV', 'rdVolV'].map((id) => text(page, id))),
    ['Đang tắt', 'Đang ẩn', '—', '1,00×', '100%']);
  assert.equal(await page.evaluate(() => document.getElementById('afStyles').children.length), 0);

  // Before any settings came: the change waits for the batch all the same.
  await page.click('#asTabs button[data-sub="top"]');
  await page.evaluate(() => { const el = document.getElementById('afTitle'); el.focus(); });
  for (const key of 'ABCDE') { await page.keyboard.type(key); await page.clock.runFor(100); }
  assert.deepEqual(await sets(page), []);
  await page.clock.runFor(300);
  await untilPage(page, () => window.__stub.calls.filter((c) => c.ch === 'assist:set').length === 1, null, { what: 'one send' });
  assert.deepEqual(await sets(page), [{ fan: { title: 'ABCDE' } }]);
  await untilPage(page, () => document.getElementById('toast').textContent === 'Thay đổi cài đặt không hợp lệ', null, { what: 'the error' });

  // The failed change rides along with the next one.
  await page.evaluate(() => { const el = document.getElementById('rdOn'); el.checked = true; el.dispatchEvent(new Event('change')); });
  await page.clock.runFor(300);
  await untilPage(page, () => window.__stub.calls.filter((c) => c.ch === 'assist:set').length === 2, null, { what: 'the second send' });
  assert.deepEqual((await sets(page))[1], { fan: { title: 'ABCDE' }, reader: { on: true } });
  assert.deepEqual(errors, []);
});

// The frame may take the pointer's last move after the clock has been moved on, which
// would leave its pause unstarted: the clock keeps moving while the condition is awaited.
async function afterTimers(page, check, what) {
  const end = Date.now() + 20000;
  for (;;) {
    await page.clock.runFor(100);
    if (await page.evaluate(check)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
  }
}

test('the form fills from the answer, and only the preview frame moves the board, within bounds', async (t) => {
  const { page, errors } = await openAssist(t, { 'assist:get': { value: got() }, 'assist:set': { value: defaults } });
  await untilPage(page, () => document.getElementById('bkInfo').textContent !== '', null, { what: 'the first load' });
  assert.equal(await text(page, 'bkInfo'), '@kenh · 3 người');
  assert.equal(await page.evaluate(() => document.getElementById('afTitle').value), 'TOP FAN');
  assert.equal(await page.evaluate(() => document.getElementById('afStyles').children.length), 10);

  // A message of the page itself, or one with a mode of no layout, moves nothing.
  await page.evaluate(() => {
    window.postMessage({ type: 'fanpos', mode: 'board', pos: { x: 0.5, y: 0.5, w: 0.5 } }, '*');
    document.getElementById('pvFrame').contentWindow.parent.postMessage({ type: 'fanpos', mode: '__proto__', pos: { x: 1, y: 1, w: 1 } }, '*');
  });
  await page.clock.runFor(400);
  assert.deepEqual(await sets(page), []);

  const frame = page.frameLocator('#pvFrame');
  await frame.locator('#fanWrap').waitFor({ state: 'visible' });
  const box = await frame.locator('#fanWrap').boundingBox();
  const stage = await page.locator('#pvFrame').boundingBox();
  // The pointer stays inside the frame; the board's edges stop at their limits first.
  await page.mouse.move(box.x + 2, box.y + 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 2 + stage.width * 0.9, box.y + 2 + stage.height * 0.82, { steps: 4 });
  await page.mouse.up();
  await afterTimers(page, () => window.__stub.calls.some((c) => c.ch === 'assist:set'), 'the new place');
  assert.deepEqual(await sets(page), [{ fan: { pos: { board: { x: 0.56, y: 0.97, w: 0.44 } } } }]);

  // The handle: never narrower than 22% of the stage for the board layout. The
  // stand-in's answer puts the board back at its stored place first.
  await untilPage(page, () => document.getElementById('pvFrame').contentDocument.getElementById('fanWrap').style.left === '4vw', null,
    { what: 'the board at its stored place' });
  const grip = await frame.locator('#grip').boundingBox();
  await page.mouse.move(grip.x + 7, grip.y + 7);
  await page.mouse.down();
  await page.mouse.move(grip.x + 7 - stage.width * 0.4, grip.y + 7, { steps: 4 });
  await page.mouse.up();
  await afterTimers(page, () => window.__stub.calls.filter((c) => c.ch === 'assist:set').length === 2, 'the new width');
  const width = (await sets(page))[1].fan.pos.board;
  assert.equal(width.w, 0.22);
  assert.equal(width.x, 0.04);
  assert.deepEqual(errors, []);
});

test('the speech panels follow the engine state; a deleted voice is given up only when the server removed it', async (t) => {
  const cfg = { ...defaults, reader: { ...defaults.reader, engine: 'vieneu', voice: 'c1' } };
  const voices = [{ id: 'p1', label: 'Hải Đăng' }, { id: 'c1', label: 'Của tôi', kind: 'clone' }, { id: 'p2', label: 'Mai' }];
  const status = { google: [{ id: 'vi', label: 'Giọng Google' }], vieneu: { state: 'ready', msg: '', voices, log: [] }, omni: { state: 'missing', msg: '', gpu: false, voices: [], log: [] } };
  const { page, errors } = await openAssist(t, {
    'assist:get': { value: got(cfg) }, 'assist:set': { value: cfg }, 'tts:status': { value: status },
    'tts:vnDelete': { values: [{ ok: false, error: 'bận', status }, { ok: true, status }] },
  });
  await untilPage(page, () => document.getElementById('bkInfo').textContent !== '', null, { what: 'the first load' });
  await page.click('#asTabs button[data-sub="tts"]');
  await untilPage(page, () => document.getElementById('vnState').textContent.startsWith('Sẵn sàng'), null, { what: 'the engine state' });
  assert.equal(await text(page, 'vnState'), 'Sẵn sàng · 3 giọng');
  assert.equal(await page.evaluate(() => document.getElementById('vnBtn').hidden), true);
  assert.equal(await page.evaluate(() => document.getElementById('vnClone').hidden), false);
  assert.equal(await page.evaluate(() => document.getElementById('rdVoice').value), 'c1');
  assert.equal(await page.evaluate(() => document.querySelector('#rdEngine option[value="omni"]').hidden), true);

  await page.click('[data-vndel="c1"]');
  await untilPage(page, () => window.__stub.calls.some((c) => c.ch === 'tts:vnDelete'), null, { what: 'the first delete' });
  await page.clock.runFor(400);
  assert.deepEqual(await sets(page), []);
  await page.click('[data-vndel="c1"]');
  await untilPage(page, () => window.__stub.calls.filter((c) => c.ch === 'tts:vnDelete').length === 2, null, { what: 'the second delete' });
  await page.clock.runFor(400);
  await untilPage(page, () => window.__stub.calls.some((c) => c.ch === 'assist:set'), null, { what: 'the voice given up' });
  assert.deepEqual(await sets(page), [{ reader: { voice: '' } }]);

  await setAnswers(page, { 'tts:status': { value: { ...status, vieneu: { state: 'missing', msg: 'chưa tải', voices: [], log: [] } } } });
  await page.clock.runFor(1500);
  await untilPage(page, () => document.getElementById('vnState').textContent.startsWith('Chưa cài'), null, { what: 'the missing state' });
  assert.equal(await text(page, 'vnState'), 'Chưa cài VieNeu · chưa tải');
  assert.equal(await text(page, 'vnBtn'), 'Cài VieNeu (~1,2 GB)');
  // The install asks first, naming its folder the way this system writes paths.
  await setAnswers(page, { confirm: { value: false } });
  const asked = (await callsOf(page)).length;
  await page.click('#vnBtn');
  await untilPage(page, (from) => window.__stub.calls.slice(from).some((c) => c.ch === 'confirm'), asked, { what: 'the question' });
  assert.deepEqual((await callsOf(page, asked)).filter(([ch]) => ch === 'confirm').map(([, args]) => args), [['Cài giọng đọc VieNeu?',
    'Tải khoảng 1,2 GB về thư mục Fernwick/giong_doc_vieneu (cần mạng, vài phút). Cài xong dùng không cần mạng.', false]]);
  assert.equal((await callsOf(page)).some(([ch]) => ch === 'tts:install'), false);
  assert.deepEqual(errors, []);
});

// The window opens at 1320 x 880 and can be made as narrow as 1000 px; 1081 px is the
// narrowest width that still keeps the side column beside the form.
test('the engine and voice pickers stand side by side, each whole in its own field, at every window width', async (t) => {
  const status = {
    google: [{ id: 'vi', label: 'Giọng Google tiếng Việt (nữ, miền Bắc)' }],
    vieneu: { state: 'missing', msg: '', voices: [], log: [] },
    omni: { state: 'missing', msg: '', gpu: false, voices: [], log: [] },
  };
  for (const [width, height] of [[1320, 880], [1081, 720], [1000, 640], [860, 640]]) {
    const { page, errors } = await suite.open(t, {
      viewport: { width, height }, answers: coreUp({ extra: { 'assist:get': { value: got() }, 'tts:status': { value: status } } }),
    });
    await page.evaluate(() => go('assist'));
    await page.click('#asTabs button[data-sub="tts"]');
    await untilPage(page, () => document.getElementById('rdVoice').options.length > 0, null, { what: 'the voices' });
    await page.evaluate(() => document.fonts.ready);
    const boxes = await page.evaluate(() => Object.fromEntries(['rdEngine', 'rdVoice'].map((id) => {
      const control = document.getElementById(id);
      const own = control.getBoundingClientRect();
      const field = control.closest('.field').getBoundingClientRect();
      return [id, { left: own.left, right: own.right, top: own.top, bottom: own.bottom, fieldLeft: field.left, fieldRight: field.right }];
    })));
    await keepScreenshot(page, `front-assist-voices-${width}`, { clip: await page.locator('#rdEngine').evaluate((el) => {
      const panel = el.closest('.panel').getBoundingClientRect();
      return { x: panel.left, y: panel.top, width: panel.width, height: Math.min(panel.height, 200) };
    }) });
    const { rdEngine: engine, rdVoice: voice } = boxes;
    const at = `${width} px: ${JSON.stringify(boxes)}`;
    assert.ok(engine.right <= voice.left || voice.right <= engine.left || engine.bottom <= voice.top || voice.bottom <= engine.top, at);
    for (const box of [engine, voice]) assert.ok(box.left >= box.fieldLeft - 0.5 && box.right <= box.fieldRight + 0.5, at);
    assert.deepEqual(errors, []);
  }
});

test('a choice longer than its picker ends in an ellipsis, and the tooltip gives its whole text', async (t) => {
  const status = {
    google: [{ id: 'vi', label: 'Giọng Google tiếng Việt (nữ, miền Bắc)' }, { id: 'vi-s', label: 'Giọng Google tiếng Việt (nam, miền Nam)' }],
    vieneu: { state: 'missing', msg: '', voices: [], log: [] },
    omni: { state: 'missing', msg: '', gpu: false, voices: [], log: [] },
  };
  for (const width of [1081, 1150]) {
    const { page, errors } = await suite.open(t, {
      viewport: { width, height: 720 }, answers: coreUp({ extra: { 'assist:get': { value: got() }, 'tts:status': { value: status } } }),
    });
    await page.evaluate(() => go('assist'));
    await page.click('#asTabs button[data-sub="tts"]');
    await untilPage(page, () => document.getElementById('rdVoice').options.length === 2, null, { what: 'the voices' });
    await page.evaluate(() => document.fonts.ready);
    await keepScreenshot(page, `front-assist-cut-choices-${width}`, { clip: await page.locator('#rdEngine').evaluate((el) => {
      const field = el.closest('.field').parentElement.getBoundingClientRect();
      return { x: field.left - 8, y: field.top - 8, width: field.width + 16, height: field.height + 16 };
    }) });
    const seen = () => ['rdEngine', 'rdVoice'].map((id) => {
      const control = document.getElementById(id);
      const style = getComputedStyle(control);
      const whole = control.selectedOptions[0].textContent;
      const pen = document.createElement('canvas').getContext('2d');
      pen.font = style.font;
      const room = control.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { id, cut: pen.measureText(whole).width > room, ending: style.textOverflow, wrap: style.whiteSpace, tip: control.title, whole };
    });
    for (const choice of await page.evaluate(seen)) {
      const at = `${width} px: ${JSON.stringify(choice)}`;
      assert.ok(choice.cut, `the case needs a choice wider than its picker; ${at}`);
      assert.equal(choice.ending, 'ellipsis', at);
      assert.equal(choice.wrap, 'nowrap', at);
      assert.equal(choice.tip, choice.whole, at);
    }
    // The tooltip follows the user's own choice.
    await page.selectOption('#rdVoice', 'vi-s');
    assert.equal(await page.evaluate(() => document.getElementById('rdVoice').title), 'Giọng Google tiếng Việt (nam, miền Nam)');
    assert.deepEqual(errors, []);
  }
});
