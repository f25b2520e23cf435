// Reference for the live pipeline figure: one Node process that follows a room's push
// WebSocket (npm `ws`), decodes its frames with protobufjs, hands each comment to a
// worker thread standing in for a line's game, and sends the event the worker makes to
// every page on /ws, one write per page and event-loop turn. Per comment the worker
// makes as many texts as the core sends a page, padded to the core's lengths (SIZES,
// in order, the live.event last).
// Usage: node live.mjs PORT PUSH_ADDRESS SIZES. Prints "ready" once listening on 127.0.0.1.
import http from 'node:http';
import zlib from 'node:zlib';
import { Worker } from 'node:worker_threads';
import WebSocket, { WebSocketServer } from 'ws';
import { ChatMessage, FetchResult, PushFrame } from './schema.mjs';

const [port, pushAddress, sizes] = process.argv.slice(2);
const line = new Worker(`
  const { parentPort } = require('node:worker_threads');
  const sizes = ${JSON.stringify(sizes.split(',').map(Number))};
  let next = 0;
  const padded = (method, params, size) => {
    const bare = JSON.stringify({ jsonrpc: '2.0', method, params: { ...params, pad: '' } });
    return JSON.stringify({ jsonrpc: '2.0', method, params: { ...params, pad: 'x'.repeat(Math.max(0, size - bare.length)) } });
  };
  parentPort.on('message', ({ user, text }) => {
    const event = { id: String(next++), timestamp: new Date().toISOString(), type: 'comment', user, text };
    parentPort.postMessage(sizes.map((size, index) => index === sizes.length - 1
      ? padded('live.event', { event }, size)
      : padded('live.raw', { type: 'chat', name: user, text }, size)));
  });`, { eval: true });
const pages = new Set();
// Each page's socket is corked for the rest of the event-loop turn, so the texts of
// every event of the turn leave in one write per page, as the core writes a page.
let corked = null;
function uncorkAll() {
  for (const socket of corked) socket.uncork();
  corked = null;
}
line.on('message', (texts) => {
  if (!corked) {
    corked = [];
    setImmediate(uncorkAll);
  }
  for (const page of pages) {
    if (!page._socket) continue;
    if (!page._socket.writableCorked) {
      page._socket.cork();
      corked.push(page._socket);
    }
    for (const text of texts) page.send(text);
  }
});

const server = http.createServer((request, response) => { response.writeHead(404); response.end(); });
const sockets = new WebSocketServer({ server, path: '/ws' });
sockets.on('connection', (page) => {
  pages.add(page);
  page.on('close', () => pages.delete(page));
  page.send(JSON.stringify({ jsonrpc: '2.0', method: 'live.state', params: {} }));
});

const push = new WebSocket(pushAddress, { perMessageDeflate: false });
push.on('message', (data) => {
  const frame = PushFrame.decode(data);
  const batch = FetchResult.decode(frame.payloadEncoding === 'gzip' || frame.payload[0] === 0x1f ? zlib.gunzipSync(frame.payload) : frame.payload);
  for (const message of batch.messages) {
    if (message.method !== 'WebcastChatMessage') continue;
    const chat = ChatMessage.decode(message.payload);
    line.postMessage({ user: chat.user?.nickname ?? '', text: chat.content });
  }
});
push.once('open', () => server.listen(Number(port), '127.0.0.1', () => console.log('ready')));
