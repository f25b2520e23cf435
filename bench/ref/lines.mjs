// Reference for the start-up and memory figures: N "lines" in one Node process,
// each a worker thread (its own JS engine instance) with its own HTTP server
// answering JSON-RPC. Usage: node lines.mjs FIRST_PORT COUNT. A line that cannot
// listen prints "failed: PORT REASON" and ends the process with status 1.
import { Worker } from 'node:worker_threads';

const [first, count] = process.argv.slice(2).map(Number);
const body = `
  const http = require('node:http');
  const { parentPort, workerData } = require('node:worker_threads');
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      let id = null;
      try { id = JSON.parse(Buffer.concat(chunks)).id; } catch {}
      const text = JSON.stringify({ jsonrpc: '2.0', id, result: [{ id: workerData.id, port: workerData.port, status: 'running' }] });
      response.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
      response.end(text);
    });
  });
  server.once('error', (error) => parentPort.postMessage({ failed: error.code ?? String(error) }));
  server.listen(workerData.port, '127.0.0.1');`;
for (let index = 0; index < count; index++) {
  const port = first + index;
  const worker = new Worker(body, { eval: true, workerData: { id: index + 1, port } });
  const fail = (reason) => {
    console.log(`failed: ${port} ${reason}`);
    process.exit(1);
  };
  worker.on('message', ({ failed }) => fail(failed));
  worker.once('error', (error) => fail(String(error)));
}
