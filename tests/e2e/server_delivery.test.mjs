// How answers leave the server: a small answer on a kept-alive connection is not
// held back waiting for the client's delayed acknowledgement, and file bodies of
// every size arrive whole, ranges included.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { makeRoot, startCore } from './harness.mjs';

// Sends one request after another on a single connection (Linux delays its
// acknowledgements there once the connection is past its first segments) and gives
// each whole answer with the milliseconds it took.
async function onOneConnection(port, requests) {
  const socket = net.connect({ port, host: '127.0.0.1' });
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  let pending = Buffer.alloc(0);
  let waiter = null;
  socket.on('data', (chunk) => { pending = Buffer.concat([pending, chunk]); waiter?.(); });
  const answers = [];
  try {
    for (const request of requests) {
      const sent = performance.now();
      socket.write(request);
      for (;;) {
        const end = pending.indexOf('\r\n\r\n');
        if (end >= 0) {
          const head = pending.subarray(0, end).toString('latin1');
          const length = Number(/content-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
          if (pending.length >= end + 4 + length) {
            answers.push({ head, body: pending.subarray(end + 4, end + 4 + length), ms: performance.now() - sent });
            pending = pending.subarray(end + 4 + length);
            break;
          }
        }
        await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('no whole answer within 5 s')), 5000);
          waiter = () => { clearTimeout(timer); waiter = null; resolve(); };
        });
      }
    }
  } finally {
    socket.destroy();
  }
  return answers;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

describe('answers on a kept-alive connection', () => {
  const small = Buffer.alloc(1024, 'k');
  const large = Buffer.from(Array.from({ length: 3 * 1024 * 1024 }, (_, i) => (i * 7 + (i >> 13)) & 0xff));
  let core;
  before(async () => {
    core = await startCore({ root: makeRoot({ files: { 'data/tts-cache/small.bin': small, 'data/tts-cache/large.bin': large } }) });
  });
  after(() => core.cleanup());

  const get = (target, extra = '') => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\n${extra}\r\n`;

  test('small file answers do not wait for the delayed acknowledgement', async () => {
    const answers = await onOneConnection(core.port, Array.from({ length: 25 }, () => get('/tts-cache/small.bin')));
    for (const answer of answers) assert.deepEqual(answer.body, small);
    // A held-back body costs a delayed acknowledgement (40 ms or more) on every answer;
    // the bound is far above a normal answer and far below that.
    assert.ok(median(answers.map((answer) => answer.ms)) < 20, answers.map((answer) => answer.ms.toFixed(1)).join(' '));
  });

  test('small JSON-RPC answers do not wait either', async () => {
    const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'lines.list', params: {} });
    const post = `POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\ncontent-type: application/json\r\ncontent-length: ${body.length}\r\n\r\n${body}`;
    const answers = await onOneConnection(core.port, Array.from({ length: 25 }, () => post));
    for (const answer of answers) assert.equal(JSON.parse(answer.body).id, 1);
    assert.ok(median(answers.map((answer) => answer.ms)) < 20, answers.map((answer) => answer.ms.toFixed(1)).join(' '));
  });

  test('large files and ranges of them arrive whole, one after another', async () => {
    const cases = [
      { extra: '', from: 0, to: large.length },
      { extra: 'Range: bytes=1000-2000999\r\n', from: 1000, to: 2001000 },
      { extra: 'Range: bytes=-70000\r\n', from: large.length - 70000, to: large.length },
      { extra: 'Range: bytes=5-9\r\n', from: 5, to: 10 },
    ];
    const answers = await onOneConnection(core.port, cases.map(({ extra }) => get('/tts-cache/large.bin', extra)));
    for (const [index, { from, to }] of cases.entries())
      assert.ok(answers[index].body.equals(large.subarray(from, to)), `case ${index}: ${answers[index].head}`);
  });
});
