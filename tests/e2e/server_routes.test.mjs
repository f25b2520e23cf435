// The route table of a line's server: methods, 405 with allow, HEAD and the fallback.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { httpRequest, startCore } from './harness.mjs';

describe('routes of a line', () => {
  let core;
  before(async () => { core = await startCore({ files: { 'data/tts-cache/a.mp3': '0123456789' } }); });
  after(() => core.cleanup());

  test('a path that has the route but not the method gets 405 with allow, never the fallback', async () => {
    const cases = [
      ['GET', '/rpc', 'POST'],
      ['POST', '/', 'GET,HEAD'],
      ['POST', '/game.html', 'GET,HEAD'],
      ['DELETE', '/api/state', 'GET,HEAD'],
      ['PUT', '/ws', 'GET,HEAD'],
      ['POST', '/api/thumb/abc', 'GET,HEAD'],
      ['POST', '/tts-cache/a.mp3', 'GET,HEAD'],
    ];
    for (const [method, path, allow] of cases) {
      const answer = await httpRequest(core.port, { method, path });
      assert.equal(answer.status, 405, `${method} ${path}`);
      assert.equal(answer.headers.allow, allow, `${method} ${path}`);
    }
  });

  test('without a game or a music store, files and thumbnails answer 404 with an empty body', async () => {
    const cases = [
      ['GET', '/api/thumb/abc', 404],
      ['GET', '/_music/yt/a.mp3', 404],
      ['GET', '/img/bg.png', 404], // fallback: no game runs
      ['POST', '/img/bg.png', 404],
      ['GET', '/tts-cache/missing.mp3', 404],
    ];
    for (const [method, path, status] of cases) {
      const answer = await httpRequest(core.port, { method, path });
      assert.equal(answer.status, status, `${method} ${path}`);
      assert.equal(answer.body.length, 0, `${method} ${path}`);
    }
    // Every method reaches the speech handler.
    const speech = await httpRequest(core.port, { method: 'PUT', path: '/api/tts' });
    assert.equal(speech.status, 400);
    assert.equal(speech.text, '{"ok":false,"error":"Thiếu text"}');
  });

  test('HEAD of a GET route answers like GET without the body', async () => {
    const get = await httpRequest(core.port, { path: '/tts-cache/a.mp3' });
    const head = await httpRequest(core.port, { method: 'HEAD', path: '/tts-cache/a.mp3' });
    assert.equal(get.status, 200);
    assert.equal(get.text, '0123456789');
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], '10');
    assert.equal(head.headers['content-type'], get.headers['content-type']);
    assert.equal(head.body.length, 0);
    const state = await httpRequest(core.port, { path: '/api/state' });
    const stateHead = await httpRequest(core.port, { method: 'HEAD', path: '/api/state' });
    assert.equal(stateHead.status, 200);
    assert.equal(stateHead.headers['content-length'], String(state.body.length));
    assert.equal(stateHead.body.length, 0);
  });

  test('a request split at ? is routed by its path alone; a foreign target form is refused', async () => {
    assert.equal((await httpRequest(core.port, { path: '/rpc?x=1' })).status, 405);
    assert.equal((await httpRequest(core.port, { path: `http://127.0.0.1:${core.port}/rpc` })).status, 400);
  });

  test('keep-alive connections are served one request after the other', async () => {
    // One socket for both requests: the second must go over the connection the first used.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const send = (options, body) => new Promise((resolve, reject) => {
      const request = http.request({ host: '127.0.0.1', port: core.port, agent, ...options }, (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => resolve({ status: response.statusCode, text: Buffer.concat(chunks).toString('utf8'), reused: request.reusedSocket, local: request.socket.localPort }));
      });
      request.on('error', reject);
      request.end(body);
    });
    try {
      const first = await send({ path: '/tts-cache/a.mp3', headers: { range: 'bytes=2-3' } });
      assert.equal(first.text, '23');
      assert.equal(first.reused, false);
      const second = await send({ method: 'POST', path: '/rpc', headers: { 'content-type': 'application/json' } }, '{"id":1,"method":"lines.list"}');
      assert.equal(JSON.parse(second.text).result[0].id, 1);
      assert.equal(second.reused, true, 'the second request went over a new connection');
      assert.equal(second.local, first.local);
    } finally {
      agent.destroy();
    }
  });
});
