// A worker thread of the live pipeline figure holding some of its pages, so that the
// pages' reading does not make the measuring process the bottleneck. Each live.event
// with a "bench:N" comment is noted with its arrival (ms since the epoch); "report"
// answers the arrivals noted since the last report and how many pages the server has
// dropped since then. A dropped page comes back at once, as a browser's page would:
// otherwise one rate that a server could not keep up with would spoil every later one.
import { parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';

const { port, count } = workerData;
const marker = Buffer.from('bench:');
let arrivals = [];
let lost = 0;
let ready = false;
let closing = false;
const pages = [];

function note(data) {
  // Found by bytes, not JSON.parse, to keep the reading cheap.
  const method = data.indexOf('"live.event"');
  if (method < 0 || method > 40) return;
  const at = data.indexOf(marker);
  if (at >= 0) arrivals.push(Number.parseInt(data.subarray(at + marker.length, at + marker.length + 12).toString('latin1'), 10),
    performance.timeOrigin + performance.now());
}

function openPage() {
  const page = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
  page.once('message', () => {
    page.on('message', note);
    pages.push(page);
    if (!ready && pages.length === count) {
      ready = true;
      parentPort.postMessage({ ready: true });
    }
  });
  page.on('error', (error) => {
    if (!ready) parentPort.postMessage({ error: String(error) });
  });
  page.once('close', () => {
    const at = pages.indexOf(page);
    if (at >= 0) pages.splice(at, 1);
    if (!ready || closing) return;
    lost += 1;
    openPage();
  });
}

for (let i = 0; i < count; i++) openPage();
parentPort.on('message', (message) => {
  if (message === 'report') {
    parentPort.postMessage({ arrivals, lost });
    arrivals = [];
    lost = 0;
  } else if (message === 'close') {
    closing = true;
    for (const page of pages) page.terminate();
    parentPort.close();
  }
});
