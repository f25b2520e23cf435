// A worker thread of the live pipeline figure holding some of its pages, so that the
// pages' reading does not make the measuring process the bottleneck. Each live.event
// with a "bench:N" comment is noted with its arrival (ms since the epoch); "report"
// answers the arrivals noted since the last report and how many pages the server has
// dropped since then. A dropped page comes back soon, as a browser's page would:
// otherwise one rate that a server could not keep up with would spoil every later one.
import { parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';

const { port, count } = workerData;
const marker = Buffer.from('bench:');
let arrivals = [];
let lost = 0;
let ready = false;
let closing = false;
let listening = 0; // pages past their first message, which is the line's state
const pages = new Set(); // every page, connecting ones too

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
  pages.add(page);
  page.once('message', () => {
    page.on('message', note);
    listening += 1;
    if (!ready && listening === count) {
      ready = true;
      parentPort.postMessage({ ready: true });
    }
  });
  page.on('error', (error) => {
    if (!ready) parentPort.postMessage({ error: String(error) });
  });
  page.once('close', () => {
    pages.delete(page);
    if (!ready || closing) return;
    lost += 1;
    // After a short pause, so that a server that has gone is not asked again and again at once.
    setTimeout(() => closing || openPage(), 20);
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
