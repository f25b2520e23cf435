// Reference server for the HTTP figures: one Node process that answers /rpc
// (JSON-RPC, `lines.list` handed to a worker thread standing in for a line, as the
// core does) and serves files from a folder, like the core's /tts-cache.
// Usage: node server.mjs PORT FOLDER. Prints "ready" once listening on 127.0.0.1.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Worker } from 'node:worker_threads';

const [port, folder] = process.argv.slice(2);
const line = new Worker(`
  const { parentPort } = require('node:worker_threads');
  parentPort.on('message', ({ id, method }) => {
    if (method === 'lines.list') parentPort.postMessage({ id, result: [{ id: 1, port: ${Number(port)}, status: 'running' }] });
    else parentPort.postMessage({ id, error: 'Không có lệnh: ' + method });
  });`, { eval: true });
const waiting = new Map();
let next = 0;
line.on('message', ({ id, result, error }) => {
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
      line.postMessage({ id, method: call.method });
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
server.listen(Number(port), '127.0.0.1', () => console.log('ready'));
