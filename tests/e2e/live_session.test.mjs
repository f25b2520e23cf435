// A whole live through the real core and local fakes of TikTok's site, the sign
// service and the room's push server: connecting, the room's events reaching the pages
// and the game, gift streaks, the offline watch, rate limits, the desktop program's
// captured packets, the end of a live, the status line and the simulation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { freeConsecutivePorts, sleep, waitFor, rpcOk as ok, rpcFails as fails } from './harness.mjs';
import { fakeLocal } from './speech_fakes.mjs';
import {
  apiKey, collect, connectRoom, count, gameCalls, liveCore, nextOf, stateOf,
} from './live_fixture.mjs';
import {
  chatMessage, controlMessage, fetchResult, giftMessage, likeMessage, memberMessage, socialMessage, viewerCountMessage,
} from './tiktok_fakes.mjs';

describe('connecting', () => {
  test('an empty name gives its text and sends nothing', async (t) => {
    const { core, tiktok } = await liveCore(t);
    assert.equal(await fails(core, 'live.connect', { username: '@' }), 'Chưa nhập @username TikTok');
    assert.equal(await fails(core, 'live.connect', {}), 'Chưa nhập @username TikTok');
    assert.equal(tiktok.site.requests.length, 0);
    assert.equal(tiktok.sign.requests.length, 0);
  });

  test('without a libcurl that loads, a connect reaches nobody and the log says why', async (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-no-curl-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    // Found first on the library path, this file is refused by the loader.
    fs.writeFileSync(path.join(folder, 'libcurl.so.4'), 'not a library');
    const { core, tiktok } = await liveCore(t, { env: { LD_LIBRARY_PATH: folder } });
    tiktok.site.rooms.set('chu_phong', '7001');
    await core.rpc('live.connect', { username: '@chu_phong' });
    await waitFor(() => core.log.includes('[Mạng] Không nạp được thư viện libcurl.so.4'), { what: 'the warning about libcurl' });
    assert.equal(tiktok.site.requests.length, 0);
    assert.equal(tiktok.sign.requests.length, 0);
  });

  test('through the sign service: the status object, its log line, the saved channel and a key kept out of the log', async (t) => {
    const { core, tiktok } = await liveCore(t);
    const socket = await core.socket();
    const answer = await connectRoom(core, tiktok, 'chu_phong', '7001');
    assert.deepEqual(answer, {
      connected: true, connecting: false, username: 'chu_phong', roomId: '7001', viewerCount: 0, lastError: null, route: 'euler', assist: null,
    });
    const connecting = await waitFor(async () => {
      const message = await nextOf(socket, 'live.state');
      return message.params.tiktok.connecting ? message : null;
    }, { what: 'connecting state' });
    assert.deepEqual(connecting.params.tiktok, {
      connected: false, connecting: true, username: 'chu_phong', roomId: null, viewerCount: 0, lastError: null, route: null, assist: null,
    });
    await waitFor(() => core.log.includes('[TikTok] Đã vào phòng @chu_phong (7001)'), { what: 'log line' });
    // The settings file is written behind, through the file writer.
    await waitFor(() => { try { return JSON.parse(core.readData('core.json')).tiktokUser === 'chu_phong'; } catch { return false; } },
      { what: 'the saved channel' });

    const signed = tiktok.sign.requests[0];
    assert.equal(signed.path, '/webcast/rooms/7001/connect');
    assert.equal(signed.query.apiKey, apiKey);
    assert.equal(signed.headers['x-api-key'], apiKey);
    assert.ok(!core.log.includes(apiKey) && !core.stdout.includes(apiKey) && !core.stderr.includes(apiKey), core.describe());
    const enter = tiktok.push.open()[0].frames[0];
    assert.equal(enter.type, 'im_enter_room');
  });

  test('a connect answered by a newer one is told so, and its connection does not stay open', async (t) => {
    const { core, tiktok } = await liveCore(t);
    tiktok.site.rooms.set('mot', '11');
    tiktok.site.rooms.set('hai', '22');
    tiktok.site.delays.set('mot', 400);
    const firstCall = core.rpc('live.connect', { username: 'mot' });
    await waitFor(() => tiktok.site.lookups('mot').length === 1, { what: 'first lookup' });
    const second = await core.rpc('live.connect', { username: 'hai' });
    const first = await firstCall;
    assert.equal(first.body.error?.message, 'Đã đổi kênh', JSON.stringify(first.body));
    assert.equal(second.body.result.roomId, '22');
    await waitFor(() => tiktok.push.open().length === 1, { what: 'one open connection' });
    await sleep(300);
    assert.equal(tiktok.push.open().length, 1);
  });
});

describe('a connected room', () => {
  test('likes, comments and viewer counts reach the pages in order and form', async (t) => {
    const { core, tiktok } = await liveCore(t);
    await connectRoom(core, tiktok);
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const lan = { nickname: 'Lan Anh', uniqueId: 'lan_anh', avatar: 'https://img.example/lan.jpg' };
    tiktok.push.send([likeMessage(lan, 40), chatMessage(lan, 'xin chào cả nhà'), viewerCountMessage(123)]);
    const seen = await collect(socket, ['live.viewer', 'live.raw', 'live.viewerCount'], (m) => m.method === 'live.viewerCount');
    assert.deepEqual(seen.map((m) => `${m.method}:${m.params.kind ?? m.params.type ?? ''}`),
      ['live.viewer:like', 'live.raw:like', 'live.raw:chat', 'live.viewer:chat', 'live.viewerCount:']);
    const [likeViewer, likeRaw, chatRaw, chatViewer, viewers] = seen.map((m) => m.params);
    assert.deepEqual(Object.keys(likeRaw), ['type', 'key', 'uniqueId', 'name', 'anon', 'avatar', 'channel', 'at', 'count']);
    assert.equal(likeRaw.count, 15);
    assert.equal(likeRaw.name, 'Lan Anh');
    assert.equal(likeRaw.channel, 'chu_phong');
    assert.equal(likeRaw.anon, false);
    assert.deepEqual(likeViewer, { key: 'lan_anh', name: 'Lan Anh', avatar: lan.avatar, text: '', kind: 'like' });
    assert.equal(chatRaw.text, 'xin chào cả nhà');
    assert.equal(chatViewer.text, 'xin chào cả nhà');
    assert.deepEqual(viewers, { viewerCount: 123 });
    await waitFor(() => core.log.includes('[Bình luận] Lan Anh: xin chào cả nhà'), { what: 'comment log line' });
  });

  test('limited turns: the 3.5 s cool-down, the turn limit, and the gifters\' own limit', async (t) => {
    const { core, tiktok } = await liveCore(t, { settings: { commentLimitGifterSec: 0 } });
    await ok(core, 'core.start', { game: 'liveroom' });
    await connectRoom(core, tiktok);
    const lan = { nickname: 'Lan', uniqueId: 'lan' };
    const minh = { nickname: 'Minh', uniqueId: 'minh' };
    const ha = { nickname: 'Hà', uniqueId: 'ha' };
    let markers = 0;
    // Events are handled in order: once the marker's unlimited turn ran, the ones before it are settled.
    const turnsAfter = async (messages) => {
      const marker = `!lenh ${++markers}`;
      tiktok.push.send([...messages, chatMessage(ha, marker)]);
      const turns = await waitFor(async () => {
        const all = (await gameCalls(core, 'turn')).map((call) => call.arg);
        return all.includes(marker) && all;
      }, { what: marker });
      await ok(core, 'game.clear');
      return turns;
    };
    assert.deepEqual(await turnsAfter([giftMessage(minh)]), ['!lenh 1']);
    assert.deepEqual(await turnsAfter([
      chatMessage(lan, '!luot 1'), chatMessage(lan, '!luot 2'), chatMessage(minh, '!luot 3'), chatMessage(minh, '!luot 4'),
      chatMessage(ha, '!lenh x'),
    ]), ['!luot 1', '!luot 3', '!lenh x', '!lenh 2'], 'a second turn within 3.5 s waits; an unlimited one never does');
    await sleep(3600);
    // Past the cool-down: Lan is still within the 60 s limit, the gifter's limit is 0.
    assert.deepEqual(await turnsAfter([chatMessage(lan, '!luot 5'), chatMessage(minh, '!luot 6')]), ['!luot 6', '!lenh 3']);
  });

  test('welcomes wait while three syntheses per line with a running game are in flight', async (t) => {
    const vieneu = await fakeLocal();
    t.after(() => vieneu.close());
    const [port, port2] = await freeConsecutivePorts(2);
    const { core, tiktok } = await liveCore(t, { port, env: { FW_TTS_VIENEU_URL: `${vieneu.url}/tts` } });
    await ok(core, 'core.start', { game: 'liveroom' });
    await ok(core, 'core.setConfig', { values: { 'voice.welcomeGapSec': 0 } });
    await connectRoom(core, tiktok);
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const release = vieneu.hold();
    t.after(release);
    const speaking = [1, 2, 3].map((n) => core.rpc('core.speak', { text: `câu số ${n}`, engine: 'vieneu' }));
    await waitFor(async () => (await ok(core, 'core.getState')).tts.queued === 3, { what: 'three syntheses in flight' });
    const welcomeOf = async (viewer) => {
      tiktok.push.send([memberMessage(viewer)]);
      const [message] = await collect(socket, ['live.viewer'], () => true);
      return message.params.welcome ?? null;
    };
    assert.equal(await welcomeOf({ nickname: 'An', uniqueId: 'an' }), null, 'three in flight, one line running a game');
    await ok(core, 'lines.add');
    await ok(core, 'core.prep', { game: 'liveroom' }, { port: port2 });
    assert.equal(await welcomeOf({ nickname: 'Bình', uniqueId: 'binh' }), null, 'a game only prepared does not count');
    await ok(core, 'core.start', { game: 'liveroom' }, { port: port2 });
    assert.equal(await welcomeOf({ nickname: 'Cúc', uniqueId: 'cuc' }), 'Chào Cúc', 'three is below three for each of two lines');
    await ok(core, 'core.stopGame', {}, { port: port2 });
    assert.equal(await welcomeOf({ nickname: 'Dũng', uniqueId: 'dung' }), null, 'a stopped game counts no more');
    release();
    await Promise.all(speaking);
  });

  test('welcomes: once per viewer, never to writers or unusable names, and only as the gap, the switch and the crowd allow', async (t) => {
    const { core, tiktok } = await liveCore(t);
    await ok(core, 'core.start', { game: 'liveroom' });
    await ok(core, 'core.setConfig', { values: { 'voice.welcomeGapSec': 0 } });
    await connectRoom(core, tiktok);
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const viewers = async (messages) => {
      tiktok.push.send(messages);
      const seen = await collect(socket, ['live.viewer'], (_, all) => all.length === messages.length);
      return seen.map(({ params }) => [params.kind, params.name, params.text, params.welcome ?? null]);
    };
    const an = { nickname: 'An', uniqueId: 'an' };
    const binh = { nickname: 'Bình', uniqueId: 'binh' };
    assert.deepEqual(await viewers([
      memberMessage(an), memberMessage(an), chatMessage(binh, 'xin chào'), memberMessage(binh),
      memberMessage({ nickname: '★★★', uniqueId: 'sao' }), likeMessage({ nickname: 'Cúc', uniqueId: 'cuc' }, 3),
    ]), [
      ['join', 'An', '', 'Chào An'], ['join', 'An', '', null], ['chat', 'Bình', 'xin chào', null], ['join', 'Bình', '', null],
      ['join', 'Bạn Hữu Duyên', '', null], ['like', 'Cúc', '', 'Chào Cúc'],
    ]);

    // Within the gap the viewer is only shown, and is not greeted later either.
    await ok(core, 'core.setConfig', { values: { 'voice.welcomeGapSec': 600 } });
    assert.deepEqual(await viewers([memberMessage({ nickname: 'Dung', uniqueId: 'dung' })]), [['join', 'Dung', '', null]]);
    await ok(core, 'core.setConfig', { values: { 'voice.welcomeGapSec': 0 } });
    assert.deepEqual(await viewers([memberMessage({ nickname: 'Dung', uniqueId: 'dung' })]), [['join', 'Dung', '', null]]);

    await ok(core, 'core.updateSettings', { ttsEnabled: false });
    assert.deepEqual(await viewers([memberMessage({ nickname: 'Giang', uniqueId: 'giang' })]), [['join', 'Giang', '', null]]);
    await ok(core, 'core.updateSettings', { ttsEnabled: true });

    // A crowded room reads only gifts; switching the threshold off reads normally again, and says so.
    await ok(core, 'core.setConfig', { values: { 'voice.crowdOnlyGifts': 5 } });
    tiktok.push.send([viewerCountMessage(10)]);
    await waitFor(() => core.log.includes('[Giọng đọc] 10 người xem -> CHỈ ĐỌC QUÀ'), { what: 'gifts only' });
    assert.deepEqual(await viewers([memberMessage({ nickname: 'Hải', uniqueId: 'hai' })]), [['join', 'Hải', '', null]]);
    await ok(core, 'core.setConfig', { values: { 'voice.crowdOnlyGifts': 0 } });
    await waitFor(() => core.log.includes('[Giọng đọc] 10 người xem -> đọc như bình thường'), { what: 'normal reading' });
    assert.equal((await stateOf(core)).ttsStrict, false);
    assert.deepEqual(await viewers([memberMessage({ nickname: 'Khánh', uniqueId: 'khanh' })]), [['join', 'Khánh', '', 'Chào Khánh']]);
  });

  test('follows and shares reach the pages and the game, without a welcome', async (t) => {
    const { core, tiktok } = await liveCore(t);
    await ok(core, 'core.start', { game: 'liveroom' });
    await connectRoom(core, tiktok);
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const lan = { nickname: 'Lan', uniqueId: 'lan', avatar: 'https://img.example/lan.jpg' };
    const minh = { nickname: 'Minh', uniqueId: 'minh' };
    tiktok.push.send([socialMessage(lan, 1), socialMessage(minh, 3), memberMessage(minh)]);
    const seen = await collect(socket, ['live.viewer', 'live.raw'], (m) => m.method === 'live.viewer');
    assert.deepEqual(seen.map((m) => `${m.method}:${m.params.type ?? m.params.kind}`), ['live.raw:follow', 'live.raw:share', 'live.raw:join', 'live.viewer:join']);
    const follow = seen[0].params;
    assert.deepEqual(Object.keys(follow), ['type', 'key', 'uniqueId', 'name', 'anon', 'avatar', 'channel', 'at']);
    assert.deepEqual([follow.key, follow.name, follow.avatar, follow.channel], ['lan', 'Lan', lan.avatar, 'chu_phong']);
    assert.deepEqual((await gameCalls(core, 'onFollow')).map((c) => c.arg), [{ user: 'Lan', uniqueId: 'lan', avatar: lan.avatar, key: 'lan' }]);
    assert.deepEqual((await gameCalls(core, 'onShare')).map((c) => c.arg), [{ user: 'Minh', uniqueId: 'minh', avatar: '', key: 'minh' }]);
    assert.equal((await stateOf(core)).realViewers, 2);
  });

  test('a reconnect does not hand the room history to the game again', async (t) => {
    const { core, tiktok } = await liveCore(t);
    await ok(core, 'core.start', { game: 'liveroom' });
    const viewer = { nickname: 'Minh', uniqueId: 'minh' };
    tiktok.sign.firstBatch = [giftMessage(viewer, { msgId: 501 }), likeMessage(viewer, 2, { msgId: 502 })];
    await connectRoom(core, tiktok);
    await waitFor(async () => (await gameCalls(core, 'onLike')).length === 1, { what: 'history handled' });
    // The first batch reaches the game after the room is entered, never before.
    assert.ok(core.log.indexOf('[TikTok] Đã vào phòng @chu_phong') < core.log.indexOf('[Quà] Minh'), core.log);
    await connectRoom(core, tiktok);
    await sleep(300);
    assert.equal((await gameCalls(core, 'onGift')).length, 1);
    assert.equal((await gameCalls(core, 'onLike')).length, 1);
  });

  test('gift streaks count each new gift once, groups anew, and ungrouped gifts per viewer', async (t) => {
    const { core, tiktok } = await liveCore(t);
    await ok(core, 'core.start', { game: 'liveroom' });
    await connectRoom(core, tiktok);
    const an = { nickname: 'An', uniqueId: 'an' };
    const binh = { nickname: 'Bình', uniqueId: 'binh' };
    tiktok.push.send([
      giftMessage(an, { groupId: 9, repeatCount: 1 }),
      giftMessage(an, { groupId: 9, repeatCount: 3 }),
      giftMessage(an, { groupId: 9, repeatCount: 3, repeatEnd: 1 }),
      giftMessage(an, { groupId: 10, repeatCount: 1, name: 'Tim', diamonds: 5, giftId: 0, detailsId: 77 }),
      giftMessage(an, { repeatCount: 1, repeatEnd: 1 }),
      giftMessage(binh, { repeatCount: 1, repeatEnd: 1 }),
    ]);
    const gifts = await waitFor(async () => {
      const calls = await gameCalls(core, 'onGift');
      return calls.length === 5 ? calls.map((call) => call.arg) : null;
    }, { what: 'five onGift calls' });
    assert.deepEqual(gifts.map((g) => [g.key, g.count, g.totalCoins, g.groupId]), [
      ['an', 1, 1, '9'], ['an', 2, 2, '9'], ['an', 1, 5, '10'], ['an', 1, 1, 'an_5655'], ['binh', 1, 1, 'binh_5655'],
    ]);
    assert.equal(gifts[2].giftId, '77'); // named only in its details
    assert.equal(count(core.log, '[Quà] An gửi Rose (1 xu)'), 2);
    assert.equal(count(core.log, '[Quà] An gửi 2x Rose (2 xu)'), 1);
    assert.equal(count(core.log, '[Quà] An gửi Tim (5 xu)'), 1);
    assert.equal(count(core.log, '[Quà] Bình gửi Rose (1 xu)'), 1);
  });

  test('the status line comes at its interval in its exact form', async (t) => {
    const { core, tiktok } = await liveCore(t, { env: { FW_LIVE_CHECKS_MS: '200' } });
    await ok(core, 'core.start', { game: 'liveroom' });
    await connectRoom(core, tiktok);
    const line = '[Trạng thái] Phòng live | @chu_phong | ĐÃ KẾT NỐI | xem: 0 | bình luận: 0 | tim: 0 | quà: 0 | chặn tục: 0 | sự kiện cuối: chưa có';
    await waitFor(() => count(core.log, line) >= 2, { what: 'two status lines' });
  });

  test('live.disconnect answers the status, closes the push socket and asks for nothing more', async (t) => {
    const { core, tiktok } = await liveCore(t);
    await connectRoom(core, tiktok);
    const answer = await ok(core, 'live.disconnect', {});
    assert.deepEqual(answer, {
      connected: false, connecting: false, username: 'chu_phong', roomId: '7001', viewerCount: 0, lastError: null, route: null, assist: null,
    });
    await waitFor(() => tiktok.push.open().length === 0, { what: 'socket closed' });
    const asked = tiktok.site.requests.length + tiktok.sign.requests.length;
    await sleep(2500);
    assert.equal(tiktok.site.requests.length + tiktok.sign.requests.length, asked);
  });

  test('the end of a live watches for the next one, which renews the board', async (t) => {
    const { core, tiktok } = await liveCore(t);
    await ok(core, 'core.start', { game: 'liveroom' });
    await connectRoom(core, tiktok, 'chu_phong', '7001');
    tiktok.site.rooms.delete('chu_phong');
    tiktok.push.send([controlMessage(3)]);
    await waitFor(() => core.log.includes('[TikTok] Phiên live đã kết thúc — chuyển sang tự động canh mở live mới'), { what: 'end of live' });
    await waitFor(() => tiktok.site.lookups('chu_phong').length >= 3, { timeout: 15000, what: 'offline checks' });
    tiktok.site.rooms.set('chu_phong', '7002');
    await waitFor(() => core.log.includes('[Bảng xu] Phiên live mới (phòng 7002): làm bảng mới.'), { timeout: 15000, what: 'new board' });
    await waitFor(() => core.log.includes('[Tự kết nối lại] Đã vào phòng @chu_phong'), { what: 'reconnect log' });
    assert.equal((await gameCalls(core, 'onNewLive')).length, 2);
  });
});

describe('when the room cannot be entered', () => {
  test('an offline channel is watched at its pace, logged once, and entered once it goes live', async (t) => {
    const { core, tiktok } = await liveCore(t, { env: { FW_LIVE_CHECKS_MS: '200' } });
    assert.equal(await fails(core, 'live.connect', { username: 'vang_nha' }), "The requested user isn't online :(");
    await waitFor(() => tiktok.site.lookups('vang_nha').length >= 3, { timeout: 15000, what: 'repeated checks' });
    const checks = tiktok.site.lookups('vang_nha');
    for (let i = 1; i < checks.length; i++) assert.ok(checks[i].at - checks[i - 1].at >= 1500, 'checks come about 2 s apart');
    assert.equal(count(core.log, '[TikTok] Kênh @vang_nha hiện chưa bật live'), 1);
    assert.equal(tiktok.sign.requests.length, 0);
    // A status line may come while the first attempt is still under way, not after it.
    const offline = core.log.indexOf('[TikTok] Kênh @vang_nha hiện chưa bật live');
    assert.ok(!core.log.slice(offline).includes('[Trạng thái]'), 'no status line while the channel is watched offline');
    tiktok.site.rooms.set('vang_nha', '9001');
    await waitFor(() => core.log.includes('[Tự kết nối lại] Đã vào phòng @vang_nha'), { timeout: 15000, what: 'reconnected' });
    await waitFor(() => core.log.includes('[Trạng thái] (chưa chọn game) | @vang_nha | ĐÃ KẾT NỐI'), { what: 'status lines again' });
    const state = await stateOf(core);
    assert.equal(state.tiktok.connected, true);
    assert.equal(state.tiktok.lastError, null);
  });

  test('a rate limit gives its text with the wait, and nothing is signed before the wait is over', async (t) => {
    const { core, tiktok } = await liveCore(t);
    tiktok.site.rooms.set('dong_khach', '3003');
    tiktok.sign.answer = () => ({ status: 429, headers: { 'retry-after': '3', 'content-type': 'application/json' }, body: '{"message":"chậm lại"}' });
    const text = await fails(core, 'live.connect', { username: 'dong_khach' });
    assert.equal(text, '[Rate Limited] Too many connections started, try again later. chậm lại (retryAfter=3)');
    const first = tiktok.sign.requests[0].at;
    await waitFor(() => tiktok.sign.requests.length >= 2, { timeout: 10000, what: 'the next sign request' });
    assert.ok(tiktok.sign.requests[1].at - first >= 2900, `signed again after ${tiktok.sign.requests[1].at - first} ms`);
    assert.ok(core.log.includes('[TikTok lỗi] [Rate Limited]'));
  });
});

describe('the direct route', () => {
  test('with the desktop program present, captured packets connect the line once each', async (t) => {
    const { core, tiktok } = await liveCore(t, { env: { FW_LIVE_DESKTOP_MS: '60000' } });
    await ok(core, 'core.start', { game: 'liveroom' });
    await ok(core, 'live.wvGifts', { data: { gifts: [] } });
    tiktok.site.rooms.set('tren_may', '4242');
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const answer = await ok(core, 'live.connect', { username: 'tren_may' });
    assert.equal(answer.route, 'webview');
    assert.equal(answer.connecting, true);
    assert.equal(answer.roomId, '4242');
    assert.equal(tiktok.sign.requests.length, 0);
    assert.ok(core.log.includes('[TikTok] Đang mở kết nối trực tiếp trên máy cho @tren_may (webview)'));

    const viewer = { nickname: 'Hà', uniqueId: 'ha' };
    const packet = fetchResult([chatMessage(viewer, 'chào', { msgId: 77, roomId: 4242 })]).toString('base64');
    // The line's first connect is its session 1.
    assert.deepEqual(await ok(core, 'live.wvPacket', { sid: 2, b64: packet }), { ok: true });
    assert.deepEqual(await ok(core, 'live.wvPacket', { sid: 1, b64: packet }), { ok: true });
    await waitFor(() => core.log.includes('[TikTok] Đã vào phòng trực tiếp trên máy @tren_may (4242)'), { what: 'entered' });
    await ok(core, 'live.wvPacket', { sid: 1, b64: packet });
    await ok(core, 'live.wvPacket', { sid: 1, b64: '@@not base64' });
    await sleep(200);
    assert.equal(count(core.log, '[Bình luận] Hà: chào'), 1);
    const state = await stateOf(core);
    assert.equal(state.tiktok.connected, true);
  });

  test('a capture view that asks for a login hands the line to the sign service with the key', async (t) => {
    const { core, tiktok } = await liveCore(t, { env: { FW_LIVE_DESKTOP_MS: '60000' } });
    await ok(core, 'live.wvGifts', { data: {} });
    tiktok.site.rooms.set('can_login', '5151');
    assert.equal((await ok(core, 'live.connect', { username: 'can_login' })).route, 'webview');
    assert.deepEqual(await ok(core, 'live.wvState', { sid: 1, needLogin: true }), { ok: true });
    await waitFor(() => core.log.includes('[TikTok] Đã vào phòng @can_login (5151)'), { what: 'entered on the Euler route' });
    assert.ok(core.log.includes('[TikTok] @can_login yêu cầu đăng nhập trên web — chuyển ngay sang Khoá Euler dự phòng'));
    const { tiktok: status } = await stateOf(core);
    assert.deepEqual([status.connected, status.route, status.assist], [true, 'euler_backup', 'switched_euler']);
    assert.equal(tiktok.sign.requests.length, 1);
    // The capture is left for good: its later packets fail the gate.
    assert.deepEqual(await ok(core, 'live.wvPacket', { sid: 1, b64: fetchResult([chatMessage({ nickname: 'X', uniqueId: 'x' }, 'muộn')]).toString('base64') }), { ok: true });
    await sleep(200);
    assert.ok(!core.log.includes('muộn'));
  });
});

describe('simulation and test events', () => {
  test('simulated viewers are marked, and the game steps pause once real events come', async (t) => {
    const { core, tiktok } = await liveCore(t, { settings: { autoSim: true, autoSimIntervalMs: 100 } });
    const socket = await core.socket();
    await ok(core, 'core.start', { game: 'liveroom' });
    const simulated = await nextOf(socket, 'live.viewer');
    assert.equal(simulated.params.sim, true);
    assert.match(simulated.params.key, /^sim_\d+$/);
    assert.equal('welcome' in simulated.params, false);
    await waitFor(async () => (await gameCalls(core, 'simStep')).length >= 2, { what: 'simulation steps' });
    const stepCall = (await gameCalls(core, 'simStep'))[0];
    assert.equal(stepCall.sim, true);
    assert.deepEqual(stepCall.arg, 0);

    await connectRoom(core, tiktok);
    tiktok.push.send([memberMessage({ nickname: 'Thật', uniqueId: 'that' })]);
    await waitFor(async () => (await gameCalls(core, 'onJoin')).length === 1, { what: 'real join' });
    const steps = (await gameCalls(core, 'simStep')).length;
    await sleep(1500);
    assert.equal((await gameCalls(core, 'simStep')).length, steps);
  });

  test('core.gift, core.like and core.comment with their bounds, raw events and hooks', async (t) => {
    const { core } = await liveCore(t);
    assert.equal(await fails(core, 'core.gift', {}), 'Chưa chọn game');
    await ok(core, 'core.start', { game: 'liveroom' });
    const socket = await core.socket();
    await nextOf(socket, 'live.state');

    assert.deepEqual(await ok(core, 'core.gift', { user: 'Tú', uniqueId: 'tu', count: 20000, coins: 99999 }), { ok: true });
    const raw = (await nextOf(socket, 'live.raw')).params;
    assert.deepEqual([raw.type, raw.giftName, raw.count, raw.coins, raw.test], ['gift', 'Rose', 9999, 499950000, true]);
    const [gift] = await gameCalls(core, 'onGift');
    assert.deepEqual(gift.arg, {
      user: 'Tú', uniqueId: 'tu', avatar: '', key: 'tu', giftName: 'Rose', giftId: 'test', count: 9999, repeatCount: 9999,
      coinsEach: 50000, totalCoins: 499950000, acting: true, groupId: 'test_tu',
    });
    await ok(core, 'core.gift', { count: 2.7, coins: 0 });
    assert.equal((await nextOf(socket, 'live.raw')).params.coins, 2);
    const small = (await gameCalls(core, 'onGift'))[1].arg;
    assert.deepEqual([small.user, small.count, small.coinsEach, small.totalCoins], ['Khách thử', 2, 1, 2]);
    assert.match(small.uniqueId, /^test_[0-9a-z]{5}$/);

    await ok(core, 'core.like', { count: 0 });
    const like = (await nextOf(socket, 'live.raw')).params;
    assert.deepEqual([like.type, like.uniqueId, like.count, like.test], ['like', 'test_khach', 5, true]);
    const [liked] = await gameCalls(core, 'onLike');
    assert.deepEqual(liked.arg, { user: 'Khách thử', uniqueId: '', avatar: '', key: 'Khách thử', count: 5 });
    for (const [given, sent] of [[-3, -3], ['abc', 5], [2.5, 2.5]]) {
      await ok(core, 'core.like', { count: given });
      assert.equal((await nextOf(socket, 'live.raw')).params.count, sent, String(given));
    }

    assert.deepEqual(await ok(core, 'core.comment', { comment: '!lenh một' }), { ok: true });
    assert.deepEqual(await ok(core, 'core.comment', { comment: 'chào thôi' }),
      { ok: false, note: 'chat thường (không phải từ khóa) hoặc đang trong giới hạn lượt' });
    assert.deepEqual((await gameCalls(core, 'turn')).map((c) => c.arg), ['!lenh một']);
    const chats = [(await nextOf(socket, 'live.raw')).params, (await nextOf(socket, 'live.raw')).params];
    assert.deepEqual(chats.map((r) => [r.type, r.uniqueId, r.name, r.text, r.test]),
      [['chat', 'test_khach', 'Khách thử', '!lenh một', true], ['chat', 'test_khach', 'Khách thử', 'chào thôi', true]]);
    const long = '!lenh ' + 'ý'.repeat(194);
    await ok(core, 'core.comment', { user: 'Tí', uniqueId: 'ti', comment: long });
    assert.equal((await nextOf(socket, 'live.raw')).params.text, long.slice(0, 150));
    assert.equal((await gameCalls(core, 'turn')).at(-1).arg, long);
  });
});
