// What a hostile peer may send a line: malformed requests get a plain 400, the
// WebSocket switch tells nothing about the server, and a call is read exactly.
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import { test } from 'node:test';
import { httpRequest, openSocket, useCore, waitFor } from './harness.mjs';

const connect = async (port) => {
  const socket = net.connect({ port, host: '127.0.0.1' });
  await once(socket, 'connect');
  socket.text = '';
  socket.on('data', (chunk) => { socket.text += chunk; });
  socket.ended = new Promise((resolve) => socket.once('close', resolve));
  socket.on('error', () => {});
  return socket;
};

test('malformed requests are answered 400: chunk sizes, a second Host', async (t) => {
  const core = await useCore(t);
  const host = `Host: 127.0.0.1:${core.port}\r\n`;
  const cases = [
    `POST /rpc HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n`,
    `POST /rpc HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n{}\r\n0\r\n\r\n`,
    `POST /rpc HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n`,
    `GET /tts-cache/none HTTP/1.1\r\n${host}${host}\r\n`,
    `GET /tts-cache/none HTTP/1.1\r\n${host}Host: evil.example\r\n\r\n`,
  ];
  for (const request of cases) {
    const socket = await connect(core.port);
    socket.write(request);
    await socket.ended;
    assert.match(socket.text, /^HTTP\/1.1 400 /, JSON.stringify(request));
  }
});

// The whole answer to a raw request, once the server has ended its side.
async function exchange(port, request) {
  const socket = net.connect({ port, host: '127.0.0.1' });
  socket.on('error', () => {});
  await once(socket, 'connect');
  const chunks = [];
  socket.on('data', (chunk) => chunks.push(chunk));
  const ended = once(socket, 'end');
  socket.write(request);
  await ended;
  socket.destroy();
  const text = Buffer.concat(chunks).toString('utf8');
  const split = text.indexOf('\r\n\r\n');
  return { head: text.slice(0, split), body: text.slice(split + 4) };
}

test('the server\'s own refusals say why in a short plain text', async (t) => {
  const core = await useCore(t, { files: { 'data/tts-cache/a.mp3': '0123456789' } });
  const host = `Host: 127.0.0.1:${core.port}\r\nConnection: close\r\n`;
  const cases = [
    [`GET /rpc HTTP/1.1\r\n${host}\r\n`, 405, 'Đường dẫn này không nhận phương thức này.'],
    [`POST /tts-cache/a.mp3 HTTP/1.1\r\n${host}Content-Length: 0\r\n\r\n`, 405, 'Đường dẫn này không nhận phương thức này.'],
    [`POST /rpc HTTP/1.1\r\n${host}Content-Length: 41943041\r\n\r\n`, 413, 'Nội dung yêu cầu quá lớn.'],
    [`PUT /api/tts HTTP/1.1\r\n${host}Content-Length: ${3 * 1024 * 1024}\r\n\r\n`, 413, 'Nội dung yêu cầu quá lớn.'],
    [`POST /rpc HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n`, 400, 'Yêu cầu không đọc được.'],
    [`GET /tts-cache/a.mp3 HTTP/1.1\r\n${host}X-Filler: ${'a'.repeat(70 * 1024)}\r\n\r\n`, 431, 'Phần đầu yêu cầu quá lớn.'],
  ];
  for (const [request, status, text] of cases) {
    const { head, body } = await exchange(core.port, request);
    const what = request.slice(0, request.indexOf('\r\n'));
    assert.match(head, new RegExp(`^HTTP/1.1 ${status} `), what);
    assert.match(head, /\r\ncontent-type: text\/plain; charset=utf-8(\r\n|$)/i, what);
    assert.equal(body, text, what);
  }
});

test('the switch to WebSocket names no server', async (t) => {
  const core = await useCore(t);
  const socket = await connect(core.port);
  socket.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${core.port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n`
    + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  await waitFor(() => socket.text.includes('\r\n\r\n'), { what: 'the switching answer' });
  const head = socket.text.slice(0, socket.text.indexOf('\r\n\r\n'));
  assert.match(head, /^HTTP\/1.1 101 /);
  assert.match(head, /\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK\+xOo=/i);
  assert.doesNotMatch(head, /\r\nserver:/i);
  socket.destroy();
});

test('text after the JSON value, a NUL included, is no call; wide integer ids come back as sent', async (t) => {
  const core = await useCore(t);
  const post = (body) => httpRequest(core.port, { method: 'POST', path: '/rpc', body });
  const stray = await post('{"id":1,"method":"lines.list"}\0junk');
  assert.equal(stray.status, 400);
  assert.equal(stray.text, '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"thiếu method"}}');
  const wide = await post('{"id":123456789012345678901234567890,"method":"no.such"}');
  assert.equal(wide.text, '{"jsonrpc":"2.0","id":123456789012345678901234567890,"error":{"code":-32000,"message":"Không có lệnh: no.such"}}');
  const client = await openSocket(core.port);
  await client.next();
  client.send('{"id":-98765432109876543210,"method":"no.such"}');
  const reply = await new Promise((resolve) => client.socket.once('message', (data) => resolve(String(data))));
  assert.match(reply, /^\{"jsonrpc":"2.0","id":-98765432109876543210,"error"/);
  await client.next(); // the same reply, as the queue saw it
  client.send('{"id":2,"method":"lines.list"}\0');
  client.send('{"id":3,"method":"lines.list"}');
  assert.equal((await client.next()).id, 3);
  await client.close();
});
