// The live assistant of the real desktop program, fed by a stand-in core that
// pushes `live.raw` notifications over its /ws endpoint: settings, fan book
// files, rankings exported as CSV, the reader's queue and its log lines.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import { WebSocketServer } from 'ws';
import { sleep, startXvfb, waitFor, withDesktopIn, ipc } from './desktop_harness.mjs';
import { freeConsecutivePorts } from './harness.mjs';

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

// 2025-03-10 16:46:40 in Việt Nam.
const t0 = 1741600000000;
const env = { FW_CORE_POLL_MS: '100', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200', TZ: 'Asia/Ho_Chi_Minh' };

// lines.list answers `state.lines`; every socket on /ws is kept for pushes.
async function liveCore(channel) {
  const sockets = new Set();
  const server = http.createServer(async (request, response) => {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    response.writeHead(200, { 'content-type': 'application/json' });
    if (request.url === '/api/state') { response.end('{}'); return; }
    let method = '';
    try { method = JSON.parse(Buffer.concat(chunks).toString('utf8')).method; } catch { /* not JSON */ }
    response.end(JSON.stringify({ jsonrpc: '2.0', id: 1, result: method === 'lines.list' ? state.lines : null }));
  });
  const wss = new WebSocketServer({ server, path: '/ws' });
  wss.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.send(JSON.stringify({ jsonrpc: '2.0', method: 'live.state', params: { connected: true } }));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const port = server.address().port;
  const state = { lines: [{ id: 1, port, channel, game: null }] };
  return {
    port,
    state,
    sockets,
    push(params, method = 'live.raw') {
      for (const socket of sockets) socket.send(JSON.stringify({ jsonrpc: '2.0', method, params }));
    },
    async close() {
      for (const socket of sockets) socket.terminate();
      wss.close();
      await new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); });
    },
  };
}

const readJson = (file) => { try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return null; } };
const readText = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch { return null; } };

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
    tpl: {
      comment: '{ten} nói {noidung}', gift: 'Cảm ơn {ten} đã tặng {so} {qua}', follow: 'Cảm ơn {ten} đã theo dõi',
      share: 'Cảm ơn {ten} đã chia sẻ', join: 'Chào {ten}',
    },
    minLen: 2, maxLen: 80, userGapSec: 15, maxWaitSec: 20, giftFrom: 1, prefix: '', banned: '', skipUsers: '',
  },
  safe: { top: 0.13, bottom: 0.2 },
};

const link = '=HYPERLINK("http://x")';
const session = [
  { type: 'chat', key: 'u1', at: t0, name: 'Mai', uniqueId: 'mai01', avatar: 'http://a/1.jpg', text: 'xin chào cả nhà' },
  { type: 'chat', key: 'u1', at: t0 + 1000, name: 'Mai', text: 'lần hai' },
  { type: 'chat', key: 'u1', at: t0 + 3000, name: 'Mai', text: 'lần ba' },
  { type: 'like', key: 'u2', at: t0 + 4000, name: link, count: 15 },
  { type: 'gift', key: 'u2', at: t0 + 5000, name: link, coins: 1, giftName: 'Rose' },
  { type: 'follow', key: 'u1', at: t0 + 6000, name: 'Mai' },
  { type: 'follow', key: 'u1', at: t0 + 7000, name: 'Mai' },
  { type: 'join', key: 'u3', at: t0 + 8000, name: 'Khách' },
];
const book = '{"channel":"Cô Ba!","liveId":1,"lastAt":1741600008000,"users":{'
  + '"u1":{"name":"Mai","uniqueId":"mai01","avatar":"http://a/1.jpg","first":1741600000000,'
  + '"days":{"2025-03-10":{"s":24,"d":0,"l":0,"c":2}},"live":{"id":1,"s":24,"d":0,"l":0,"c":2},'
  + '"n":{"chat":3,"like":0,"gift":0,"coins":0,"follow":2,"share":0},"t":{"chat":1741600003000,"follow":"2025-03-10"},'
  + '"last":1741600007000},'
  + '"u2":{"name":"=HYPERLINK(\\"http://x\\")","uniqueId":null,"avatar":"","first":1741600004000,'
  + '"days":{"2025-03-10":{"s":13,"d":1,"l":15,"c":0}},"live":{"id":1,"s":13,"d":1,"l":15,"c":0},'
  + '"n":{"chat":0,"like":15,"gift":1,"coins":1,"follow":0,"share":0},"t":{},"last":1741600005000}}}';
const at = '16:46:40 10/03/2025';
const csv = '\uFEFF' + [
  ['Hạng', 'Tên', 'ID', 'Điểm (Từ trước tới nay)', 'Bình luận', 'Tim', 'Quà', 'Xu', 'Theo dõi', 'Chia sẻ', 'Lần đầu', 'Lần cuối'],
  ['1', 'Mai', 'mai01', '24', '3', '0', '0', '0', '2', '0', at, '16:46:47 10/03/2025'],
  ['2', `'${link}`, 'u2', '13', '0', '15', '1', '1', '0', '0', '16:46:44 10/03/2025', '16:46:45 10/03/2025'],
].map((cells) => cells.map((cell) => `"${cell.replaceAll('"', '""')}"`).join(',')).join('\r\n');

test('a scripted live session fills the fan book, the reader, the rankings and the export', async () => {
  const core = await liveCore('Cô Ba!');
  const spoken = path.join(fs.mkdtempSync('/tmp/fw-spoken-'), 'spoken.txt');
  try {
    await withDesktopIn(display, {
      port: core.port,
      env: { ...env, FW_TEST_SPEECH_LOG: spoken, FW_TEST_SPEECH_ANSWER: '{"ok":false}' },
    }, async (desktop, place) => {
      const fans = path.join(desktop.dataDir, 'fans');
      await waitFor(async () => (await ipc(desktop, 'assist:get', [1])).channel === 'Cô Ba!', { timeout: 30000, what: 'the line' });
      const first = await ipc(desktop, 'assist:get', [1]);
      assert.equal(JSON.stringify(first.cfg), JSON.stringify(defaults));
      assert.deepEqual(Object.keys(first), ['cfg', 'book', 'reader', 'channel', 'overlay']);
      assert.deepEqual(first.book, { channel: 'Cô Ba!', users: 0 });
      assert.deepEqual(first.reader, { now: '', queue: 0 });
      assert.deepEqual(first.overlay.fan.boards, [{ period: 'live', label: 'Buổi live này', rows: [] }]);
      assert.equal(fs.existsSync(path.join(fans, 'c__ba_.json')), false);

      // A patch that is not an object changes nothing.
      assert.deepEqual(Object.keys(await ipc(desktop, 'assist:set', [5])), ['ok', 'error']);
      const merged = await ipc(desktop, 'assist:set', [{ reader: { on: true, tpl: { gift: 'Cảm ơn {ten} đã tặng {so} {qua}!' } } }]);
      assert.equal(merged.reader.on, true);
      assert.equal(merged.reader.tpl.join, 'Chào {ten}');
      await waitFor(() => JSON.stringify(readJson(path.join(desktop.dataDir, 'app_settings.json'))?.assist) === JSON.stringify(merged),
        { timeout: 10000, what: 'the stored settings' });

      await waitFor(() => core.sockets.size === 1, { timeout: 15000, what: 'the assistant connection' });
      core.push({ type: 'chat', key: 'x', text: 'bị bỏ' }, 'live.event');
      for (const event of session) core.push(event);
      core.push({ type: 'gift', key: 't1', test: true, name: 'Thử', coins: 5, at: t0 });
      core.push({ type: 'chat', text: 'không có khoá' });

      await waitFor(() => readText(path.join(fans, 'c__ba_.json')) === book, { timeout: 20000, what: 'the fan book file' });
      assert.equal(readJson(path.join(fans, '_thu.json')).users.t1.n.coins, 5);

      const expectedSpoken = ['Mai nói xin chào cả nhà', `Cảm ơn ${link} đã tặng 1 Rose!`, 'Cảm ơn Mai đã theo dõi',
        'Cảm ơn Mai đã theo dõi', 'Cảm ơn Thử đã tặng 1 quà!'];
      await waitFor(() => (readText(spoken) ?? '').split('\n').filter(Boolean).length === expectedSpoken.length,
        { timeout: 20000, what: 'the readings' });
      const readings = readText(spoken).split('\n').filter(Boolean);
      assert.deepEqual(readings.map((row) => row.split('\t')[1]).sort(), [...expectedSpoken].sort());
      assert.ok(readings.every((row) => row.startsWith('1\t')));
      await waitFor(() => desktop.log().includes('[Đọc bình luận] Line 1: không phát được (không rõ, 0s) — "Mai nói xin chào cả nhà"'),
        { timeout: 10000, what: 'the failed reading in the log' });
      assert.deepEqual((await ipc(desktop, 'assist:get', [1])).reader, { now: '', queue: 0 });

      const target = path.join(place.base, 'sổ fan.csv');
      const call = await desktop.startCall('assist:csv', [1, '']);
      const dialog = await desktop.waitDialog('save');
      assert.equal(dialog.title, 'Lưu sổ fan');
      assert.match(dialog.name, /^so-fan-Cô Ba!-\d{4}-\d{2}-\d{2}\.csv$/);
      assert.equal(dialog.filters[0].name, 'Excel CSV');
      assert.equal(await desktop.saveAs(target), true);
      assert.deepEqual(await call.outcome(), { value: target });
      assert.equal(fs.readFileSync(target, 'utf8'), csv);

      const failing = await desktop.startCall('assist:csv', [1, 'live']);
      await desktop.waitDialog('save');
      // No file can be made in /proc, not even by root; a folder standing at the chosen
      // name would instead have the dialog open that folder, or not, as its listing loads.
      assert.equal(await desktop.saveAs('/proc/sổ fan.csv'), true);
      const failed = (await failing.outcome()).value;
      assert.equal(failed.ok, false);
      assert.match(failed.error, /^Không lưu được sổ fan/);
      assert.match(desktop.log(), /\[Đọc bình luận\] Không lưu được sổ fan/);

      assert.equal(await ipc(desktop, 'assist:newlive', [1]), 2);
      assert.equal(readJson(path.join(fans, 'c__ba_.json')).liveId, 2);
      assert.equal(await ipc(desktop, 'assist:reset', [{ id: 1 }]), true);
      assert.deepEqual(readJson(path.join(fans, 'c__ba_.json')), { channel: 'Cô Ba!', liveId: 2, lastAt: t0 + 8000, users: {} });
      assert.equal(await ipc(desktop, 'assist:clear', [1]), true);
    });
  } finally {
    await core.close();
    fs.rmSync(path.dirname(spoken), { recursive: true, force: true });
  }
});

test('stored settings are cleaned at start and their engine settled', async () => {
  const stored = {
    assist: {
      fan: { title: 'Fan cứng', pos: { x: 0.5, y: 0.5 }, rules: { chat: 1, gift: 50 }, periods: ['today', 'week', 'năm', 3, 'week'] },
      reader: { on: true, engine: 'Google', voice: 'x', prototype: { polluted: true } },
      extra: 1,
    },
  };
  await withDesktopIn(display, { env, files: { 'data/app_settings.json': JSON.stringify(stored) } }, async (desktop) => {
    const cfg = await waitFor(async () => {
      const answer = (await ipc(desktop, 'assist:get', [])).cfg;
      return answer.reader.engine === 'google' ? answer : null;
    }, { timeout: 30000, what: 'the engine settled' });
    assert.equal(cfg.fan.title, 'Fan cứng');
    assert.deepEqual(cfg.fan.pos, defaults.fan.pos);
    assert.deepEqual(cfg.fan.rules, defaults.fan.rules);
    assert.deepEqual(cfg.fan.periods, ['day', 'week', 'week']);
    assert.equal(cfg.reader.on, true);
    assert.equal(cfg.reader.voice, '');
    assert.equal('prototype' in cfg.reader, false);
    assert.deepEqual(Object.keys(cfg), ['fan', 'reader', 'safe', 'extra']);
  });
});

test('settings changed every 200 ms are on disk at most 5 s old when the program is killed', async () => {
  await withDesktopIn(display, { env }, async (desktop) => {
    const file = desktop.file('data/app_settings.json');
    // Each change is answered once it is in memory; its number and when that was.
    const answered = [];
    const until = Date.now() + 12000;
    for (let n = 1; Date.now() < until; n++) {
      await ipc(desktop, 'assist:set', [{ fan: { title: `Lần ${n}` } }]);
      answered.push({ n, at: Date.now() });
      await sleep(200);
    }
    const killedAt = Date.now();
    desktop.child.kill('SIGKILL');
    await desktop.exited;
    const stored = readJson(file);
    assert.ok(stored, `the settings file was written: ${readText(file)}`);
    const kept = Number(/^Lần (\d+)$/.exec(stored.assist.fan.title)?.[1]);
    const due = answered.filter(({ at }) => at <= killedAt - 5000).at(-1);
    assert.ok(kept >= due.n, `on disk: change ${kept}; answered 5 s before the kill: change ${due.n} of ${answered.length}`);
  });
});

test('the board data reaches a running game window and is drawn in its layout and style', async () => {
  const files = {
    'games/wg/game.json': JSON.stringify({ name: 'Cửa sổ' }),
    'games/wg/rules.js': 'export default {};',
    'games/wg/public/game.html': '<!doctype html><html><head><title>g</title></head><body><p>g</p></body></html>',
  };
  const [port] = await freeConsecutivePorts(6);
  await withDesktopIn(display, { core: true, files, port, env: { ...env, FW_CORE_WATCH_MS: '200', FW_OVERLAY_PASS_MS: '100' } }, async (desktop) => {
    const control = async (message) => (await desktop.control()).request(message);
    const gameEval = async (script) => {
      const reply = await control({ op: 'game-eval', line: 1, script });
      if (!reply.ok) throw new Error(reply.error);
      return reply.value;
    };
    await waitFor(async () => (await ipc(desktop, 'core:status')).up, { timeout: 60000, what: 'the core' });
    const started = await (await fetch(`http://127.0.0.1:${port}/rpc`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'core.start', params: { game: 'wg' } }),
    })).json();
    assert.ok('result' in started, JSON.stringify(started));
    await waitFor(() => gameEval('document.readyState === "complete" && !!window.__fwOv').catch(() => false),
      { timeout: 60000, what: 'the game window' });
    await ipc(desktop, 'assist:set', [{ fan: { on: true, mode: 'ticker', style: 'neon', title: 'Fan <b>' } }]);
    const drawn = () => gameEval(`(() => { const root = document.getElementById('__fw_overlay').shadowRoot;
      const fan = root.getElementById('fan'); return [fan.className, root.getElementById('fanWrap').style.width]; })()`);
    const [className, width] = await waitFor(async () => {
      const seen = await drawn().catch(() => null);
      return seen && seen[0] === 'fb fb-ticker st-neon' ? seen : null;
    }, { timeout: 20000, what: 'the board in its layout' });
    assert.equal(className, 'fb fb-ticker st-neon');
    assert.match(width, /^100(\.0+)?vw$|^100%$/);
  });
});
