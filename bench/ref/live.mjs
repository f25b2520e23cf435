// Reference for the live pipeline figures: one Node process that follows a room's push
// WebSocket (npm `ws`), decodes its frames with protobufjs, hands each comment (KIND
// chat) or each gift (KIND gift) to a worker thread standing in for a line's game, and
// sends the event the worker makes to every page on /ws, one write per page and
// event-loop turn. Per message the worker makes as many texts as the core sends a page,
// padded to the core's lengths (SIZES, in order, the live.event last).
// Usage: node live.mjs PORT PUSH_ADDRESS SIZES [KIND]. Prints "ready" once listening on 127.0.0.1.
import http from 'node:http';
import zlib from 'node:zlib';
import { Worker } from 'node:worker_threads';
import WebSocket, { WebSocketServer } from 'ws';
import { ChatMessage, FetchResult, GiftMessage, PushFrame } from './schema.mjs';

const [port, pushAddress, sizes, kind = 'chat'] = process.argv.slice(2);
// The gift stand-in keeps what the example game and the core keep per gift (the
// giver's coins on a board, the room's totals, the latest events) and sends the board's
// best twenty and the latest events with each event, as the core sends its state.
const line = new Worker(`
  const { parentPort } = require('node:worker_threads');
  const sizes = ${JSON.stringify(sizes.split(',').map(Number))};
  let next = 0;
  const padded = (method, params, size) => {
    const bare = JSON.stringify({ jsonrpc: '2.0', method, params: { ...params, pad: '' } });
    return JSON.stringify({ jsonrpc: '2.0', method, params: { ...params, pad: 'x'.repeat(Math.max(0, size - bare.length)) } });
  };
  const texts = (raw, params) => sizes.map((size, index) => index === sizes.length - 1
    ? padded('live.event', params, size)
    : padded('live.raw', raw, size));
  const board = new Map();
  const totals = { gifts: 0, coins: 0 };
  const recent = [];
  const kinds = {
    chat({ user, text }) {
      const event = { id: String(next++), timestamp: new Date().toISOString(), type: 'comment', user, text };
      return texts({ type: 'chat', name: user, text }, { event });
    },
    gift({ user, key, giftName, count, coins }) {
      const entry = board.get(key) ?? { key, name: user, avatar: '', score: 0, at: 0 };
      entry.score += coins;
      entry.at = Date.now();
      board.set(key, entry);
      totals.gifts += count;
      totals.coins += coins;
      const event = { id: String(next++), timestamp: new Date().toISOString(), type: 'gift', user, uniqueId: key, giftName, coins,
        ttsText: 'Cảm ơn ' + user + ' đã tặng ' + count + ' ' + giftName, ttsVoice: 'vi' };
      recent.unshift({ id: event.id, timestamp: event.timestamp, type: 'gift', text: giftName, coins, user });
      recent.length = Math.min(recent.length, 20);
      const top = [...board.values()].sort((a, b) => b.score - a.score || a.at - b.at).slice(0, 20);
      return texts({ type: 'gift', key, uniqueId: key, name: user, giftName, count, coins },
        { event, state: { ...totals, board: top, recentEvents: recent } });
    },
  };
  parentPort.on('message', (message) => parentPort.postMessage(kinds[message.kind](message)));`, { eval: true });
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

// A streak's gifts are counted by how far its repeat count grew, as the core counts them.
const streaks = new Map();
function newGifts(gift) {
  const key = gift.groupId > 0 ? String(gift.groupId) : `${gift.user?.displayId ?? ''}_${gift.giftId}`;
  const delta = gift.repeatCount - (streaks.get(key) ?? 0);
  if (delta <= 0 && gift.repeatEnd) {
    streaks.delete(key);
    return 0;
  }
  streaks.delete(key);
  streaks.set(key, gift.repeatCount);
  if (streaks.size > 500) streaks.delete(streaks.keys().next().value);
  return Math.max(delta, 1);
}

const push = new WebSocket(pushAddress, { perMessageDeflate: false });
push.on('message', (data) => {
  const frame = PushFrame.decode(data);
  const batch = FetchResult.decode(frame.payloadEncoding === 'gzip' || frame.payload[0] === 0x1f ? zlib.gunzipSync(frame.payload) : frame.payload);
  for (const message of batch.messages) {
    if (kind === 'chat' && message.method === 'WebcastChatMessage') {
      const chat = ChatMessage.decode(message.payload);
      line.postMessage({ kind, user: chat.user?.nickname ?? '', text: chat.content });
    } else if (kind === 'gift' && message.method === 'WebcastGiftMessage') {
      const gift = GiftMessage.decode(message.payload);
      const count = newGifts(gift);
      if (!count) continue;
      const coinsEach = gift.gift?.diamondCount ?? 0;
      line.postMessage({ kind, user: gift.user?.nickname ?? '', key: gift.user?.displayId ?? '', giftName: gift.gift?.name ?? '', count, coins: count * coinsEach });
    }
  }
});
push.once('open', () => server.listen(Number(port), '127.0.0.1', () => console.log('ready')));
