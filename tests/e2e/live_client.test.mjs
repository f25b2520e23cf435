// The shared client library in a real browser: the dispatch of every notification
// to the page and its audio engine, calls over the socket and over HTTP, the
// reconnect, and the full-screen fit of the stage.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { coreBinary, httpRequest, waitFor } from './harness.mjs';
import { startBrowserSuite, testPage } from './browser.mjs';

const notify = (method, params) => JSON.stringify({ jsonrpc: '2.0', method, params });

// Records what the page's handlers and its audio engine were given, in order.
function recorder() {
  window.calls = [];
  const push = (...entry) => window.calls.push(entry);
  window.fakeAudio = {
    enqueueTts: (text, options) => push('tts', text, JSON.parse(JSON.stringify(options))),
    onWsMusic: (music) => push('music', music === undefined ? 'none' : music),
    playSfx: (name) => push('sfx', name),
  };
  window.handlers = {
    audio: window.fakeAudio,
    sfx: { gift: 'coin', castPart: 'point', join: (ev) => (ev.user === 'quiet' ? null : 'join') },
    onOpen: () => push('open'),
    onViewer: (v) => push('viewer', v.name),
    onEvent: (ev, st) => push('event', ev.type ?? null, st ? st.tag : null),
    onState: (st) => push('state', st.tag),
    onViewerCount: (n) => push('count', n),
  };
}

// A page with a scripted /ws: gives the page and the server side of every socket it opens.
async function socketPage(suite, t, options = {}) {
  const sockets = [];
  const received = [];
  const opened = await suite.open(t, '/tts-cache/live.html', {
    ...options,
    route: async (page) => {
      await page.routeWebSocket(/\/ws$/, (ws) => {
        sockets.push(ws);
        ws.onMessage((text) => received.push(JSON.parse(text)));
      });
    },
    initScript: recorder,
  });
  return { ...opened, sockets, received };
}

const callsSoFar = (page) => page.evaluate(() => window.calls);
const waitForCall = (page, kind, count = 1) =>
  page.waitForFunction(([k, n]) => window.calls.filter((c) => c[0] === k).length >= n, [kind, count]);

describe('shared client library', () => {
  let suite;
  before(async () => { suite = await startBrowserSuite({ pages: { 'live.html': testPage({ scripts: ['/shared/live.js'] }) } }); });
  after(() => suite.close());

  test('the core serves both shared scripts byte for byte, uncached', async () => {
    // The sound engine is kept in parts that the build joins into the script beside the core.
    const copies = {
      'live.js': path.resolve(import.meta.dirname, '../../core/web/shared/live.js'),
      'audio.js': path.join(path.dirname(coreBinary), 'web/shared/audio.js'),
    };
    for (const [name, copy] of Object.entries(copies)) {
      const file = fs.readFileSync(copy);
      for (const method of ['GET', 'HEAD']) {
        const answer = await httpRequest(suite.core.port, { method, path: `/shared/${name}` });
        assert.equal(answer.status, 200, name);
        assert.equal(answer.headers['content-type'], 'application/javascript; charset=utf-8');
        assert.equal(answer.headers['cache-control'], 'no-store, must-revalidate');
        assert.equal(answer.headers['content-length'], String(file.length));
        if (method === 'GET') assert.ok(answer.body.equals(file), name);
      }
    }
  });

  test('each notification reaches the audio hooks and handlers in order', async (t) => {
    const { page, sockets } = await socketPage(suite, t);
    await page.evaluate(() => LiveClient.connect(window.handlers));
    await waitForCall(page, 'open');
    const ws = sockets[0];
    const state = { tag: 's1', music: { shared: true, playing: true } };
    const cases = [
      {
        what: 'a gift event with coins speaks its joined parts at priority 2 and plays its effect',
        send: ['live.event', { event: { type: 'gift', ttsText: 'An tặng quà', parts: ['An', 'tặng', '5 Hoa hồng'], ttsVoice: 'maichi', coins: 5 }, state }],
        want: [['music', state.music], ['state', 's1'], ['tts', 'An tặng 5 Hoa hồng', { voice: 'maichi', sim: false, prio: 2 }], ['sfx', 'coin'], ['event', 'gift', 's1']],
      },
      {
        what: 'a simulated event is spoken below everything and plays no effect',
        send: ['live.event', { event: { type: 'gift', ttsText: 'Bot tặng', parts: [], coins: 1, sim: 1 } }],
        want: [['tts', 'Bot tặng', { sim: true, prio: 2 }], ['event', 'gift', null]],
      },
      {
        what: 'a castPart piece is not spoken but still plays its effect',
        send: ['live.event', { event: { type: 'castPart', ttsText: 'An' }, state: { tag: 's2' } }],
        want: [['music', 'none'], ['state', 's2'], ['sfx', 'point'], ['event', 'castPart', 's2']],
      },
      {
        what: 'an effect function that gives no name plays nothing; a comment speaks at priority 1',
        send: ['live.event', { event: { type: 'join', user: 'quiet', ttsText: 'Chào', coins: 0 } }],
        want: [['tts', 'Chào', { sim: false, prio: 1 }], ['event', 'join', null]],
      },
      {
        what: 'an event without an event object still calls onEvent',
        send: ['live.event', {}],
        want: [['event', null, null]],
      },
      {
        what: 'a welcome is spoken at priority 1 without sim, then onViewer',
        send: ['live.viewer', { name: 'Bình', welcome: 'Chào Bình', sim: true }],
        want: [['tts', 'Chào Bình', { prio: 1 }], ['viewer', 'Bình']],
      },
      { what: 'a viewer without welcome only reaches onViewer', send: ['live.viewer', { name: 'Chi', welcome: '' }], want: [['viewer', 'Chi']] },
      {
        what: 'live.state gives the music status, then the state',
        send: ['live.state', { tag: 's3', music: { shared: false } }],
        want: [['music', { shared: false }], ['state', 's3']],
      },
      { what: 'the viewer count', send: ['live.viewerCount', { viewerCount: 42 }], want: [['count', 42]] },
      { what: 'tts.play without url does nothing', send: ['tts.play', { text: 'Không', voice: 'x' }], want: [] },
      {
        what: 'tts.play with url hands the ready file over, an absent text as empty',
        send: ['tts.play', { url: '/tts-cache/a.mp3', voice: 'en' }],
        want: [['tts', '', { voice: 'en', url: '/tts-cache/a.mp3' }]],
      },
      { what: 'other notifications are left to the page', send: ['live.giftBoard', { show: true }], want: [] },
    ];
    for (const { what, send, want } of cases) {
      await page.evaluate(() => { window.calls.length = 0; });
      ws.send(notify(...send));
      ws.send(notify('live.viewerCount', { viewerCount: -1 })); // marks the end of this case
      await page.waitForFunction(() => window.calls.some((c) => c[0] === 'count' && c[1] === -1));
      const calls = (await callsSoFar(page)).slice(0, -1);
      assert.deepEqual(calls, want, what);
    }
  });

  test('a throwing handler or a broken message only warns; the next message is handled', async (t) => {
    const { page, sockets, logs } = await socketPage(suite, t);
    await page.evaluate(() => LiveClient.connect({ ...window.handlers, onViewer: () => { throw new Error('hỏng'); } }));
    await waitForCall(page, 'open');
    sockets[0].send('{not json');
    sockets[0].send(notify('live.viewer', { name: 'x' }));
    sockets[0].send(JSON.stringify({ id: 99, result: 'nobody waits' }));
    sockets[0].send(notify('live.viewerCount', { viewerCount: 7 }));
    await waitForCall(page, 'count');
    assert.ok(logs.some((line) => line.startsWith('warning: [LiveClient]')), logs.join('\n'));
    assert.deepEqual(await callsSoFar(page), [['open'], ['count', 7]]);
  });

  test('calls: HTTP before connect, ids rising across both ways, replies matched by id', async (t) => {
    const bodies = [];
    const { page, sockets, received } = await socketPage(suite, t);
    await page.route(/\/rpc$/, (route) => { bodies.push(route.request().postDataJSON()); route.continue(); });

    const first = await page.evaluate(() => LiveClient.rpc('core.khongco').catch((e) => e.message));
    assert.equal(first, 'Không có lệnh: core.khongco');
    const lines = await page.evaluate(() => LiveClient.rpc('lines.list'));
    assert.equal(lines[0].id, 1);

    await page.evaluate(() => LiveClient.connect(window.handlers));
    await waitForCall(page, 'open');
    await page.evaluate(() => {
      window.answers = [];
      LiveClient.rpc('game.a', { n: 1 }).then((r) => window.answers.push(['a', r]));
      LiveClient.rpc('game.b').then(() => {}, (e) => window.answers.push(['b', e.message]));
    });
    await waitFor(() => received.length >= 2, { what: 'both calls on the socket' });
    const [a, b] = received;
    assert.deepEqual(a, { jsonrpc: '2.0', id: 3, method: 'game.a', params: { n: 1 } });
    assert.deepEqual(b, { jsonrpc: '2.0', id: 4, method: 'game.b', params: {} });
    sockets[0].send(JSON.stringify({ jsonrpc: '2.0', id: 4, error: { code: -32000, message: 'Line đã tắt' } }));
    sockets[0].send(JSON.stringify({ jsonrpc: '2.0', id: 3, result: { ok: true } }));
    await page.waitForFunction(() => window.answers.length === 2);
    assert.deepEqual(await page.evaluate(() => window.answers), [['b', 'Line đã tắt'], ['a', { ok: true }]]);

    assert.deepEqual(bodies.map((body) => [body.id, body.method]), [[1, 'core.khongco'], [2, 'lines.list']]);
    assert.deepEqual(bodies[0], { jsonrpc: '2.0', id: 1, method: 'core.khongco', params: {} });
  });

  test('HTTP answers that are not JSON reject with their status text', async (t) => {
    const { page } = await suite.open(t, '/tts-cache/live.html');
    const cases = [
      [403, 'Forbidden'],
      [413, 'Payload Too Large'],
    ];
    for (const [status, text] of cases) {
      await page.unroute(/\/rpc$/);
      await page.route(/\/rpc$/, (route) => route.fulfill({ status, contentType: 'text/plain', body: 'no' }));
      const message = await page.evaluate(() => LiveClient.rpc('lines.list').then(() => 'resolved', (e) => e.message));
      assert.equal(message, text, String(status));
    }
    await page.unroute(/\/rpc$/);
    await page.route(/\/rpc$/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
    assert.equal(await page.evaluate(() => LiveClient.rpc('x')), null);
    await page.unroute(/\/rpc$/);
    await page.route(/\/rpc$/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"id":1,"error":{}}' }));
    assert.equal(await page.evaluate(() => LiveClient.rpc('x').catch((e) => e.message)), 'lỗi');
  });

  test('a closed socket rejects its pending call and reconnects after 800 ms', async (t) => {
    const { page, sockets } = await socketPage(suite, t, { clock: true });
    await page.evaluate(() => {
      const Native = window.WebSocket;
      window.socketsMade = 0;
      window.WebSocket = class extends Native { constructor(...args) { super(...args); window.socketsMade++; } };
      LiveClient.connect(window.handlers);
    });
    await waitForCall(page, 'open');
    await page.evaluate(() => { window.slow = LiveClient.rpc('game.slow').then(() => 'resolved', (e) => e.message); });
    await sockets[0].close();
    assert.equal(await page.evaluate(() => window.slow), 'Mất kết nối với core trước khi có trả lời');
    await page.clock.runFor(790);
    assert.equal(await page.evaluate(() => window.socketsMade), 1);
    await page.clock.runFor(20);
    assert.equal(await page.evaluate(() => window.socketsMade), 2);
    await waitForCall(page, 'open', 2);
  });

  test('a second connect closes the first socket, so nothing is handled twice', async (t) => {
    const { page, sockets } = await socketPage(suite, t, { clock: true });
    await page.evaluate(() => LiveClient.connect(window.handlers));
    await waitForCall(page, 'open');
    const firstClosed = new Promise((resolve) => sockets[0].onClose(() => resolve(true)));
    await page.evaluate(() => LiveClient.connect(window.handlers));
    await waitForCall(page, 'open', 2);
    assert.equal(await firstClosed, true);
    await page.clock.runFor(2000); // no reconnect of the first socket
    assert.equal(sockets.length, 2);
    sockets[1].send(notify('live.viewerCount', { viewerCount: 3 }));
    await waitForCall(page, 'count');
    assert.deepEqual((await callsSoFar(page)).filter((c) => c[0] === 'count'), [['count', 3]]);
  });

  test('the stage is stretched only in the app full-screen frame of a tall window', async (t) => {
    const stage = '<div id="stage" style="position:absolute;width:1080px;height:1920px"></div>';
    const cases = [
      ['?apk=1&frame=full', stage, '', 'scale(0.50000,0.52083)'],
      ['?apk=1', stage, '', 'scale(0.50000,0.52083)'],
      ['?apk=1&frame=box', stage, '', null],
      ['?frame=full', stage, '', null],
      ['?apk=1', stage, 'native', null],
      ['?apk=1', stage.replace('1080px', '1000px'), '', null],
      ['?apk=1', stage, '', 'scale(0.50000,0.52083)'],
    ];
    const { page } = await suite.open(t, '/tts-cache/live.html', { viewport: { width: 540, height: 1000 } });
    for (const [query, markup, full, want] of cases) {
      await page.goto(suite.core.url(`/tts-cache/live.html${query}`));
      await page.evaluate(([html, mode]) => {
        document.body.insertAdjacentHTML('beforeend', html);
        if (mode) document.documentElement.dataset.fwFull = mode;
        window.dispatchEvent(new Event('resize'));
      }, [markup, full]);
      const style = await page.evaluate(() => [...document.head.querySelectorAll('style')].map((s) => s.textContent).join(''));
      if (want) {
        assert.match(style, /^#stage\{left:0!important;top:0!important;transform-origin:0 0!important;transform:scale\(/, query);
        assert.ok(style.includes(want), `${query}: ${style}`);
      } else {
        assert.equal(style, '', `${query} ${full}`);
      }
    }
    // Turning the window to landscape removes the stretch again.
    await page.setViewportSize({ width: 1000, height: 540 });
    await page.waitForFunction(() => [...document.head.querySelectorAll('style')].every((s) => s.textContent === ''));
  });
});
