// What many clients at once, or one that stops reading, can take of the core:
// WebSocket sessions, memory for large messages, and a writer's time.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { httpRequest, openSocket, useCore, waitFor } from './harness.mjs';

const key = '0123456789abcdef01234567';
const upgrade = { connection: 'Upgrade', upgrade: 'websocket', 'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ==', 'sec-websocket-version': '13' };

// The state of the core's side of a client's connection, from the kernel's table
// ('01' is established); nothing once the core has let it go entirely.
const serverSide = (corePort, clientPort) => {
  const hex = (port) => port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 3 && fields[1].endsWith(`:${hex(corePort)}`) && fields[2].endsWith(`:${hex(clientPort)}`)) return fields[3];
    }
  }
  return null;
};
const closedByCore = (core, clientPort) => serverSide(core.port, clientPort) !== '01';

test('a flood of view-only sessions is answered 503 over the limit while this machine is served', async (t) => {
  const core = await useCore(t, { files: { 'data/view_key.txt': key }, env: { FW_WS_SESSIONS: '12', FW_WS_LOOPBACK_ROOM: '4' } });
  const proxied = { 'x-forwarded-for': '203.0.113.9' };
  const viewer = () => openSocket(core.port, { path: `/ws?k=${key}`, headers: proxied });
  const viewers = [];
  t.after(() => viewers.forEach((client) => client.socket.terminate()));
  for (let i = 0; i < 8; i++) viewers.push(await viewer());
  await assert.rejects(viewer(), /upgrade refused: 503/);
  const refused = await httpRequest(core.port, { path: `/ws?k=${key}`, headers: { ...proxied, ...upgrade } });
  assert.equal(refused.status, 503);
  assert.equal(refused.text, 'Quá nhiều kết nối, hãy thử lại sau.');
  // The room kept for this machine is there, and then the line is full for everyone.
  for (let i = 0; i < 4; i++) {
    const local = await openSocket(core.port);
    viewers.push(local);
    assert.equal((await local.next()).method, 'live.state');
  }
  await assert.rejects(openSocket(core.port), /upgrade refused: 503/);
  // A session that ends gives its place back.
  await viewers.shift().close();
  await waitFor(async () => {
    try { viewers.push(await viewer()); return true; } catch { return false; }
  }, { what: 'a place for a new viewer' });
});

test('large messages at once stay within the memory budget, and the memory goes back afterwards', async (t) => {
  // The messages take turns for the budget; on a loaded machine the turns take long.
  const core = await useCore(t, { env: { FW_MESSAGE_BUDGET_MB: '128', FW_MESSAGE_BUDGET_WAIT_MS: '240000' } });
  const kib = (name) => Number(fs.readFileSync(`/proc/${core.child.pid}/status`, 'utf8').match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  const clients = await Promise.all(Array.from({ length: 8 }, () => openSocket(core.port)));
  t.after(() => clients.forEach((client) => client.socket.terminate()));
  for (const client of clients) await client.next();
  const before = kib('VmRSS');
  const pad = 'p'.repeat(16 * 1024 * 1024);
  // In frames of 8 MiB: a single frame may not carry more than 16 MiB.
  const sendInFrames = (client, text) => {
    const bytes = Buffer.from(text);
    const frame = 8 * 1024 * 1024;
    for (let at = 0; at < bytes.length; at += frame)
      client.socket.send(bytes.subarray(at, at + frame), { binary: false, fin: at + frame >= bytes.length });
  };
  clients.forEach((client, index) => sendInFrames(client, `{"id":${index},"method":"no.such","params":{"pad":"${pad}"}}`));
  const replies = await Promise.all(clients.map((client) => client.next(240000)));
  replies.forEach((reply, index) => assert.equal(reply.id, index));
  // Eight messages of 16 MiB, parsed all at once, held about 700 MiB.
  const peak = kib('VmHWM');
  assert.ok(peak - before < 400 * 1024, `peak ${peak} KiB from ${before} KiB`);
  await waitFor(() => kib('VmRSS') < before + 64 * 1024, { timeout: 20000, what: `the resident size to come back near ${before} KiB` });
});

test('a client that reads nothing is closed within the write limit while others are answered', async (t) => {
  const core = await useCore(t, { env: { FW_WS_WRITE_LIMIT_MS: '500' } });
  const stuck = await openSocket(core.port);
  t.after(() => stuck.socket.terminate());
  await stuck.next();
  const stuckPort = stuck.socket._socket.localPort;
  stuck.socket.pause();
  // About 10 MB of replies: more than the sockets hold, less than its queue may.
  const bigId = 'i'.repeat(1024 * 1024);
  for (let i = 0; i < 10; i++) stuck.send({ id: `${bigId}${i}`, method: 'lines.list' });
  const other = await openSocket(core.port);
  t.after(() => other.socket.terminate());
  await other.next();
  other.send({ id: 1, method: 'lines.list' });
  assert.equal((await other.next()).id, 1);
  await waitFor(() => closedByCore(core, stuckPort), { timeout: 15000, what: 'the core to close the stuck client' });
  other.send({ id: 2, method: 'lines.list' });
  assert.equal((await other.next()).id, 2);
});

test('a client whose queue overflows is closed at once, even while its writer waits', async (t) => {
  const core = await useCore(t, { env: { FW_WS_WRITE_LIMIT_MS: '600000' } });
  const stuck = await openSocket(core.port);
  t.after(() => stuck.socket.terminate());
  await stuck.next();
  const stuckPort = stuck.socket._socket.localPort;
  stuck.socket.pause();
  const bigId = 'i'.repeat(1024 * 1024);
  for (let i = 0; i < 40; i++) stuck.send({ id: `${bigId}${i}`, method: 'lines.list' });
  await waitFor(() => closedByCore(core, stuckPort), { timeout: 20000, what: 'the core to close the client that fell behind' });
});
