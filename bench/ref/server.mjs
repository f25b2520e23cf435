// Reference server for the HTTP and broadcast figures: one Node process that answers
// /rpc (JSON-RPC, `lines.list` handed to a worker thread standing in for a line, as the
// core does), serves files from a folder, like the core's /tts-cache, and keeps pages
// on /ws (npm `ws`): `core.resetBoard` {size} has the worker build a state text of that
// many bytes, which goes to every page, as the core's state broadcast does.
// Usage: node server.mjs PORT FOLDER. Prints "ready" once listening on 127.0.0.1.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { WebSocketServer } from 'ws';

const [port, folder] = process.argv.slice(2);
const line = new Worker(`
  const { parentPort } = require('node:worker_threads');
  const state = (size) => {
    const bare = JSON.stringify({ jsonrpc: '2.0', method: 'live.state', params: { pad: '' } });
    return JSON.stringify({ jsonrpc: '2.0', method: 'live.state', params: { pad: 'x'.repeat(Math.max(0, size - bare.length)) } });
  };
  parentPort.on('message', ({ id, method, params }) => {
    if (method === 'lines.list') parentPort.postMessage({ id, result: [{ id: 1, port: ${Number(port)}, status: 'running' }] });
    else if (method === 'core.resetBoard') parentPort.postMessage({ id, result: { ok: true }, broadcast: state(Number(params?.size)) });
    else parentPort.postMessage({ id, error: 'Không có lệnh: ' + method });
  });`, { eval: true });
const waiting = new Map();
let next = 0;
const pages = new Set();
line.on('message', ({ id, result, error, broadcast }) => {
  if (broadcast !== undefined) for (const page of pages) page.send(broadcast);
  const done = waiting.get(id);
  waiting.delete(id);
  done(result, error);
});

function answer(response, status, type, body) {
  response.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) });
  response.end(body);
}

const server = http.createServer((request, response) => {
  if (request.method === 'POST' && request.url === '/rpc') {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      let call;
      try { call = JSON.parse(Buffer.concat(chunks)); } catch { return answer(response, 400, 'text/plain', 'bad json'); }
      const id = next++;
      waiting.set(id, (result, error) => {
        const reply = error ? { jsonrpc: '2.0', id: call.id, error: { code: -32601, message: error } } : { jsonrpc: '2.0', id: call.id, result };
        answer(response, 200, 'application/json', JSON.stringify(reply));
      });
      line.postMessage({ id, method: call.method, params: call.params });
    });
    return;
  }
  const file = path.join(folder, path.normalize(decodeURIComponent(request.url.split('?')[0])).replace(/^(\.\.[/\\])+/, ''));
  fs.stat(file, (error, stat) => {
    if (error || !stat.isFile()) return answer(response, 404, 'text/plain', 'not found');
    response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': stat.size });
    fs.createReadStream(file).pipe(response);
  });
});
server.keepAliveTimeout = 60000;
const sockets = new WebSocketServer({ server, path: '/ws' });
sockets.on('connection', (page) => {
  pages.add(page);
  page.on('close', () => pages.delete(page));
  // A new page gets the state first, as the core's pages do.
  page.send(JSON.stringify({ jsonrpc: '2.0', method: 'live.state', params: {} }));
});
server.listen(Number(port), '127.0.0.1', () => console.log('ready'));
