// How a line keeps its live connection going by itself, through the real core and the
// TikTok fakes: the watchdog of a silent room, the desktop program falling silent during
// a capture, the way out of a capture that never enters the room, and the hand-overs
// between the capture and the sign service. Every wait is shortened through its setting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { sleep, waitFor, rpcOk as ok } from './harness.mjs';
import { apiKey, collect, connectRoom, count, liveCore, nextOf, stateOf } from './live_fixture.mjs';
import { chatMessage, fetchResult, viewerCountMessage } from './tiktok_fakes.mjs';

const tiktokOf = async (core) => (await stateOf(core)).tiktok;

// A line capturing `user` through the desktop program, which has just spoken to the core.
async function capturing(core, tiktok, user, room) {
  await ok(core, 'live.wvGifts', { data: { gifts: [] } });
  tiktok.site.rooms.set(user, room);
  const answer = await ok(core, 'live.connect', { username: user });
  assert.equal(answer.route, 'webview');
  return answer;
}

describe('the watchdog', () => {
  test('a room that stays silent is reconnected, while viewer counts keep it alive', async (t) => {
    const { core, tiktok } = await liveCore(t, { env: { FW_LIVE_CHECKS_MS: '100', FW_LIVE_WATCHDOG_MS: '3000' } });
    await connectRoom(core, tiktok);
    const alive = setInterval(() => tiktok.push.send([viewerCountMessage(50)]), 200);
    await sleep(4000);
    clearInterval(alive);
    assert.ok(!core.log.includes('[Chống treo]'), core.log);
    assert.equal(tiktok.sign.requests.length, 1);

    await waitFor(() => core.log.includes('[Chống treo] 2 phút không có sự kiện: kết nối lại...'), { what: 'the watchdog' });
    await waitFor(() => tiktok.sign.requests.length === 2 && tiktok.push.connections.length === 2, { what: 'a new connection' });
    await waitFor(() => tiktok.push.open().length === 1 && tiktok.push.connections[0].closed, { what: 'the old socket closed' });
    await waitFor(async () => (await tiktokOf(core)).connected, { what: 'connected again' });
  });
});

describe('the direct route', () => {
  test('when the desktop program falls silent the capture ends and the next attempt goes through the sign service', async (t) => {
    const { core, tiktok } = await liveCore(t, { env: { FW_LIVE_DESKTOP_MS: '2500' } });
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    await capturing(core, tiktok, 'im_lang', '6060');
    const states = await collect(socket, ['live.state'], (m) => m.params.tiktok.connected);
    const shown = states.map(({ params: { tiktok: s } }) => [s.connected, s.connecting, s.route]);
    const ended = shown.findIndex(([connected, connecting, route]) => !connected && !connecting && route === 'webview');
    assert.ok(ended > 0, JSON.stringify(shown));
    assert.deepEqual(shown.at(-1), [true, false, 'euler']);
    assert.equal(tiktok.sign.requests.length, 1);
    assert.equal(tiktok.sign.requests[0].query.apiKey, apiKey);
    await waitFor(() => core.log.includes('[Tự kết nối lại] Đã vào phòng @im_lang'), { what: 'the reconnect log line' });
    assert.ok(core.log.includes('[TikTok] Đã vào phòng @im_lang (6060)'));
  });

  test('a capture that does not enter the room in time moves to the sign service once, with the key', async (t) => {
    const { core, tiktok } = await liveCore(t, { env: { FW_LIVE_DESKTOP_MS: '60000', FW_LIVE_DIRECT_WAIT_MS: '600' } });
    await capturing(core, tiktok, 'cho_lau', '6161');
    await waitFor(() => core.log.includes('[TikTok] Đã vào phòng @cho_lau (6161)'), { what: 'entered on the Euler route' });
    const status = await tiktokOf(core);
    assert.deepEqual([status.connected, status.route, status.assist], [true, 'euler_backup', 'switched_euler']);
    await sleep(1500);
    assert.equal(count(core.log, '[TikTok] Quá 12s trên máy chưa vào @cho_lau — tự động kích hoạt Khoá Euler dự phòng'), 1);
    assert.equal(tiktok.sign.requests.length, 1);
    assert.equal(tiktok.sign.requests[0].query.apiKey, apiKey);
  });

  test('without a key the stalled capture asks once for a login, and a key saved then hands it to the sign service', async (t) => {
    const { core, tiktok } = await liveCore(t, {
      env: { FW_LIVE_DESKTOP_MS: '60000', FW_LIVE_DIRECT_WAIT_MS: '400', EULER_API_KEY: undefined },
    });
    await capturing(core, tiktok, 'cho_khoa', '6262');
    const asking = '[TikTok] @cho_khoa: Chờ xác nhận 1 lần trên trình duyệt (hoặc dùng Khoá Euler dự phòng)';
    await waitFor(() => core.log.includes(asking), { what: 'the login request' });
    const waiting = await tiktokOf(core);
    assert.deepEqual([waiting.connected, waiting.connecting, waiting.assist, waiting.lastError],
      [false, true, 'need_verify', 'Cần xác nhận 1 lần trên trình duyệt (hoặc dán khoá Euler dự phòng)']);
    await sleep(1500);
    assert.equal(count(core.log, asking), 1);
    assert.equal(tiktok.sign.requests.length, 0);

    const key = 'saved-key-0123456789';
    assert.deepEqual(await ok(core, 'core.setEulerKey', { key }), { ok: true });
    await waitFor(() => core.log.includes('[TikTok] Đã vào phòng @cho_khoa (6262)'), { what: 'entered on the Euler route' });
    const status = await tiktokOf(core);
    assert.deepEqual([status.connected, status.route, status.assist], [true, 'euler_backup', 'switched_euler']);
    assert.deepEqual(tiktok.sign.requests.map((r) => r.query.apiKey), [key]);
    await core.stop();
    assert.ok(!core.log.includes(key) && !core.stdout.includes(key) && !core.stderr.includes(key));
  });

  test('in "euler_first" a failing sign service hands over to the capture without counting a failure', async (t) => {
    const { core, tiktok } = await liveCore(t, { env: { FW_LIVE_DESKTOP_MS: '60000' } });
    fs.mkdirSync(core.file('data'), { recursive: true });
    fs.writeFileSync(core.file('data/tt_mode.txt'), 'euler_first');
    tiktok.sign.answer = () => ({ status: 500, headers: { 'content-type': 'text/plain' }, body: 'hỏng' });
    await ok(core, 'live.wvGifts', { data: { gifts: [] } });
    tiktok.site.rooms.set('uu_tien', '6363');
    const answer = await ok(core, 'live.connect', { username: 'uu_tien' });
    assert.deepEqual([answer.connecting, answer.route, answer.assist, answer.lastError], [true, 'webview_backup', 'switched_webview', null]);
    assert.match(core.log, /\[TikTok\] Euler lỗi \(.+\) — tự động chuyển sang bắt trực tiếp trên máy/);
    assert.ok(!core.log.includes('[TikTok lỗi]'));
    assert.deepEqual((await ok(core, 'core.getState')).debug.liveStats.errors, []);

    const packet = fetchResult([chatMessage({ nickname: 'Hà', uniqueId: 'ha' }, 'đã vào', { roomId: 6363 })]).toString('base64');
    await ok(core, 'live.wvPacket', { sid: 1, b64: packet });
    await waitFor(() => core.log.includes('[TikTok] Đã vào phòng trực tiếp trên máy @uu_tien (6363)'), { what: 'entered on the capture' });
    assert.equal((await tiktokOf(core)).connected, true);
  });
});
