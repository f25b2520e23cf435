// The desktop program's start: the real Fernwick (with its core) under a private Xvfb,
// from its spawn until its main window's page is ready, and the memory of its process
// tree once it has settled, the core left out; beside it, WebKit's own minimal browser
// showing the same page from the files the program serves it from. "Ready" is read from
// the page's own timeline on both sides: the later of its load event's end and its first
// contentful paint. The program's page is asked through the test control socket; the
// browser's page reports it to a small local server from one script added to its copy,
// which also stands in for the program's shell.
// Used by bench/run.mjs (group "desktop-start"); run alone it prints the figures as
// JSON: node bench/desktop_start.mjs [RUNS].
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { makeDesktopRoot, startDesktop, startXvfb, sleep } from '../tests/e2e/desktop_harness.mjs';
import { freePort } from '../tests/e2e/harness.mjs';
import { browserFileAccess, mainPageCopy, miniBrowser, startMiniBrowser, tagged } from './desktop_idle.mjs';
import { processMemory } from './proc.mjs';

const epochNow = () => performance.timeOrigin + performance.now();

// An async function body that gives the page's timeline: its origin (ms since the
// epoch) and, from there, its load event's end and its first contentful paint.
const timeline = `
  const paint = await new Promise((resolve) => {
    const seen = performance.getEntriesByName('first-contentful-paint')[0];
    if (seen) return resolve(seen.startTime);
    new PerformanceObserver((list, observer) => {
      const entry = list.getEntriesByName('first-contentful-paint')[0];
      if (entry) { observer.disconnect(); resolve(entry.startTime); }
    }).observe({ type: 'paint', buffered: true });
  });
  const load = await new Promise((resolve) => {
    const check = () => {
      const end = performance.getEntriesByType('navigation')[0]?.loadEventEnd;
      if (end > 0) resolve(end); else setTimeout(check, 10);
    };
    check();
  });
  return { origin: performance.timeOrigin, load, paint };`;

// The first time each process of the tagged tree was seen, in ms from `since`, looked
// for every 50 ms until `stop()`.
function watchTree(tag, since) {
  const seen = new Map();
  const look = () => {
    for (const { pid, comm } of tagged(tag)) if (!seen.has(pid)) seen.set(pid, { pid, comm, at: epochNow() - since });
  };
  const timer = setInterval(look, 50);
  look();
  return { stop() { clearInterval(timer); look(); return [...seen.values()]; } };
}

// RSS and PSS in MB of the tagged processes but the core, and each of them.
function treeMemory(tag) {
  const processes = [];
  for (const { pid, comm } of tagged(tag)) {
    if (comm === 'FernwickCore') continue;
    try { processes.push({ pid, comm, ...processMemory(pid) }); } catch { /* ended meanwhile */ }
  }
  const sum = (key) => processes.reduce((total, entry) => total + entry[key], 0);
  return { rss: sum('rss'), pss: sum('pss'), processes };
}

// The page's marks in ms from the spawn: its navigation's start, its load's end, its
// first paint, and ready, the later of the last two.
function marks(timing, spawned) {
  const from = (ms) => timing.origin + ms - spawned;
  return { navigation: from(0), load: from(timing.load), paint: from(timing.paint), ms: from(Math.max(timing.load, timing.paint)) };
}

async function programStart(display, settle) {
  const place = makeDesktopRoot({ core: true });
  const spawned = epochNow();
  const desktop = startDesktop(place, display, { env: { FW_PORT: String(await freePort()) } });
  const tag = `FW_TEST_RUN=${desktop.env.FW_TEST_RUN}`;
  const tree = watchTree(tag, spawned);
  try {
    await desktop.ready();
    const page = marks(await desktop.eval(timeline), spawned);
    await sleep(settle);
    return { ...page, ...treeMemory(tag), started: tree.stop() };
  } finally {
    tree.stop();
    await desktop.stop();
    place.cleanup();
  }
}

async function browserStart(display, settle) {
  let answer;
  let timer;
  const reported = new Promise((resolve, reject) => {
    answer = resolve;
    timer = setTimeout(() => reject(new Error('the minimal browser reported no ready page within 60 s')), 60000);
  });
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => { response.end(); answer(JSON.parse(body)); });
  });
  server.listen(0, '127.0.0.1');
  await new Promise((resolve) => server.once('listening', resolve));
  const report = `http://127.0.0.1:${server.address().port}/ready`;
  const folder = mainPageCopy(`(async () => {${timeline}\n})().then((value) => fetch(${JSON.stringify(report)}, { method: 'POST', mode: 'no-cors', body: JSON.stringify(value) }));`);
  const spawned = epochNow();
  // File access from the page's own file address lets its module scripts load, as
  // they load from fw://app/ in the program.
  const browser = startMiniBrowser(display, `file://${folder}/index.html`, browserFileAccess);
  const tree = watchTree(browser.tag, spawned);
  try {
    const page = marks(await reported, spawned);
    await sleep(settle);
    return { ...page, ...treeMemory(browser.tag), started: tree.stop() };
  } finally {
    clearTimeout(timer);
    tree.stop();
    await browser.stop();
    server.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// `runs` starts of each, one after the other, after one of each that warms the
// files' caches and is not counted; `settle` ms from ready to the memory reading.
// Gives [{ program, reference }], each the page's marks (ms), the tree's rss and pss
// (MB), its processes' and when each was first seen.
export async function desktopStart(runs = 5, settle = 5000) {
  if (!fs.existsSync(miniBrowser)) throw new Error(`${miniBrowser} is missing: scripts/setup installs it`);
  const display = await startXvfb();
  const results = [];
  try {
    for (let run = 0; run <= runs; run++) {
      const program = await programStart(display, settle);
      const reference = await browserStart(display, settle);
      if (run > 0) results.push({ program, reference });
    }
  } finally {
    display.stop();
  }
  return results;
}

if (process.argv[1] === import.meta.filename) {
  console.log(JSON.stringify(await desktopStart(Number(process.argv[2] ?? 1)), null, 1));
  process.exit(0);
}
