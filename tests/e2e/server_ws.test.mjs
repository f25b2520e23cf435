// The WebSocket endpoint /ws: upgrade refusals, the first live.state, requests and
// their replies, view-only clients and the limits that keep a client from hurting the line.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { coreSockets, httpRequest, openSocket, sleep, startCore, waitFor } from './harness.mjs';

const key = 'fedcba9876543210fedcba98';
const upgradeHeaders = {
  connection: 'Upgrade',
  upgrade: 'websocket',
  'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ==',
  'sec-websocket-version': '13',
};

describe('WebSocket /ws', () => {
  let core;
  before(async () => { core = await startCore({ files: { 'data/view_key.txt': key } }); });
  after(() => core.cleanup());

  const connect = async (options) => {
    const client = await openSocket(core.port, options);
    const first = await client.next();
    return { client, first };
  };

  test('upgrades that are not WebSocket requests are refused with their texts', async () => {
    const cases = [
      [{ connection: 'keep-alive' }, 400, "Connection header did not include 'upgrade'"],
      [{ upgrade: 'h2c' }, 400, "`Upgrade` header did not include 'websocket'"],
      [{ 'sec-websocket-key': undefined }, 400, '`Sec-WebSocket-Key` header missing'],
      [{ 'sec-websocket-version': '12' }, 400, "`Sec-WebSocket-Version` header did not include '13'"],
    ];
    for (const [change, status, text] of cases) {
      const headers = { ...upgradeHeaders, ...change };
      for (const name of Object.keys(headers)) if (headers[name] === undefined) delete headers[name];
      const answer = await httpRequest(core.port, { path: '/ws', headers });
      assert.equal(answer.status, status, text);
      assert.equal(answer.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(answer.text, text);
    }
    const head = await httpRequest(core.port, { method: 'HEAD', path: '/ws', headers: upgradeHeaders });
    assert.equal(head.status, 405);
  });

  test('the first message is live.state; a request with an id gets exactly one reply', async () => {
    const { client, first } = await connect();
    assert.deepEqual(Object.keys(first), ['jsonrpc', 'method', 'params']);
    assert.equal(first.method, 'live.state');
    assert.deepEqual(first.params.line, { id: 1, port: core.port });
    client.send({ id: 5, method: 'lines.list' });
    const reply = await client.next();
    assert.equal(reply.id, 5);
    assert.equal(reply.result[0].id, 1);
    assert.ok(await client.nothing(200), 'a second reply');
    client.send({ id: null, method: 'no.such', params: [1] });
    assert.deepEqual(await client.next(), { jsonrpc: '2.0', id: null, error: { code: -32000, message: 'Không có lệnh: no.such' } });
    // A binary message counts as its text.
    client.send(Buffer.from(JSON.stringify({ id: 'b', method: 'lines.list' })));
    assert.equal((await client.next()).id, 'b');
    await client.close();
  });

  test('requests without an id and junk get no reply, and the socket stays open', async () => {
    const { client } = await connect();
    for (const junk of ['not json', '[{"id":1,"method":"lines.list"}]', '{"id":2}', '{"id":3,"method":5}', '{"id":4,"method":""}', '{"method":"lines.list"}']) {
      client.send(junk);
    }
    assert.ok(await client.nothing(300));
    assert.ok(client.open);
    client.send({ id: 6, method: 'lines.list' });
    assert.equal((await client.next()).id, 6);
    await client.close();
  });

  test('a client through a proxy receives notifications but its requests are ignored', async () => {
    const { client, first } = await connect({ path: `/ws?k=${key}`, headers: { 'x-forwarded-for': '198.51.100.4' } });
    assert.equal(first.method, 'live.state');
    client.send({ id: 1, method: 'lines.list' });
    assert.ok(await client.nothing(300));
    assert.ok(client.open);
    // It has nothing to say that needs room: a large message ends it.
    client.send(JSON.stringify({ id: 2, method: 'lines.list', pad: 'x'.repeat(100 * 1024) }));
    assert.equal(await client.closed, 1009);
    await assert.rejects(openSocket(core.port, { headers: { 'x-forwarded-for': '198.51.100.4' } }), /upgrade refused: 403/);
  });

  test('a frame over 16 MiB ends the session with 1009; one of 16 MiB does not', async () => {
    const { client } = await connect();
    client.send('x'.repeat(16 * 1024 * 1024));
    client.send({ id: 7, method: 'lines.list' });
    assert.equal((await client.next(10000)).id, 7);
    client.send('x'.repeat(16 * 1024 * 1024 + 1));
    assert.equal(await client.closed, 1009);
  });

  test('a message over 64 MiB ends the session with 1009', async () => {
    const { client } = await connect();
    const piece = Buffer.alloc(13 * 1024 * 1024, 'y');
    for (let i = 0; i < 4; i++) client.socket.send(piece, { fin: false, binary: false });
    client.socket.send(piece, { fin: true, binary: false });
    assert.equal(await client.closed, 1009);
  });

  test('a client that stops reading is dropped instead of buffered without end', async () => {
    const { client } = await connect();
    client.socket.pause();
    const requests = 48;
    const bigId = 'i'.repeat(1024 * 1024);
    for (let i = 0; i < requests; i++) client.send({ id: `${bigId}${i}`, method: 'lines.list' });
    // Its replies pile up on the core's side until the bound is reached (a paused
    // socket shows nothing of that, so the pause leaves a loaded machine time to read 48 MB).
    await sleep(5000);
    client.socket.resume();
    let replies = 0;
    await waitFor(async () => {
      while (client.items.length) { client.items.shift(); replies++; }
      return client.closeCode !== null;
    }, { timeout: 20000, what: 'the dropped client to be closed' });
    assert.ok(replies < requests, `${replies} replies`);
    // The line itself goes on serving others.
    const { client: other, first } = await connect();
    assert.equal(first.method, 'live.state');
    await other.close();
  });

  test('pings are answered between the texts, which arrive whole and in order', async () => {
    const { client } = await connect();
    const pongs = [];
    client.socket.on('pong', (data) => pongs.push(data.toString()));
    // Replies of 40 KB each: many go out in one write, some in pieces, with pongs between them.
    const requests = 60;
    const id = (i) => `${'é'.repeat(20000)}${i}`;
    for (let i = 0; i < requests; i++) {
      client.send({ id: id(i), method: 'lines.list' });
      client.socket.ping(String(i));
    }
    for (let i = 0; i < requests; i++) assert.equal((await client.next()).id, id(i));
    await waitFor(() => pongs.length === requests, { what: 'every pong' });
    assert.deepEqual(pongs, Array.from({ length: requests }, (_, i) => String(i)));
    await client.close();
  });

  test('replies go to the client that asked, with many clients at once', async () => {
    const clients = await Promise.all(Array.from({ length: 8 }, () => connect()));
    await Promise.all(clients.map(async ({ client }, index) => {
      client.send({ id: index, method: 'lines.list' });
      assert.equal((await client.next()).id, index);
    }));
    await Promise.all(clients.map(({ client }) => client.close()));
  });
});

// Whether the core still holds the connection whose other end is local port `port`:
// a socket it has closed leaves its descriptors even while the kernel still sends
// what was queued.
const coreHoldsPeer = (core, port) => {
  const remote = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return coreSockets(core).some((socket) => socket.remote.endsWith(remote));
};

describe('broadcasts to many pages', () => {
  let core;
  // A write that takes two seconds means a page that does not read.
  before(async () => { core = await startCore({ env: { FW_WS_WRITE_LIMIT_MS: '2000' } }); });
  after(() => core.cleanup());

  const pages = async (count) => Promise.all(Array.from({ length: count }, async () => {
    const client = await openSocket(core.port);
    assert.equal((await client.next()).method, 'live.state');
    return client;
  }));
  // The comment texts of the live.raw notifications a page gets, until it has `count`.
  const rawTexts = async (client, count) => {
    const texts = [];
    while (texts.length < count) {
      const message = await client.next(20000);
      if (message.method === 'live.raw') texts.push(message.params.text);
    }
    return texts;
  };
  // Comments sent without ids from one socket: they reach the line in order, each
  // broadcast at once, far faster than a page's writes are woken.
  const burst = (client, count, user) => {
    for (let i = 0; i < count; i++) client.send({ method: 'core.comment', params: { user, comment: `loạt ${i}` } });
    return Array.from({ length: count }, (_, i) => `loạt ${i}`);
  };

  test('a burst reaches every page whole and in order, with more pages than one loop takes', async () => {
    const clients = await pages(40);
    const sent = burst(clients[0], 300, 'Lan');
    for (const texts of await Promise.all(clients.map((client) => rawTexts(client, sent.length)))) assert.deepEqual(texts, sent);
    await Promise.all(clients.map((client) => client.close()));
  });

  test('a page that stops reading is dropped while the others get every broadcast', async () => {
    const stalled = await openSocket(core.port);
    await stalled.next();
    stalled.socket.pause();
    // About 8 MB of replies of its own: more than the connection's buffers take for a
    // page that reads nothing, less than its queue's bound, so its write is what stalls.
    const requests = 8;
    const bigId = 'i'.repeat(1024 * 1024);
    for (let i = 0; i < requests; i++) stalled.send({ id: `${bigId}${i}`, method: 'lines.list' });
    const readers = await pages(3);
    const sent = burst(readers[0], 200, 'Lan');
    for (const texts of await Promise.all(readers.map((client) => rawTexts(client, sent.length)))) assert.deepEqual(texts, sent);
    const port = stalled.socket._socket.localPort;
    await waitFor(() => !coreHoldsPeer(core, port), { timeout: 20000, what: 'the core to let the stalled page go' });
    stalled.socket.resume();
    await stalled.closed;
    const replies = stalled.items.filter((item) => item.id !== undefined).length;
    assert.ok(replies < requests, `${replies} of ${requests} replies`);
    // The others go on receiving.
    const [more] = burst(readers[0], 1, 'Lan');
    for (const client of readers) assert.deepEqual(await rawTexts(client, 1), [more]);
    await Promise.all(readers.map((client) => client.close()));
  });
});
