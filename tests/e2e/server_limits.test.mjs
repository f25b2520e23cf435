// What one machine on the network can hold of a line's server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { once } from 'node:events';
import { test } from 'node:test';
import { sleep, useCore, waitFor } from './harness.mjs';

const connect = async (port) => {
  const socket = net.connect({ port, host: '127.0.0.1' });
  await once(socket, 'connect');
  socket.closedAt = new Promise((resolve) => socket.once('close', () => resolve(Date.now())));
  socket.on('error', () => {});
  return socket;
};

test('a connection that sends nothing is closed after the idle limit', async (t) => {
  const core = await useCore(t, { env: { FW_HTTP_IDLE_MS: '300' } });
  const started = Date.now();
  const silent = await connect(core.port);
  const closed = await silent.closedAt;
  assert.ok(closed - started >= 250 && closed - started < 3000, `closed after ${closed - started} ms`);
  // A slow but steady client is not cut off in the middle of its request.
  const slow = await connect(core.port);
  slow.write('GET /launcher HTTP/1.1\r\n');
  const answered = new Promise((resolve) => slow.once('data', (chunk) => resolve(String(chunk))));
  await new Promise((resolve) => setTimeout(resolve, 150));
  slow.write(`Host: 127.0.0.1:${core.port}\r\n\r\n`);
  assert.match(await answered, /^HTTP\/1.1 \d{3}/);
  slow.destroy();
});

test('a line full of silent connections makes room by closing the one idle longest', async (t) => {
  const core = await useCore(t);
  const held = [];
  for (let i = 0; i < 256; i++) held.push(await connect(core.port));
  const response = await core.fetch('/tts-cache/none');
  assert.equal(response.status, 404);
  await held[0].closedAt;
  assert.equal(held[255].readyState, 'open');
  for (const socket of held) socket.destroy();
});

test('a FIFO among the served files does not hold the request', async (t) => {
  const { execFileSync } = await import('node:child_process');
  const core = await useCore(t);
  execFileSync('mkfifo', [core.file('data/tts-cache/f.mp3')]);
  const response = await core.fetch('/tts-cache/f.mp3', { signal: AbortSignal.timeout(3000) });
  assert.equal(response.status, 404);
});

// Collects what the core sends on `socket` until `done(text)` holds; fails on close or after `timeout`.
const readUntil = (socket, done, timeout = 5000) => new Promise((resolve, reject) => {
  let text = '';
  const finish = (settle, value) => {
    clearTimeout(timer);
    socket.off('data', onData);
    socket.off('close', onClose);
    settle(value);
  };
  const onData = (chunk) => { text += chunk; if (done(text)) finish(resolve, text); };
  const onClose = () => finish(done(text) ? resolve : reject, done(text) ? text : new Error(`closed after ${JSON.stringify(text.slice(0, 200))}`));
  const timer = setTimeout(() => finish(reject, new Error(`no answer; so far ${JSON.stringify(text.slice(0, 200))}`)), timeout);
  socket.on('data', onData);
  socket.on('close', onClose);
});
const headEnds = (text) => text.includes('\r\n\r\n');

test('a request head beyond 64 KiB is answered 431; one just below it is served', async (t) => {
  const core = await useCore(t);
  for (const [size, status] of [[60 * 1024, '404'], [70 * 1024, '431']]) {
    const socket = await connect(core.port);
    socket.write(`GET /tts-cache/none HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\nX-Filler: ${'a'.repeat(size)}\r\nConnection: close\r\n\r\n`);
    const answer = await readUntil(socket, headEnds);
    assert.equal(answer.slice(0, 12), `HTTP/1.1 ${status}`, `a head of ${size} bytes`);
    socket.destroy();
  }
});

test('Expect: 100-continue is invited for a body the route takes and refused for one too large', async (t) => {
  const core = await useCore(t);
  const body = '{"jsonrpc":"2.0","id":7,"method":"lines.list"}';
  const head = (length) => `POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\nContent-Type: application/json\r\n`
    + `Content-Length: ${length}\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n`;
  const socket = await connect(core.port);
  socket.write(head(Buffer.byteLength(body)));
  assert.equal(await readUntil(socket, headEnds), 'HTTP/1.1 100 Continue\r\n\r\n');
  socket.write(body);
  const answer = await readUntil(socket, (text) => text.includes('"id":7') && text.endsWith('}'));
  assert.match(answer, /^HTTP\/1.1 200 /);
  socket.destroy();

  const large = await connect(core.port);
  large.write(head(41943041));
  assert.match(await readUntil(large, headEnds), /^HTTP\/1.1 413 /);
  large.destroy();
});

test('a body that trickles in is closed soon after the grace; a slow but steady one is read', async (t) => {
  const core = await useCore(t, { env: { FW_BODY_GRACE_MS: '300' } });
  const head = (length) => `POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\nContent-Type: application/json\r\n`
    + `Content-Length: ${length}\r\nConnection: close\r\n\r\n`;
  const trickle = await connect(core.port);
  trickle.write(head(1000));
  const drip = setInterval(() => trickle.write('x'), 100);
  t.after(() => clearInterval(drip));
  let closed = false;
  trickle.closedAt.then(() => { closed = true; });
  await waitFor(() => closed, { timeout: 10000, what: 'the trickling client to be closed' });
  clearInterval(drip);

  const body = JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'lines.list', params: { pad: 'p'.repeat(8000) } });
  const steady = await connect(core.port);
  steady.write(head(Buffer.byteLength(body)));
  const answer = readUntil(steady, (text) => text.includes('"id":9'));
  for (let at = 0; at < body.length; at += 1000) {
    steady.write(body.slice(at, at + 1000));
    await sleep(100);
  }
  assert.match(await answer, /^HTTP\/1.1 200 /);
  steady.destroy();
});

test('out of descriptors, a failed accept is a warning, logged at most once a while however often it fails, and the line serves again after', async (t) => {
  const core = await useCore(t);
  const pid = core.child.pid;
  const softLimit = () => /Max open files\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/limits`, 'utf8'))[1];
  const before = softLimit();
  // No descriptor left for a new connection: the accept fails, and fails again after every pause.
  execFileSync('prlimit', ['--pid', String(pid), `--nofile=${fs.readdirSync(`/proc/${pid}/fd`).length}:`]);
  const refused = /\[Máy chủ\] Cổng \d+: không nhận được kết nối mới: /;
  const sockets = [];
  t.after(() => { for (const socket of sockets) socket.destroy(); });
  try {
    await waitFor(async () => {
      const socket = await connect(core.port);
      sockets.push(socket);
      socket.write(`GET /tts-cache/none HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\nConnection: close\r\n\r\n`);
      return refused.test(core.log);
    }, { what: 'the warning of a failed accept' });
    await sleep(500);
    assert.equal(core.log.split('\n').filter((line) => refused.test(line)).length, 1, core.log);
    assert.match(core.err, refused);
  } finally {
    if (!core.exit) execFileSync('prlimit', ['--pid', String(pid), `--nofile=${before}:`]);
  }
  assert.equal(core.exit, null, core.describe());
  // The connection that waited is taken and answered once descriptors are free again.
  const answer = await new Promise((resolve) => {
    let text = '';
    sockets.at(-1).on('data', (chunk) => { text += chunk; });
    sockets.at(-1).once('close', () => resolve(text));
  });
  assert.match(answer, /^HTTP\/1.1 404 /);
});
