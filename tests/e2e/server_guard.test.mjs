// The access guard in front of every route: this machine must name the line in
// host and origin; other machines (or anything through a proxy) only view, with the key.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { httpRequest, startCore } from './harness.mjs';

const key = '0123456789abcdef01234567';
const stalePage = '<!doctype html><meta charset="utf-8"><meta name="viewport" content="width=device-width">'
  + '<body style="background:#111;color:#ddd;font:18px sans-serif;display:grid;place-items:center;height:100vh;margin:0;text-align:center">'
  + 'Link xem đã cũ.<br><small>Mở app Fernwick, lấy lại link “Điện thoại cùng Wi-Fi”.</small>';
const viewOnlyText = 'Truy cập từ máy khác chỉ để xem.';
const proxied = { 'x-forwarded-for': '203.0.113.7' };

describe('access guard', () => {
  let core;
  before(async () => {
    core = await startCore({ files: { 'data/view_key.txt': `${key}\n`, 'data/tts-cache/a.mp3': 'abc' } });
  });
  after(() => core.cleanup());

  const ask = (options) => httpRequest(core.port, { path: '/tts-cache/a.mp3', ...options });

  test('this machine: host and origin must name the line', async () => {
    const p = core.port;
    const cases = [
      [{ host: `127.0.0.1:${p}` }, 200],
      [{ host: `localhost:${p}` }, 200],
      [{ host: `fernwick.localtest.me:${p}` }, 200],
      [{ host: `[::1]:${p}` }, 200],
      [{ host: `LOCALHOST:${p}` }, 403],
      [{ host: `localhost:${p + 1}` }, 403],
      [{ host: 'localhost' }, 403],
      [{ host: `localhost:${p}`, origin: `http://127.0.0.1:${p}` }, 200],
      [{ host: `localhost:${p}`, origin: `https://localhost:${p}` }, 200],
      [{ host: `localhost:${p}`, origin: `http://localhost:${p + 1}` }, 403],
      [{ host: `localhost:${p}`, origin: `http://evil.example:${p}` }, 403],
      [{ host: `localhost:${p}`, origin: 'null' }, 403],
      [{ host: `localhost:${p}`, origin: '' }, 403],
    ];
    for (const [headers, status] of cases) {
      const answer = await ask({ headers });
      assert.equal(answer.status, status, JSON.stringify(headers));
      if (status === 403) assert.equal(answer.body.length, 0, JSON.stringify(headers));
    }
    const noHost = await ask({ setHost: false });
    assert.equal(noHost.status, 403);
    assert.equal(noHost.body.length, 0);
  });

  test('the refusal covers 405 answers and the fallback too', async () => {
    const refused = await httpRequest(core.port, { path: '/rpc', headers: { host: 'localhost' } });
    assert.equal(refused.status, 403);
    const elsewhere = await httpRequest(core.port, { method: 'POST', path: '/', headers: proxied });
    assert.equal(elsewhere.status, 403);
    assert.equal(elsewhere.text, stalePage);
  });

  test('another machine never reaches the control routes, key or not', async () => {
    for (const target of ['/rpc', '/admin', '/launcher', '/api/debug', `/admin?k=${key}`, `/api/music/upload?name=a.mp3&k=${key}`]) {
      const answer = await httpRequest(core.port, { path: target, headers: { ...proxied, cookie: `fwk=${key}` } });
      assert.equal(answer.status, 403, target);
      assert.equal(answer.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(answer.text, viewOnlyText, target);
    }
    // The escaped form is a different path: it goes to the fallback, never to the JSON-RPC handler.
    const escaped = await httpRequest(core.port, {
      method: 'POST', path: `/%72pc?k=${key}`, headers: proxied, body: '{"id":1,"method":"lines.list"}',
    });
    assert.equal(escaped.status, 404);
    assert.equal(escaped.body.length, 0);
    const local = await httpRequest(core.port, { method: 'POST', path: '/%72pc', body: '{"id":1,"method":"lines.list"}' });
    assert.equal(local.status, 404);
    // With a slash more it is no control route; with the key it reaches the router.
    assert.equal((await httpRequest(core.port, { path: `/admin/?k=${key}`, headers: proxied })).status, 404);
  });

  test('without the key another machine gets the stale-link page', async () => {
    const cases = [
      {},
      { cookie: `fwk=${key}x` },
      { cookie: 'fwk=0000' },
    ];
    for (const headers of cases) {
      const answer = await ask({ headers: { ...proxied, ...headers } });
      assert.equal(answer.status, 403, JSON.stringify(headers));
      assert.equal(answer.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(answer.text, stalePage);
      assert.equal(answer.body.length, 329);
    }
    const wrongKey = await ask({ path: '/tts-cache/a.mp3?k=abc', headers: proxied });
    assert.equal(wrongKey.text, stalePage);
  });

  test('the key in the address sets the cookie; the cookie alone needs no new one', async () => {
    const cookie = `fwk=${key}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax`;
    const cases = [
      [`/tts-cache/a.mp3?k=${key}`, {}, [cookie]],
      [`/tts-cache/a.mp3?x=1&k=nope&k=${key}`, {}, [cookie]],
      ['/tts-cache/a.mp3', { cookie: `a=1; fwk=${key}; b=2` }, undefined],
      [`/tts-cache/a.mp3?k=${key}`, { cookie: `fwk=${key}` }, undefined],
      // The host is not looked at for other machines.
      [`/tts-cache/a.mp3?k=${key}`, { host: 'phone.example' }, [cookie]],
    ];
    for (const [target, headers, setCookie] of cases) {
      const answer = await ask({ path: target, headers: { ...proxied, ...headers } });
      assert.equal(answer.status, 200, target);
      assert.equal(answer.text, 'abc');
      assert.deepEqual(answer.headers['set-cookie'], setCookie, target);
    }
    // Whatever the route answers, the cookie rides along.
    const missing = await ask({ path: `/tts-cache/none.mp3?k=${key}`, headers: proxied });
    assert.equal(missing.status, 404);
    assert.deepEqual(missing.headers['set-cookie'], [cookie]);
  });

  test('each proxy header alone makes a loopback request remote', async () => {
    for (const name of ['x-forwarded-for', 'x-real-ip', 'cf-connecting-ip']) {
      const answer = await httpRequest(core.port, { path: '/admin', headers: { [name]: '' } });
      assert.equal(answer.text, viewOnlyText, name);
    }
  });
});
