// Reference server for the HTTP and broadcast figures: one Node process that answers
// /rpc (JSON-RPC, `lines.list` handed to a worker thread standing in for a line, as the
// core does), serves files from a folder, like the core's /tts-cache, and keeps pages
// on /ws (npm `ws`). `core.resetBoard` {state: FILE} does the core's work: the worker
// clears its board, builds a fresh state object from the state in FILE (read once, the
// core's own live.state text) and serialises it, and a board save to SAVE_FILE is due
// 1.2 s after the last change when a game is open; the text goes to every page.
// Usage: node server.mjs PORT FOLDER SAVE_FILE. Prints "ready" once listening on 127.0.0.1.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { WebSocketServer } from 'ws';

const [port, folder, saveFile] = process.argv.slice(2);
const line = new Worker(`
  const fs = require('node:fs');
  const { parentPort } = require('node:worker_threads');
  const templates = new Map();
  let board = [];
  let saveTimer = null;
  const save = () => {
    saveTimer = null;
    fs.writeFileSync(${JSON.stringify(saveFile + '.tmp')}, JSON.stringify({ board, donors: [], recentEvents: [] }));
    fs.renameSync(${JSON.stringify(saveFile + '.tmp')}, ${JSON.stringify(saveFile)});
  };
  const resetBoard = (file) => {
    if (!templates.has(file)) templates.set(file, JSON.parse(fs.readFileSync(file, 'utf8')).params);
    const template = templates.get(file);
    board = [];
    if (template.game) {
      clearTimeout(saveTimer);
      saveTimer = setTimeout(save, 1200);
    }
    const snapshot = structuredClone(template);
    if ('board' in snapshot) snapshot.board = board;
    return JSON.stringify({ jsonrpc: '2.0', method: 'live.state', params: snapshot });
  };
  parentPort.on('message', ({ id, method, params }) => {
    if (method === 'lines.list') parentPort.postMessage({ id, result: [{ id: 1, port: ${Number(port)}, status: 'running' }] });
    else if (method === 'core.resetBoard') parentPort.postMessage({ id, result: { ok: true }, broadcast: resetBoard(String(params?.state)) });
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
