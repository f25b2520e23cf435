// The TikTok capture views of the real desktop program: the core's capture wishes
// (lines.wvSync) open a headless browser per line on a fake live page, whose
// WebSocket frames and fetched bodies reach the line's port as live.wvPacket,
// live.wvState and live.wvGifts; the front-end's ttwv channels show, hide and
// switch the video blocking; at the end, the whole road through the real core.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { fakeCore, makeDesktopRoot, startDesktop, startXvfb, waitFor } from './desktop_harness.mjs';
import { freeConsecutivePorts, openSocket } from './harness.mjs';
import { chatMessage, fetchResult, pushFrame, startTiktok } from './tiktok_fakes.mjs';

const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200' };
const pidAlive = (pid) => { try { return !fs.readFileSync(`/proc/${pid}/stat`, 'latin1').replace(/^.*\) /s, '').startsWith('Z'); } catch { return false; } };

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

// A desktop program whose core is the fake (or the real one with `core`), with
// the TikTok fakes behind FW_TIKTOK_SITE.
async function captureDesktop(t, { realCore = false, files, env = {} } = {}) {
  const tiktok = await startTiktok();
  t.after(() => tiktok.close());
  let core = null;
  let port;
  if (realCore) {
    [port] = await freeConsecutivePorts(4);
  } else {
    core = await fakeCore([]);
    t.after(() => core.close());
    port = core.port;
  }
  const place = makeDesktopRoot({ core: realCore, files });
  const desktop = startDesktop(place, display, { env: { ...quick, ...tiktok.env, FW_PORT: String(port), ...env } });
  t.after(async () => { await desktop.stop(); place.cleanup(); });
  await desktop.ready();
  const ipc = (ch, args = []) => desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })})`);
  const view = async (line = 1) => (await (await desktop.control()).request({ op: 'tt-view', line })).value ?? null;
  return { tiktok, core, port, desktop, place, ipc, view };
}

// What reached the fake core from the capture, in order.
const forwarded = (core, method) => core.state.calls.filter((c) => c.method === method).map((c) => c.params);
const pageLoads = (site, path) => site.requests.filter((r) => r.path === path);

describe('capture through a fake core', () => {
  test('the live page loads, its frames and bodies reach the core in order, text frames and video do not', async (t) => {
    const { tiktok, core, port, view, desktop } = await captureDesktop(t);
    const { site, push } = tiktok;
    site.rooms.set('kênh một', '6001');
    site.web.enter = { status_code: 0, data: { status: 2, id_str: '7788', user_count: 12 } };
    site.web.gifts = { data: { gifts: [{ id: 5655, name: 'Rose', diamond_count: 1 }] }, status_code: 0, extra: { now: 1 } };
    site.web.fetch = fetchResult([chatMessage({ nickname: 'An', uniqueId: 'an' }, 'chào')]);
    core.state.answers['lines.wvSync'] = [{ id: 1, port, active: true, sid: 5, channel: 'kênh một' }];

    // The name is one path segment, percent-encoded.
    const encoded = '/@k%C3%AAnh%20m%E1%BB%99t/live';
    const load = await waitFor(() => pageLoads(site, encoded)[0], { timeout: 120000, what: 'the live page' });
    assert.deepEqual(load.query, { lang: 'en' });
    await waitFor(() => forwarded(core, 'live.wvGifts').length === 1 && forwarded(core, 'live.wvPacket').length === 1,
      { timeout: 60000, what: 'the fetched bodies' });
    await waitFor(() => forwarded(core, 'live.wvState').length >= 2, { timeout: 60000, what: `the room states ${JSON.stringify(forwarded(core, 'live.wvState'))}` });
    assert.deepEqual(forwarded(core, 'live.wvState'), [{ roomId: '6001', sid: 5 }, { roomId: '7788', viewerCount: 12, sid: 5 }]);
    assert.deepEqual(forwarded(core, 'live.wvGifts'), [{ data: site.web.gifts, sid: 5 }]);
    assert.deepEqual(forwarded(core, 'live.wvPacket'), [{ b64: site.web.fetch.toString('base64'), sid: 5 }]);
    // The video stream was refused before it left the browser.
    assert.equal(site.requests.filter((r) => r.path.startsWith('/stream/')).length, 0);

    await waitFor(() => push.open().some((c) => c.url.includes('from=page')) && push.open().some((c) => c.url.includes('from=worker')),
      { timeout: 60000, what: 'the page and worker sockets' });
    const small = pushFrame(fetchResult([chatMessage({ nickname: 'Bình', uniqueId: 'binh' }, 'nhỏ')]), { gzip: false });
    const gzipped = pushFrame(fetchResult([chatMessage({ nickname: 'Chi', uniqueId: 'chi' }, 'nén')]));
    const large = crypto.randomBytes(70000);
    const fromWorker = pushFrame(fetchResult([chatMessage({ nickname: 'Dũng', uniqueId: 'dung' }, 'worker')]));
    push.sendTo('from=page', small);
    push.sendTo('from=page', 'một khung chữ');
    push.sendTo('from=page', gzipped);
    push.sendTo('from=page', large);
    await waitFor(() => forwarded(core, 'live.wvPacket').length === 4, { timeout: 60000, what: 'the page frames' });
    push.sendTo('from=worker', fromWorker);
    await waitFor(() => forwarded(core, 'live.wvPacket').length === 5, { timeout: 60000, what: 'the worker frame' });
    assert.deepEqual(forwarded(core, 'live.wvPacket').slice(1),
      [small, gzipped, large, fromWorker].map((frame) => ({ b64: frame.toString('base64'), sid: 5 })));
    const { pid, windowed } = await view(1);
    assert.equal(windowed, false, 'a hidden view has no window');
    // A stop signal ends the capture browsers with the program.
    await desktop.stop();
    assert.ok(!pidAlive(pid));
  });

  test('room states, a new session, the video switch, the end of a capture and a dropped line', async (t) => {
    const { tiktok, core, port, ipc, view } = await captureDesktop(t);
    const { site, push } = tiktok;
    const sync = (sid, active = true) => { core.state.answers['lines.wvSync'] = [{ id: 2, port, active, sid, channel: 'phong' }]; };
    const states = () => forwarded(core, 'live.wvState');
    const cases = [
      // The room is not live: the lookup says offline, the entry is left with nothing to say.
      { sid: 11, enter: { status_code: 0, data: { status: 2, id_str: '0' } }, room: null, want: [{ offline: true, sid: 11 }] },
      { sid: 12, enter: { status_code: 4003110, data: { status: 2, id_str: '9' } }, room: '12',
        want: [{ roomId: '12', sid: 12 }, { needLogin: true, code: 4003110, sid: 12 }] },
      { sid: 13, enter: { status_code: 0, data: { status: 4, id_str: '9' } }, room: '13',
        want: [{ roomId: '13', sid: 13 }, { offline: true, sid: 13 }] },
    ];
    for (const { sid, enter, room, want } of cases) {
      site.web.enter = enter;
      if (room) site.rooms.set('phong', room); else site.rooms.delete('phong');
      const before = states().length;
      const loads = pageLoads(site, '/@phong/live').length;
      sync(sid);
      // A new session loads the page again, and what follows carries it.
      await waitFor(() => pageLoads(site, '/@phong/live').length === loads + 1, { timeout: 60000, what: `the page for ${sid}` });
      // The page asks for its fetch batch last: once that is in, every state of this load is.
      await waitFor(() => forwarded(core, 'live.wvPacket').some((p) => p.sid === sid), { timeout: 60000, what: `the batch of ${sid}` });
      assert.deepEqual(states().slice(before), want);
    }
    assert.equal(site.requests.filter((r) => r.path.startsWith('/stream/')).length, 0);

    const status = await ipc('ttwv:blockVideo', [false]);
    assert.deepEqual(status, { shown: { 2: false }, active: { 2: true }, blockVideo: false });
    sync(14);
    await waitFor(() => site.requests.some((r) => r.path.startsWith('/stream/')), { timeout: 60000, what: 'the video stream' });
    assert.equal((await ipc('ttwv:blockVideo', [null])).blockVideo, true);

    await waitFor(() => push.open().some((c) => c.url.includes('from=page')), { timeout: 60000, what: 'the push socket' });
    const inactiveFrom = Date.now();
    sync(14, false);
    await waitFor(() => push.open().length === 0, { timeout: 20000, what: 'the push sockets closed' });
    t.diagnostic(`push sockets closed ${Date.now() - inactiveFrom} ms after the capture ended`);
    assert.deepEqual(await ipc('ttwv:status'), { shown: { 2: false }, active: { 2: false }, blockVideo: true });

    const { pid } = await view(2);
    assert.ok(pidAlive(pid));
    core.state.answers['lines.wvSync'] = [];
    await waitFor(() => !pidAlive(pid), { timeout: 60000, what: 'the browser of the dropped line' });
    assert.equal(await view(2), null);
    assert.deepEqual(await ipc('ttwv:status'), { shown: {}, active: {}, blockVideo: true });
  });

  test('the view channels: showing restarts the browser with a window, hiding and the user\'s close go back to headless', async (t) => {
    const { tiktok, ipc, view, desktop } = await captureDesktop(t);
    const { site } = tiktok;
    assert.deepEqual(await ipc('ttwv:status'), { shown: {}, active: {}, blockVideo: true });
    // Hiding a view that does not exist creates nothing, but records the line (0 is line 1).
    assert.deepEqual(await ipc('ttwv:show', [0, 1, 'x']), { shown: { 1: false }, active: { 1: false }, blockVideo: true });
    assert.equal(await view(1), null);
    // A user name made of blanks and at signs opens that channel's page, with a window.
    assert.deepEqual((await ipc('ttwv:show', [{ id: 3 }, true, ' @@ten_kenh '])).shown, { 1: false, 3: true });
    const shown = await waitFor(() => view(3), { timeout: 120000, what: 'the shown view' });
    assert.equal(shown.windowed, true);
    assert.equal(shown.address, `${site.base}/@ten_kenh/live?lang=en`);
    await waitFor(() => pageLoads(site, '/@ten_kenh/live').length === 1, { timeout: 60000, what: 'the page' });

    assert.equal((await ipc('ttwv:show', [3, false])).shown[3], false);
    const hidden = await waitFor(async () => { const v = await view(3); return v && !v.windowed && v.pid !== shown.pid && v; },
      { timeout: 60000, what: 'the headless view' });
    assert.ok(!pidAlive(shown.pid));
    await waitFor(() => pageLoads(site, '/@ten_kenh/live').length === 2, { timeout: 60000, what: 'the same page again' });

    // Shown again, then closed as the user closes it: hidden, not gone.
    await ipc('ttwv:show', [3, true]);
    const again = await waitFor(async () => { const v = await view(3); return v?.windowed && v; }, { timeout: 60000, what: 'the window again' });
    assert.ok(!pidAlive(hidden.pid));
    const xenv = { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile };
    const { execFileSync } = await import('node:child_process');
    // No window manager runs here: the window's X connection is cut, as a close ends the browser.
    const windowId = await waitFor(() => {
      const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: xenv }).toString();
      const row = tree.split('\n').find((line) => line.includes('"fernwick-tt-wv-3"'));
      return row?.trim().split(' ')[0];
    }, { timeout: 60000, what: 'the view window on the display' });
    execFileSync('xkill', ['-id', windowId], { env: xenv });
    const back = await waitFor(async () => { const v = await view(3); return v && !v.windowed && v.pid !== again.pid && v; },
      { timeout: 60000, what: 'headless after the close' });
    assert.ok(back);
    assert.equal((await ipc('ttwv:status')).shown[3], false);
    assert.ok(!desktop.log().includes('[App] Không tạo được WebView bắt TikTok'), desktop.log());
  });
});

describe('capture through the real core', () => {
  test('frames of the live page become live.event notifications on the line\'s pages', async (t) => {
    const files = {
      'games/chat/game.json': JSON.stringify({ name: 'Trò chuyện' }),
      'games/chat/rules.js': `export default function (ctx) {
  return { defaultState: {}, onComment(comment) { ctx.emit('chat', { text: comment.rawText }); return null; } };
}`,
    };
    // The core looks often whether the desktop program is still there, and forgets it
    // sooner than a capture view's browser takes to start: the program keeps asking
    // for the capture wishes while it starts one.
    const { tiktok, port, ipc, desktop } = await captureDesktop(t, { realCore: true, files, env: { FW_LIVE_CHECKS_MS: '300', FW_LIVE_DESKTOP_MS: '4000' } });
    const { site, push } = tiktok;
    await waitFor(async () => (await ipc('core:status')).up, { timeout: 60000, what: 'the core' });
    const rpc = async (method, params = {}) => {
      const answer = await fetch(`http://127.0.0.1:${port}/rpc`, {
        method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
      });
      return answer.json();
    };
    site.rooms.set('that_live', '4242');
    assert.ok('result' in await rpc('core.start', { game: 'chat' }));
    const page = await openSocket(port);
    t.after(() => page.close());
    // The desktop program counts as present once it has asked for the capture wishes,
    // which its capture state shows as soon as their answer has come.
    await waitFor(async () => '1' in (await ipc('ttwv:status')).active, { timeout: 60000, what: 'the first capture wishes' });
    const connect = await rpc('live.connect', { username: 'that_live' });
    assert.equal(connect.result?.route, 'webview', JSON.stringify(connect));
    await waitFor(() => push.open().some((c) => c.url.includes('from=page')), { timeout: 120000, what: `the capture view's push socket (${JSON.stringify(site.requests.map((r) => r.path))})\n${desktop.log()}` });
    push.sendTo('from=page', pushFrame(fetchResult([chatMessage({ nickname: 'Giang', uniqueId: 'giang' }, 'xin chào', { roomId: 4242 })])));
    for (;;) {
      // A page socket the core drops says what the program and the core logged meanwhile.
      const message = await page.next(30000).catch((error) => { error.message += `\n${desktop.describe()}`; throw error; });
      if (message.method === 'live.event' && message.params.event.type === 'chat') {
        assert.equal(message.params.event.text, 'xin chào');
        break;
      }
    }
    assert.ok(desktop.log().includes('[TikTok-WV] Khởi tạo bộ bắt LIVE trên máy cho Line 1'));
  });
});
