// Peers that hold a line's connections on purpose: clients that ask for a large file
// and never read it, more sessions than the process has descriptors, bodies sent
// just above the least rate, and syntheses that take long. The line keeps answering
// its other clients throughout.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import net from 'node:net';
import { once } from 'node:events';
import { test } from 'node:test';
import { coreSockets, freeConsecutivePorts, httpRequest, openSocket, sleep, useCore, waitFor } from './harness.mjs';
import { fakeLocal } from './speech_fakes.mjs';

const connect = async (port) => {
  const socket = net.connect({ port, host: '127.0.0.1' });
  socket.on('error', () => {});
  await once(socket, 'connect');
  return socket;
};

// A plain GET on a fresh connection, failing when it is not answered in time. The limit
// leaves a loaded two-core machine its seconds, and stays well below what a locked line
// would wait for: the write grace below, or the eviction of whole sessions.
const answerLimit = 8000;
const probe = async (port, limit = answerLimit) => {
  const answer = await Promise.race([
    httpRequest(port, { path: '/tts-cache/none' }),
    sleep(limit).then(() => { throw new Error(`no answer on port ${port} within ${limit} ms`); }),
  ]);
  assert.equal(answer.status, 404);
};

// The TCP connections the core holds, its listeners left out: a connection the harness
// made to see the port answer may still be held for a moment on a loaded machine, so a
// count taken before the test would not be a resting one.
const openSockets = (core) => coreSockets(core).filter((socket) => socket.state !== '0A').length;

test('clients that ask for a large answer and never read it neither lock the line nor hold it', async (t) => {
  const cases = [
    // A file goes out from the disk, a thumbnail from memory.
    { path: '/tts-cache/big.mp3', count: 256 },
    { path: '/api/thumb/big', count: 8 },
  ];
  const core = await useCore(t, {
    env: { FW_WRITE_GRACE_MS: '12000' },
    files: { 'data/tts-cache/big.mp3': Buffer.alloc(16 << 20, 1), 'games/big/thumb.jpg': Buffer.alloc((8 << 20) - 1, 2) },
  });
  for (const { path, count } of cases) {
    const readers = [];
    t.after(() => readers.forEach((socket) => socket.destroy()));
    for (let i = 0; i < count; i++) {
      const socket = await connect(core.port);
      socket.pause(); // reads nothing, so the answer stops in the socket buffers
      socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\n\r\n`);
      readers.push(socket);
    }
    await waitFor(() => openSockets(core) >= count, { timeout: 30000, what: `${count} connections for ${path}` });
    await probe(core.port);
    // Stuck writers are closed after the write limit; the descriptors come back.
    await waitFor(() => openSockets(core) <= 2, { timeout: 60000, what: `the non-readers of ${path} to be closed` });
    readers.forEach((socket) => socket.destroy());
  }
});

// The hard limit of this process's own descriptors.
const hardLimit = () => Number(spawnSync('sh', ['-c', 'ulimit -Hn']).stdout.toString().trim());

test('more sessions than the core has descriptors leave every line answering', { skip: hardLimit() < 1400 && 'the test itself cannot open enough sockets' }, async (t) => {
  const [port1, port2] = await freeConsecutivePorts(2);
  const key = '0123456789abcdef01234567';
  const core = await useCore(t, { port: port1, launcher: ['prlimit', '--nofile=1024:1024'], files: { 'data/view_key.txt': key } });
  const added = await core.rpc('lines.add');
  assert.equal(added.body.result.port, port2);
  await waitFor(() => probe(port2).then(() => true, () => false), { what: 'line 2 to answer' });
  const sessions = [];
  t.after(() => sessions.forEach((session) => session.socket.terminate()));
  const refused = [];
  // Local sessions on line 1, view-only ones (through a proxy header) on line 2.
  const plan = [[port1, '/ws', {}, 900], [port2, `/ws?k=${key}`, { 'x-forwarded-for': '192.0.2.9' }, 200]];
  for (const [port, path, headers, count] of plan) {
    for (let opened = 0; opened < count; opened += 50) {
      const batch = await Promise.allSettled(Array.from({ length: 50 }, () => openSocket(port, { path, headers, handshakeTimeout: 5000 })));
      for (const outcome of batch) {
        if (outcome.status === 'fulfilled') sessions.push(outcome.value);
        else refused.push(outcome.reason.message);
      }
    }
  }
  // Refused at once with 503, never left waiting for a descriptor.
  assert.ok(refused.length > 0, 'the caps refuse some of the 1,100 sessions');
  assert.deepEqual([...new Set(refused)], ['upgrade refused: 503']);
  for (const port of [port1, port2]) {
    await probe(port);
  }
  const late = await openSocket(port2);
  assert.equal((await late.next()).method, 'live.state');
  await late.close();
});

test('bodies sent just above the least rate take one peer\'s share only, and end by their length', async (t) => {
  const core = await useCore(t, { env: { FW_BODY_GRACE_MS: '500', FW_BODY_WHOLE_MS: '1000' } });
  const senders = [];
  const drips = [];
  t.after(() => { drips.forEach(clearInterval); senders.forEach((socket) => socket.destroy()); });
  for (let i = 0; i < 256; i++) {
    const socket = await connect(core.port);
    socket.resume();
    socket.write(`POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\nContent-Type: application/json\r\nContent-Length: 200000\r\n\r\n`);
    drips.push(setInterval(() => socket.writable && socket.write('x'.repeat(110)), 100)); // 1,100 bytes a second
    senders.push(socket);
  }
  for (let i = 0; i < 20; i++) {
    await probe(core.port);
    await sleep(100);
  }
  // A body of 200,000 bytes may take seconds, not the minutes its rate would allow.
  await waitFor(() => openSockets(core) <= 2, { timeout: 30000, what: 'the slow bodies to be ended' });
});

test('a slow speech engine holds only a few of the line\'s connections; the rest are told it is busy', async (t) => {
  const engine = await fakeLocal();
  t.after(() => engine.close());
  const release = engine.hold();
  t.after(release);
  const core = await useCore(t, { env: { FW_TTS_VIENEU_URL: `${engine.url}/tts`, FW_TTS_LOCAL_MS: '60000' } });
  const speak = (text) => httpRequest(core.port, {
    method: 'POST', path: '/api/tts', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ text, engine: 'vieneu', nofallback: true }),
  });
  // Far more at once than the line has connections: some are turned away at the door.
  const settled = [];
  for (let i = 0; i < 400; i++) {
    speak(`câu số ${i}`).then((answer) => settled.push(answer), (error) => settled.push({ status: error.code }));
  }
  // Only the few that wait for the engine are left open; every other one is answered at once.
  await waitFor(() => settled.length >= 400 - 32, { timeout: 15000, what: 'all but the waiting requests to be answered' });
  for (let i = 0; i < 10; i++) {
    await probe(core.port);
  }
  const busy = settled.filter((answer) => answer.status === 503);
  assert.ok(busy.length > 200, `${busy.length} told the engine is busy`);
  assert.deepEqual(JSON.parse(busy[0].text), { ok: false, error: 'Giọng đọc đang bận, thử lại sau.' });
  assert.equal(busy[0].headers['content-type'], 'application/json');
  release();
  await waitFor(() => settled.length === 400, { timeout: 30000, what: 'the waiting requests to be answered' });
  const spoken = settled.filter((answer) => answer.status === 200);
  assert.ok(spoken.length > 0 && spoken.length <= 32, `${spoken.length} waited`);
  assert.ok(spoken.every((answer) => JSON.parse(answer.text).ok === true));
});
