// What one machine on the network can hold of a line's server.
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import { test } from 'node:test';
import { useCore } from './harness.mjs';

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

test('connections beyond the limit of a line are refused at once', async (t) => {
  const core = await useCore(t);
  const held = [];
  for (let i = 0; i < 256; i++) held.push(await connect(core.port));
  const extra = await connect(core.port);
  const outcome = await Promise.race([extra.closedAt.then(() => 'closed'), new Promise((r) => setTimeout(() => r('open'), 2000))]);
  assert.equal(outcome, 'closed');
  for (const socket of held) socket.destroy();
  // Once they are gone the line answers again.
  await new Promise((resolve) => setTimeout(resolve, 200));
  const response = await core.fetch('/tts-cache/none');
  assert.equal(response.status, 404);
});

test('a FIFO among the served files does not hold the request', async (t) => {
  const { execFileSync } = await import('node:child_process');
  const core = await useCore(t);
  execFileSync('mkfifo', [core.file('data/tts-cache/f.mp3')]);
  const response = await core.fetch('/tts-cache/f.mp3', { signal: AbortSignal.timeout(3000) });
  assert.equal(response.status, 404);
});
