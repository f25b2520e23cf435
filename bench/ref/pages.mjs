// A worker thread of the live pipeline figure holding some of its pages, so that the
// pages' reading does not make the measuring process the bottleneck. Each live.event
// with a "bench:N" comment is noted with its arrival (ms since the epoch); "report"
// answers the arrivals noted since the last report.
import { parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';

const { port, count } = workerData;
const marker = Buffer.from('bench:');
let arrivals = [];
const pages = [];
for (let i = 0; i < count; i++) {
  const page = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
  page.once('message', () => {
    // Found by bytes, not JSON.parse, to keep the reading cheap.
    page.on('message', (data) => {
      const method = data.indexOf('"live.event"');
      if (method < 0 || method > 40) return;
      const at = data.indexOf(marker);
      if (at >= 0) arrivals.push(Number.parseInt(data.subarray(at + marker.length, at + marker.length + 12).toString('latin1'), 10),
        performance.timeOrigin + performance.now());
    });
    pages.push(page);
    if (pages.length === count) parentPort.postMessage({ ready: true });
  });
  page.once('error', (error) => parentPort.postMessage({ error: String(error) }));
}
parentPort.on('message', (message) => {
  if (message === 'report') {
    parentPort.postMessage({ arrivals });
    arrivals = [];
  } else if (message === 'close') {
    for (const page of pages) page.terminate();
    parentPort.close();
  }
});
