// Local stand-ins for TikTok's web site, the Euler sign service and a live room's push
// WebSocket, on 127.0.0.1, driven by the test. They speak the protobuf wire format of
// the live room with the small writer and reader below.
import { once } from 'node:events';
import http from 'node:http';
import zlib from 'node:zlib';

// ---- protobuf wire format ----

export function varint(value) {
  let rest = BigInt.asUintN(64, BigInt(value));
  const bytes = [];
  do {
    let byte = Number(rest & 0x7fn);
    rest >>= 7n;
    if (rest > 0n) byte |= 0x80;
    bytes.push(byte);
  } while (rest > 0n);
  return Buffer.from(bytes);
}

const key = (field, wire) => varint((field << 3) | wire);
export const num = (field, value) => Buffer.concat([key(field, 0), varint(value)]);
export const bytes = (field, value) => {
  const data = Buffer.isBuffer(value) ? value : Buffer.from(String(value), 'utf8');
  return Buffer.concat([key(field, 2), varint(data.length), data]);
};

// Reads the fields of one message: { field: [values] }, varints as BigInt, the rest as Buffers.
export function readFields(buffer) {
  const fields = {};
  let at = 0;
  const readVarint = () => {
    let value = 0n;
    let shift = 0n;
    for (;;) {
      const byte = buffer[at++];
      if (byte === undefined) throw new Error('truncated varint');
      value |= BigInt(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
      shift += 7n;
    }
  };
  while (at < buffer.length) {
    const tag = Number(readVarint());
    const field = tag >> 3;
    const wire = tag & 7;
    let value;
    if (wire === 0) value = readVarint();
    else if (wire === 2) {
      const length = Number(readVarint());
      value = buffer.subarray(at, at + length);
      at += length;
    } else if (wire === 1) { value = buffer.subarray(at, at + 8); at += 8; }
    else if (wire === 5) { value = buffer.subarray(at, at + 4); at += 4; }
    else throw new Error(`wire type ${wire}`);
    (fields[field] ??= []).push(value);
  }
  return fields;
}

// ---- live-room messages ----

let nextMessageId = 1000;
export const freshMessageId = () => nextMessageId++;

export function viewer({ nickname = '', uniqueId = '', id = 0, avatar = '' } = {}) {
  const parts = [];
  if (id) parts.push(num(1, id));
  if (nickname) parts.push(bytes(3, nickname));
  if (avatar) parts.push(bytes(11, bytes(1, avatar)));
  if (uniqueId) parts.push(bytes(38, uniqueId));
  return Buffer.concat(parts);
}

const common = (msgId, roomId) => bytes(1, Buffer.concat([num(2, msgId), ...(roomId ? [num(3, roomId)] : [])]));

function baseMessage(method, payload, msgId) {
  return bytes(1, Buffer.concat([bytes(1, method), bytes(2, payload), num(3, msgId)]));
}

export function chatMessage(user, text, { msgId = freshMessageId(), roomId = 0 } = {}) {
  return baseMessage('WebcastChatMessage', Buffer.concat([common(msgId, roomId), bytes(2, viewer(user)), bytes(3, text)]), msgId);
}

export function likeMessage(user, count, { msgId = freshMessageId(), roomId = 0 } = {}) {
  return baseMessage('WebcastLikeMessage', Buffer.concat([common(msgId, roomId), num(2, count), bytes(5, viewer(user))]), msgId);
}

export function memberMessage(user, { msgId = freshMessageId(), roomId = 0 } = {}) {
  return baseMessage('WebcastMemberMessage', Buffer.concat([common(msgId, roomId), bytes(2, viewer(user))]), msgId);
}

// `action` 1 is a follow, 3 a share.
export function socialMessage(user, action, { msgId = freshMessageId(), roomId = 0 } = {}) {
  return baseMessage('WebcastSocialMessage', Buffer.concat([common(msgId, roomId), bytes(2, viewer(user)), num(4, action)]), msgId);
}

export function viewerCountMessage(total, { msgId = freshMessageId(), roomId = 0 } = {}) {
  return baseMessage('WebcastRoomUserSeqMessage', Buffer.concat([common(msgId, roomId), num(3, total)]), msgId);
}

export function controlMessage(action, { msgId = freshMessageId(), roomId = 0 } = {}) {
  return baseMessage('WebcastControlMessage', Buffer.concat([common(msgId, roomId), num(2, action)]), msgId);
}

// `giftId` 0 leaves the message's own id out, naming the gift only in its details.
export function giftMessage(user, { giftId = 5655, detailsId = giftId, name = 'Rose', diamonds = 1, repeatCount = 1, repeatEnd = 0,
  groupId = 0, msgId = freshMessageId(), roomId = 0 } = {}) {
  const details = Buffer.concat([num(5, detailsId), num(12, diamonds), bytes(16, name)]);
  const parts = [common(msgId, roomId)];
  if (giftId) parts.push(num(2, giftId));
  parts.push(num(5, repeatCount), bytes(7, viewer(user)), num(9, repeatEnd));
  if (groupId) parts.push(num(11, groupId));
  parts.push(bytes(15, details));
  return baseMessage('WebcastGiftMessage', Buffer.concat(parts), msgId);
}

// A FetchResult: the room messages (each already a field-1 entry), then its own fields.
export function fetchResult(messages = [], { cursor = 'cur-1', internalExt = 'ext-1', pushServer = '', needAck = false } = {}) {
  const parts = [...messages, bytes(2, cursor), bytes(5, internalExt)];
  if (needAck) parts.push(num(9, 1));
  if (pushServer) parts.push(bytes(10, pushServer));
  return Buffer.concat(parts);
}

export function pushFrame(payload, { logId = 0, gzip = true } = {}) {
  const body = gzip ? zlib.gzipSync(payload) : payload;
  return Buffer.concat([...(logId ? [num(2, logId)] : []), bytes(6, 'pb'), bytes(7, 'msg'), bytes(8, body)]);
}

// ---- HTTP fakes ----

async function listen(server) {
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server.address().port;
}

// The live page a capture view opens: it asks for the room, the room entry, the
// gift list and one fetch batch (`site.web` holds their answers), opens the push
// socket (`site.pushAddress`) itself and from a worker, and asks for a video stream.
// It asks at once, before the page has even loaded, as the real one does.
const livePage = (name, push) => `<!doctype html><html><head><title>LIVE</title></head><body><script>
(async () => {
  const get = (path) => fetch(path, { cache: 'no-store' }).then((r) => r.arrayBuffer(), () => null);
  await get('/api-live/user/room/?uniqueId=' + encodeURIComponent(${JSON.stringify(name)}) + '&sourceType=54');
  await get('/webcast/room/enter/?aid=1988');
  await get('/webcast/gift/list/?aid=1988');
  await get('/webcast/im/fetch/?aid=1988');
  await get('/stream/pull-f5-va01.tiktokcdn.com/stage/live.flv?expire=1');
  const push = ${JSON.stringify(push ?? '')};
  if (!push) return;
  const socket = new WebSocket(push + '?from=page');
  socket.binaryType = 'arraybuffer';
  new Worker('/live-worker.js?push=' + encodeURIComponent(push));
})();
</script></body></html>`;

const liveWorker = `const push = new URL(location.href).searchParams.get('push');
const socket = new WebSocket(push + '?from=worker');
socket.binaryType = 'arraybuffer';
`;

function livePageRoute(site, url, response) {
  const page = /^\/@([^/]+)\/live$/.exec(url.pathname);
  const send = (type, body) => { response.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }); response.end(body); };
  if (page || url.pathname === '/live') {
    send('text/html; charset=utf-8', livePage(page ? decodeURIComponent(page[1]) : '', site.pushAddress));
  } else if (url.pathname === '/live-worker.js') {
    send('text/javascript', liveWorker);
  } else if (url.pathname === '/webcast/room/enter/') {
    send('application/json', JSON.stringify(site.web.enter));
  } else if (url.pathname === '/webcast/gift/list/') {
    send('application/json', JSON.stringify(site.web.gifts));
  } else if (url.pathname === '/webcast/im/fetch/') {
    send('application/protobuf', site.web.fetch);
  } else if (url.pathname.startsWith('/stream/')) {
    send('video/x-flv', Buffer.alloc(16));
  } else {
    return false;
  }
  return true;
}

// TikTok's web site: the room lookup answers from `rooms` (user name -> room id; a
// user without one is not live), after `delays` (user name -> ms) when given.
export async function startSite() {
  const site = {
    rooms: new Map(), delays: new Map(), requests: [], pushAddress: null,
    web: { enter: { status_code: 0, data: {} }, gifts: { data: { gifts: [] }, status_code: 0 }, fetch: fetchResult([]) },
  };
  site.server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    site.requests.push({ path: url.pathname, query: Object.fromEntries(url.searchParams), headers: request.headers, at: Date.now() });
    if (livePageRoute(site, url, response)) return;
    const user = url.searchParams.get('uniqueId');
    if (site.delays.has(user)) await new Promise((resolve) => setTimeout(resolve, site.delays.get(user)));
    const room = site.rooms.get(user);
    const body = room
      ? { statusCode: 0, data: { user: { roomId: room, status: 2 } } }
      : { statusCode: 0, data: { user: { roomId: '', status: 4 } } };
    response.writeHead(200, { 'content-type': 'application/json', 'set-cookie': 'ttwid=site-cookie; Path=/' });
    response.end(JSON.stringify(body));
  });
  site.port = await listen(site.server);
  site.base = `http://127.0.0.1:${site.port}`;
  site.lookups = (user) => site.requests.filter((r) => r.path === '/api-live/user/room/' && (!user || r.query.uniqueId === user));
  site.close = () => new Promise((resolve) => { site.server.closeAllConnections(); site.server.close(resolve); });
  return site;
}

// The sign service: each request is answered by `answer(request)` ({status, headers, body})
// or, by default, with the cookies and a first fetch result pointing at `push`.
export async function startSign(push) {
  const sign = { requests: [], firstBatch: [], answer: null };
  sign.server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const seen = { path: url.pathname, query: Object.fromEntries(url.searchParams), headers: request.headers, raw: request.url, at: Date.now() };
    sign.requests.push(seen);
    const custom = sign.answer?.(seen);
    if (custom) {
      response.writeHead(custom.status, custom.headers ?? {});
      response.end(custom.body ?? '');
      return;
    }
    // Anything else on this port (another suite's probe of a port it once had) is not found.
    const room = /^\/webcast\/rooms\/([^/]*)\/connect$/.exec(url.pathname)?.[1];
    if (room === undefined) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'content-type': 'application/protobuf', 'x-set-tt-cookie': 'ttsign=abc; Path=/', 'x-room-id': room });
    response.end(fetchResult(sign.firstBatch, { pushServer: push.address }));
  });
  sign.port = await listen(sign.server);
  sign.base = `http://127.0.0.1:${sign.port}`;
  sign.close = () => new Promise((resolve) => { sign.server.closeAllConnections(); sign.server.close(resolve); });
  return sign;
}

// A live room's push server. Keeps every connection with the frames its client sent.
export async function startPush() {
  const { WebSocketServer } = await import('ws');
  const push = { connections: [] };
  push.server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await once(push.server, 'listening');
  push.port = push.server.address().port;
  push.address = `ws://127.0.0.1:${push.port}/webcast/im/push/v2/`;
  push.server.on('connection', (socket, request) => {
    const connection = { socket, url: request.url, headers: request.headers, frames: [], closed: false };
    socket.on('message', (data) => {
      const fields = readFields(Buffer.from(data));
      connection.frames.push({ type: fields[7]?.[0]?.toString('utf8'), logId: fields[2]?.[0], payload: fields[8]?.[0] });
    });
    socket.on('close', () => { connection.closed = true; });
    socket.on('error', () => {});
    push.connections.push(connection);
  });
  push.open = () => push.connections.filter((c) => !c.closed);
  // Sends a batch of room messages to every open connection.
  push.send = (messages, options = {}) => {
    const frame = pushFrame(fetchResult(messages, options), options);
    for (const connection of push.open()) connection.socket.send(frame);
  };
  // Sends one frame as it is (a Buffer goes binary, a string as text) to the open
  // connections whose address holds `part`.
  push.sendTo = (part, data) => {
    for (const connection of push.open().filter((c) => c.url.includes(part))) connection.socket.send(data);
  };
  push.dropAll = () => { for (const connection of push.open()) connection.socket.terminate(); };
  push.close = () => new Promise((resolve) => {
    for (const connection of push.connections) connection.socket.terminate();
    push.server.close(() => resolve());
  });
  return push;
}

// The three together, and the core's settings that point at them.
export async function startTiktok() {
  const push = await startPush();
  const site = await startSite();
  const sign = await startSign(push);
  site.pushAddress = push.address;
  return {
    push,
    site,
    sign,
    env: { FW_TIKTOK_SITE: site.base, FW_TIKTOK_SIGN_SERVER: sign.base },
    close: async () => { await push.close(); await site.close(); await sign.close(); },
  };
}
