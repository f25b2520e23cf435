// Measures the core against small reference programs in the same run and prints
// one table: for every figure the median, minimum and maximum over BENCH_RUNS runs,
// the reference's figure beside it, and the target. Everything talks to 127.0.0.1;
// every loop is bounded by time or count. BENCH_ONLY (a comma list of files, rpc,
// decoder, spawn, startup, broadcast, live, gifts, board, rate, desktop, desktop-start, desktop-picture)
// measures only those groups. The desktop groups (bench/desktop_idle.mjs, bench/desktop_start.mjs,
// bench/desktop_picture.mjs) run after the others.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { desktopIdle, desktopPages } from './desktop_idle.mjs';
import { desktopStart } from './desktop_start.mjs';
import { desktopPicture } from './desktop_picture.mjs';
import { cpuTicks, processMemory, ticks } from './proc.mjs';
import { freeConsecutivePorts, freePort, makeRoot, portAnswers, waitFor } from '../tests/e2e/harness.mjs';
import { chatMessage, fetchResult, giftMessage, pushFrame, startTiktok } from '../tests/e2e/tiktok_fakes.mjs';

const here = import.meta.dirname;
const build = path.resolve(here, '../build');
const runs = Number(process.env.BENCH_RUNS ?? 5);
const span = Number(process.env.BENCH_MS ?? 1000); // one measuring loop
const only = process.env.BENCH_ONLY ? new Set(process.env.BENCH_ONLY.split(',')) : null;
const measuring = (group) => !only || only.has(group);
const children = new Set();
process.on('exit', () => { for (const child of children) child.kill(child.stopSignal ?? 'SIGKILL'); });

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  children.add(child);
  child.output = '';
  child.stdout?.on('data', (chunk) => { child.output += chunk; });
  child.stderr?.on('data', (chunk) => { child.output += chunk; });
  child.once('exit', () => children.delete(child));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill(child.stopSignal ?? 'SIGKILL');
  await exited;
}

const waitPort = (port, timeout = 20000) => waitFor(() => portAnswers(port), { timeout, interval: 2, what: `port ${port}` });

// CPU seconds of a process (all its threads) so far.
const cpuSeconds = (pid) => cpuTicks(pid) / ticks;

// One keep-alive connection that sends a request and resolves with the whole answer
// (headers, then Content-Length bytes of body, which is only counted).
class Connection {
  static open(port) {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ port, host: '127.0.0.1', noDelay: true }, () => resolve(new Connection(socket)));
      socket.once('error', reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.head = Buffer.alloc(0);
    this.left = -1;
    socket.on('data', (chunk) => this.take(chunk));
    socket.on('error', (error) => this.fail?.(error));
    socket.on('close', () => this.fail?.(new Error('connection closed')));
  }

  take(chunk) {
    while (chunk.length) {
      if (this.left < 0) {
        this.head = Buffer.concat([this.head, chunk]);
        const end = this.head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const headers = this.head.subarray(0, end).toString('latin1');
        this.status = Number(headers.split(' ')[1]);
        this.left = Number(/content-length:\s*(\d+)/i.exec(headers)?.[1] ?? 0);
        chunk = this.head.subarray(end + 4);
        this.head = Buffer.alloc(0);
      }
      const used = Math.min(this.left, chunk.length);
      this.left -= used;
      chunk = chunk.subarray(used);
      if (this.left === 0) {
        this.left = -1;
        const done = this.done;
        this.done = this.fail = null;
        done(this.status);
      }
    }
  }

  request(bytes) {
    return new Promise((resolve, reject) => {
      this.done = resolve;
      this.fail = reject;
      this.socket.write(bytes);
    });
  }

  close() { this.fail = null; this.socket.destroy(); }
}

function post(port, target, body) {
  return Buffer.from(`POST ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\ncontent-type: application/json\r\n` +
    `content-length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
}

// wrk, a native load generator, as the client of the server figures, so that they
// measure the servers rather than a JavaScript client: `connections` connections ask
// for `target` (POSTing `body` when given) for `span` ms rounded to whole seconds.
// CPU is the server's own (`pid`) over the run.
const wrkProgram = ['/usr/bin/wrk', '/usr/local/bin/wrk'].find((file) => fs.existsSync(file))
  ?? (spawnSync('sh', ['-c', 'command -v wrk'], { encoding: 'utf8' }).stdout.trim() || null);
const wrkFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-bench-wrk-'));
process.on('exit', () => fs.rmSync(wrkFolder, { recursive: true, force: true }));

async function wrkLoad(port, target, connections, pid, body) {
  const args = ['-t', String(Math.min(connections, 4)), '-c', String(connections), '-d', `${Math.max(1, Math.round(span / 1000))}s`, '--latency'];
  if (body !== undefined) {
    const script = path.join(wrkFolder, 'post.lua');
    fs.writeFileSync(script, `wrk.method = "POST"\nwrk.body = ${JSON.stringify(body)}\nwrk.headers["Content-Type"] = "application/json"\n`);
    args.push('-s', script);
  }
  args.push(`http://127.0.0.1:${port}${target}`);
  const cpuBefore = pid ? cpuSeconds(pid) : 0;
  const child = start(wrkProgram, args);
  const [code] = await new Promise((resolve) => child.once('exit', (...outcome) => resolve(outcome)));
  const cpu = pid ? cpuSeconds(pid) - cpuBefore : 0;
  const text = child.output;
  const bad = /Non-2xx or 3xx responses: (\d+)/.exec(text) ?? /Socket errors: (.*)/.exec(text);
  const done = /(\d+) requests in ([\d.]+)(us|ms|s|m)\b/.exec(text);
  if (code !== 0 || bad || !done) throw new Error(`wrk on port ${port}${target}: ${text.trim()}`);
  const ms = (value, unit) => Number(value) * { us: 1e-3, ms: 1, s: 1e3, m: 6e4 }[unit];
  const quantile = (q) => { const m = new RegExp(`^\\s+${q}%\\s+([\\d.]+)(us|ms|s|m)\\s*$`, 'm').exec(text); return m ? ms(m[1], m[2]) : NaN; };
  const requests = Number(done[1]);
  return { rate: requests / (ms(done[2], done[3]) / 1000), p50: quantile(50), p99: quantile(99), cpuPerRequest: (cpu / requests) * 1e6 };
}

// `clients` pages on /ws; for `span` ms one connection asks for a state broadcast, waits
// until every page has it, and asks again. Latency runs from the request's start to each
// page's arrival. `params` go with the request.
async function fanOut(port, clients, pid, method, params) {
  const { default: WebSocket } = await import('ws');
  const pages = await Promise.all(Array.from({ length: clients }, () => new Promise((resolve, reject) => {
    const page = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
    page.once('message', () => resolve(page)); // the greeting state
    page.once('error', reject);
  })));
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method, params });
  const request = post(port, '/rpc', body);
  const connection = await Connection.open(port);
  const latencies = [];
  let round = null;
  let bytes = 0;
  let state = null;
  for (const page of pages) page.on('message', (data) => round.arrived(performance.now(), data.toString()));
  const cpuBefore = cpuSeconds(pid);
  const until = performance.now() + span;
  let rounds = 0;
  while (performance.now() < until) {
    const sent = performance.now();
    const all = new Promise((resolve, reject) => {
      let left = clients;
      let text = null;
      round = {
        arrived(at, got) {
          latencies.push(at - sent);
          text ??= got;
          if (got !== text) reject(new Error('the pages of one broadcast got different texts'));
          bytes = Buffer.byteLength(got);
          state = got;
          if (--left === 0) resolve();
        },
      };
    });
    const status = await connection.request(request);
    if (status !== 200) throw new Error(`status ${status} from port ${port}`);
    await all;
    rounds++;
  }
  const cpu = cpuSeconds(pid) - cpuBefore;
  connection.close();
  for (const page of pages) page.terminate();
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { p50: at(0.5), p99: at(0.99), cpuPerBroadcast: (cpu / rounds) * 1e6, bytes, state };
}

const liveRate = Number(process.env.BENCH_LIVE_RATE ?? 2000); // comments a second
const giftRate = 500; // gifts a second
const giftSpan = 3 * span; // long enough for the CPU clock's ticks to resolve a gift's cost
const livePages = 20;
const pageWorkers = 4;

// `livePages` pages on /ws of `port`, spread over worker threads (bench/ref/pages.mjs).
async function benchPages(port) {
  const workers = await Promise.all(Array.from({ length: pageWorkers }, () => new Promise((resolve, reject) => {
    const worker = new Worker(path.join(here, 'ref/pages.mjs'), { workerData: { port, count: livePages / pageWorkers } });
    worker.once('message', (message) => (message.ready ? resolve(worker) : reject(new Error(message.error))));
    worker.once('error', reject);
  })));
  return {
    // How many pages the server has dropped so far (each connects again).
    lost: 0,
    // Every page's arrivals since the last call, as pairs [N, ms since the epoch].
    async arrivals() {
      const reports = await Promise.all(workers.map((worker) => new Promise((resolve) => {
        worker.once('message', resolve);
        worker.postMessage('report');
      })));
      for (const report of reports) this.lost += report.lost;
      return reports.flatMap(({ arrivals: list }) => Array.from({ length: list.length / 2 }, (_, i) => [list[2 * i], list[2 * i + 1]]));
    },
    close() { for (const worker of workers) worker.postMessage('close'); },
  };
}

const epochNow = () => performance.timeOrigin + performance.now();
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The room messages of the figures, the i-th of a run carrying the mark "bench:N" that
// the pages look for in its live.event. A gift is a streak of its own, so that each counts.
const comment = (i, n) => chatMessage({ nickname: `Khán giả ${i % 50}`, uniqueId: `viewer_${i % 50}` }, `bench:${n}`);
const gift = (i, n) => giftMessage({ nickname: `Khán giả ${i % 50}`, uniqueId: `viewer_${i % 50}` },
  { name: `bench:${n}`, groupId: 1000000 + n, repeatEnd: 1 });

// The gifts of a busy session: each from a viewer not seen before.
const giftOfNewViewer = (i, n) => giftMessage({ nickname: `Người xem ${n}`, uniqueId: `fan_${n + 2}` },
  { name: `bench:${n}`, groupId: 1000000 + n, repeatEnd: 1 });

// core-state.json of a game whose board holds `viewers` entries, in the form the core writes.
const spawnHeldMib = 1024; // what a core with many lines and games may hold when it starts a child
const bigBoard = 100000;
function boardState(viewers) {
  const members = [];
  for (let i = 0; i < viewers; i++) {
    const key = `board_${i}`;
    members.push(`${JSON.stringify(key)}:${JSON.stringify({ key, name: `Khán giả ${i}`, avatar: `https://p16.tiktokcdn.com/avt/${key}.jpeg`, score: ((i * 7919) % 100003) + 1, at: 1700000000000 + i })}`);
  }
  return `{"board":{${members.join(',')}},"boardRoomId":"","donors":{},"recentEvents":[]}`;
}
const boardFiles = (game, viewers) => ({ [`data/${game}/core-state.json`]: boardState(viewers) });
// core-state.json of a game whose donors hold `count` viewers, as a busy session leaves them.
const donorFiles = (game, count) => ({
  [`data/${game}/core-state.json`]: `{"board":{},"boardRoomId":"","donors":{${Array.from({ length: count }, (_, i) => `"donor_${i}":1`).join(',')}},"recentEvents":[]}`,
});

// core.start of the example game on a fresh core whose saved board holds `viewers` entries.
async function boardStart(viewers) {
  const game = path.resolve(here, '../examples/games/dem-xu');
  const core = await startCore(0, { game, files: boardFiles('dem-xu', viewers), env: { FW_PREVIEW_BROWSER: '/bin/true' } });
  await waitPort(core.ports[0]);
  const started = performance.now();
  const answer = await (await fetch(`http://127.0.0.1:${core.ports[0]}/rpc`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'core.start', params: { game: 'dem-xu' } }),
  })).json();
  const ms = performance.now() - started;
  await stopCore(core);
  if (answer.error || answer.result?.game?.id !== 'dem-xu') throw new Error(`core.start with a board of ${viewers}: ${JSON.stringify(answer).slice(0, 300)}`);
  return ms;
}

// Sends `message`s down the side's push connection at `rate` a second for `ms`,
// `perFrame` of them in each frame, every frame built beforehand, and times each page's
// live.event from its frame's send. Waits at most `wait` ms after the last send.
async function pipeline(side, pid, { rate = liveRate, ms = span, perFrame = 1, message = comment, wait = 10000 } = {}) {
  const total = Math.ceil((rate * ms) / 1000);
  const first = side.next;
  side.next += total;
  const frames = Array.from({ length: Math.ceil(total / perFrame) }, (_, f) => pushFrame(fetchResult(
    Array.from({ length: Math.min(perFrame, total - f * perFrame) }, (_, k) => message(f * perFrame + k, first + f * perFrame + k)))));
  const sent = new Float64Array(total);
  const cpuBefore = cpuSeconds(pid);
  const lostBefore = side.pages.lost;
  const started = performance.now();
  for (let f = 0; f < frames.length;) {
    const due = Math.min(frames.length, Math.floor(((performance.now() - started) * rate) / 1000 / perFrame) + 1);
    for (; f < due; f++) {
      sent.fill(epochNow(), f * perFrame, (f + 1) * perFrame);
      side.connection.socket.send(frames[f]);
    }
    await pause(1);
  }
  const sending = performance.now() - started;
  const latencies = [];
  const until = performance.now() + wait;
  while (latencies.length < total * livePages && performance.now() < until) {
    for (const [n, at] of await side.pages.arrivals()) if (n >= first && n < first + total) latencies.push(at - sent[n - first]);
    await pause(20);
  }
  const cpu = cpuSeconds(pid) - cpuBefore;
  // A program that falls behind may not deliver everything within the wait: what is
  // missing counts as never arriving, so the percentiles show it.
  const delivered = latencies.length / (total * livePages);
  while (latencies.length < total * livePages) latencies.push(Infinity);
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return {
    p50: at(0.5), p99: at(0.99), cpuPerEvent: (cpu / total) * 1e6, delivered: delivered * 100, sentRate: (total / sending) * 1000,
    lostPages: side.pages.lost - lostBefore,
  };
}

// After a rate the program could not keep up with, its backlog is let through (until
// its pages hear nothing for half a second, 30 s at most) before the next rate is tried.
async function drain(side) {
  const until = performance.now() + 30000;
  let quietSince = performance.now();
  while (performance.now() - quietSince < 500 && performance.now() < until) {
    if ((await side.pages.arrivals()).length) quietSince = performance.now();
    await pause(50);
  }
}

// The highest comment rate at which every page gets every comment within a second of
// the last send and the p99 stays under 50 ms: doubling from 2,000/s (halving below it
// when that is too fast) until a rate fails, then three halvings of the gap. A frame
// carries rate/2,000 comments (rounded up), so that the send loop sends at most 2,000
// frames a second. Gives 0 when 250/s is too fast, 64,000 when that is kept up with.
const keepUpHighest = 64000;
async function highestRate(side, pid) {
  const keptUp = async (rate) => {
    const result = await pipeline(side, pid, { rate, perFrame: Math.ceil(rate / 2000), wait: 1000 });
    if (result.sentRate < rate * 0.9) throw new Error(`the send loop made ${result.sentRate.toFixed(0)} of ${rate} comments a second`);
    await drain(side);
    return result.delivered === 100 && result.p99 < 50 && result.lostPages === 0;
  };
  let low = 0;
  let high = null;
  for (let rate = 2000; rate <= keepUpHighest && high === null; rate *= 2) {
    if (await keptUp(rate)) low = rate;
    else high = rate;
  }
  for (let rate = 1000; low === 0 && rate >= 250; rate /= 2) {
    if (await keptUp(rate)) low = rate;
    else high = rate;
  }
  for (let step = 0; step < 3 && high !== null && high - low > 250; step++) {
    const middle = Math.round((low + high) / 500) * 250;
    if (await keptUp(middle)) low = middle;
    else high = middle;
  }
  return low;
}

// The core with a game (the relay game by default) connected to a fake room through the
// fake sign service, and the Node reference following the same room for the same `kind`
// of room message, each with its pages. `warm` messages (by `message`) go to the core
// first, so that what a page gets for the `probe` (a board, say) has the size it keeps.
async function startLive({
  game = path.join(here, 'games/relay'), kind = 'chat', message = comment, warm = 0,
  probe = chatMessage({ nickname: 'Khán giả' }, 'bench:-1'), files = {},
} = {}) {
  const tiktok = await startTiktok();
  const core = await startCore(0, {
    game,
    files,
    console: false,
    env: { ...tiktok.env, EULER_API_KEY: 'bench-key', FW_TIKTOK_HEARTBEAT_MS: '60000', FW_PREVIEW_BROWSER: '/bin/true' },
  });
  core.port = core.ports[0];
  await waitPort(core.port);
  const rpc = async (method, params) => {
    const answer = await (await fetch(`http://127.0.0.1:${core.port}/rpc`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
    })).json();
    if (answer.error || answer.result?.ok === false) throw new Error(`${method}: ${JSON.stringify(answer)}`);
  };
  await rpc('core.start', { game: path.basename(game) });
  tiktok.site.rooms.set('bench', '7001');
  await rpc('live.connect', { username: '@bench' });
  await waitFor(() => tiktok.push.open().length === 1, { what: 'the core on the push server' });
  const coreSide = { name: 'the core', connection: tiktok.push.open()[0], next: 0 };
  // One message first, to learn the texts a page gets for it (their lengths, in order,
  // the live.event last), which the reference then sends alike. The warming messages'
  // texts come before it and are left out.
  const { default: WebSocket } = await import('ws');
  const listener = new WebSocket(`ws://127.0.0.1:${core.port}/ws`, { perMessageDeflate: false });
  await new Promise((resolve) => listener.once('message', resolve));
  const sizes = await new Promise((resolve) => {
    let lengths = [];
    listener.on('message', (data) => {
      lengths.push(data.length);
      const at = data.indexOf('"live.event"');
      if (at < 0 || at >= 40) return;
      if (data.includes('"bench:-1"')) resolve(lengths);
      else lengths = [];
    });
    for (let i = 0; i < warm; i++) coreSide.connection.socket.send(pushFrame(fetchResult([message(i, -2 - i)])));
    coreSide.connection.socket.send(pushFrame(fetchResult([probe])));
  });
  listener.terminate();
  coreSide.pages = await benchPages(core.port);
  const node = await startNode('live.mjs', [await freePort(), tiktok.push.address, sizes.join(','), kind]);
  await waitFor(() => node.output.includes('ready'), { timeout: 10000, what: 'node live reference' });
  node.port = Number(node.spawnargs.at(-4));
  const nodeSide = { name: 'the reference', connection: tiktok.push.open().find((c) => c !== coreSide.connection), next: 0 };
  nodeSide.pages = await benchPages(node.port);
  return {
    core, node, coreSide, nodeSide, sizes,
    async stop() {
      coreSide.pages.close();
      nodeSide.pages.close();
      await stopCore(core);
      await stop(node);
      await tiktok.close();
    },
  };
}

// ---- the programs under test ------------------------------------------------------

const folderFiles = { '1k.bin': Buffer.alloc(1024, 'a'), '10m.bin': Buffer.alloc(10 * 1024 * 1024, 'b') };

// `console` false discards the core's standard output, as the desktop program starts it:
// a console read by the bench would cost the core a wake of the bench for every log line.
async function startCore(extraLines = 0, { env = {}, game, console = true, files: more = {} } = {}) {
  const files = { ...more };
  for (const [name, bytes] of Object.entries(folderFiles)) files[`data/tts-cache/${name}`] = bytes;
  const ports = await freeConsecutivePorts(extraLines + 1);
  if (extraLines) files['data/lines.json'] = JSON.stringify(ports.slice(1).map((port, index) => ({ id: index + 2, port })));
  const root = makeRoot({ files, binary: process.env.BENCH_CORE ?? path.join(build, 'core/FernwickCore') });
  if (game) fs.cpSync(game, path.join(root, 'games', path.basename(game)), { recursive: true });
  const started = performance.now();
  const child = start(path.join(root, 'FernwickCore'), [], {
    cwd: root, env: { ...process.env, PORT: String(ports[0]), NO_BROWSER: '1', ...env }, stdio: ['ignore', console ? 'pipe' : 'ignore', 'pipe'],
  });
  child.root = root;
  child.ports = ports;
  child.started = started;
  child.folder = path.join(root, 'data/tts-cache');
  return child;
}

async function stopCore(core) {
  await stop(core);
  fs.rmSync(core.root, { recursive: true, force: true });
}

async function startNode(script, args) {
  const child = start(process.execPath, [path.join(here, 'ref', script), ...args.map(String)], { cwd: path.join(here, '..') });
  child.started = performance.now();
  return child;
}

async function startNginx(folder) {
  const port = await freePort();
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-bench-nginx-'));
  fs.writeFileSync(path.join(prefix, 'nginx.conf'), `
worker_processes 1;
user root;
daemon off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path ${prefix}/body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:${port}; root ${folder}; }
}
`);
  const child = start(fs.existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : 'nginx', ['-p', prefix, '-c', path.join(prefix, 'nginx.conf'), '-e', path.join(prefix, 'error.log')]);
  // Its master ends the workers on SIGTERM; a SIGKILL would leave them running.
  child.stopSignal = 'SIGTERM';
  child.port = port;
  child.prefix = prefix;
  await waitPort(port);
  return child;
}

// Start-up to every line answering /rpc, then the memory the lines added.
async function untilLinesAnswer(child, ports) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'lines.list', params: {} });
  const answers = async (port) => {
    try {
      const connection = await Connection.open(port);
      const status = await connection.request(post(port, '/rpc', body));
      connection.close();
      return status === 200;
    } catch {
      return false; // not listening yet
    }
  };
  const ended = () => {
    if (child.exitCode === null && child.signalCode === null) return false;
    throw new Error(`${path.basename(child.spawnargs[1] ?? child.spawnargs[0])} ended before its lines answered: ${child.output.trim()}`);
  };
  await Promise.all(ports.map((port) => waitFor(async () => ended() || await answers(port), { timeout: 20000, interval: 2, what: `line on ${port}` })));
  return performance.now() - child.started;
}

// ---- the figures --------------------------------------------------------------------

const rows = [];
function add(figure, unit, core, reference, referenceName, target) {
  rows.push({ figure, unit, core, reference, referenceName, target });
}

async function startupFigures() {
  const results = [];
  for (const lines of [1, 16]) {
    const core = await startCore(lines - 1);
    const coreMs = await untilLinesAnswer(core, core.ports);
    const coreMemory = processMemory(core.pid);
    await stopCore(core);
    const ports = await freeConsecutivePorts(lines);
    const node = await startNode('lines.mjs', [ports[0], lines]);
    const nodeMs = await untilLinesAnswer(node, ports);
    const nodeMemory = processMemory(node.pid);
    await stop(node);
    results.push({ [`start${lines}`]: [coreMs, nodeMs], [`memory${lines}`]: [coreMemory, nodeMemory] });
  }
  return results;
}

// The start-up figures are taken by a fresh copy of this script: by the time they come
// round, this process holds the live figures' pages, clients and heap, and its event
// loop and its spawns would slow the program it times, whichever program that is.
async function startupInFreshProcess() {
  const probe = start(process.execPath, [import.meta.filename, '--startup-probe']);
  const code = await new Promise((resolve) => probe.once('exit', resolve));
  const answer = probe.output.trim().split('\n').at(-1);
  if (code !== 0) throw new Error(`the start-up probe failed: ${probe.output.trim()}`);
  return JSON.parse(answer);
}

async function startupProbe() {
  console.log(JSON.stringify(await startupFigures()));
}

async function main() {
  if (!fs.existsSync('/usr/sbin/nginx') && spawnSync('sh', ['-c', 'command -v nginx']).status !== 0)
    throw new Error('nginx is missing: scripts/bench installs it');
  if (!wrkProgram) throw new Error('wrk is missing (the client of the file and /rpc figures): scripts/bench installs it, or apt-get install wrk');
  const decoder = path.join(build, 'bench/decoder_bench');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-bench-'));
  const frameFile = path.join(scratch, 'frame.bin');
  const stateFile = path.join(scratch, 'state.json');
  spawnSync(decoder, ['write', frameFile]);

  const series = {};
  let broadcastBytes = 0;
  let warming = true; // the first pass warms every program up (Node's compiler above all) and is not counted
  const note = (key, core, reference) => { if (!warming) (series[key] ??= []).push([core, reference]); };

  const core = await startCore();
  await waitPort(core.ports[0]);
  const node = await startNode('server.mjs', [await freePort(), core.folder, path.join(scratch, 'core-state.json')]);
  await waitFor(() => node.output.includes('ready'), { timeout: 10000, what: 'node reference' });
  node.port = Number(node.spawnargs.at(-3));
  const nginx = await startNginx(core.folder);
  const rpcBody = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'lines.list', params: {} });
  const live = measuring('live') ? await startLive() : null;
  // The search for the highest rate has programs of its own, so that what it leaves
  // behind in one run (a grown heap, say) does not reach the live figure of the next.
  const rated = measuring('rate') ? await startLive() : null;
  const gifts = measuring('gifts')
    ? await startLive({ game: path.resolve(here, '../examples/games/dem-xu'), kind: 'gift', message: gift, warm: 60, probe: gift(60, -1) })
    : null;
  const boardGifts = measuring('board')
    ? await startLive({ game: path.resolve(here, '../examples/games/dem-xu'), kind: 'gift', message: giftOfNewViewer, warm: 60, probe: gift(60, -1), files: boardFiles('dem-xu', bigBoard) })
    : null;
  // The same gifts of new viewers, with the donors at their bound of 50,000 and with none.
  const donorGifts = measuring('board')
    ? await Promise.all([50000, 0].map((count) => startLive({ game: path.resolve(here, '../examples/games/dem-xu'), kind: 'gift', message: giftOfNewViewer, warm: 60, probe: gift(60, -1), files: donorFiles('dem-xu', count) })))
    : null;

  for (let run = 0; run <= runs; run++) {
    warming = run === 0;
    process.stderr.write(warming ? 'warm-up\n' : `run ${run}/${runs}\n`);
    for (const [name, file] of measuring('files') ? [['small', '/1k.bin'], ['large', '/10m.bin']] : []) {
      const coreLoad = await wrkLoad(core.ports[0], `/tts-cache${file}`, 1, core.pid);
      const nginxLoad = await wrkLoad(nginx.port, file, 1);
      const nodeLoad = await wrkLoad(node.port, file, 1);
      note(`${name}-nginx`, coreLoad.rate, nginxLoad.rate);
      note(`${name}-node`, coreLoad.rate, nodeLoad.rate);
    }
    for (const connections of measuring('rpc') ? [1, 16, 64] : []) {
      const coreLoad = await wrkLoad(core.ports[0], '/rpc', connections, core.pid, rpcBody);
      const nodeLoad = await wrkLoad(node.port, '/rpc', connections, node.pid, rpcBody);
      for (const key of ['rate', 'p50', 'p99', 'cpuPerRequest']) note(`rpc${connections}-${key}`, coreLoad[key], nodeLoad[key]);
    }
    for (const clients of measuring('broadcast') ? [20, 200] : []) {
      // The reference builds its state from the core's own state text, as the core
      // builds its snapshot, and saves its board the way the core does.
      const coreFan = await fanOut(core.ports[0], clients, core.pid, 'core.resetBoard', {});
      fs.writeFileSync(stateFile, coreFan.state);
      const nodeFan = await fanOut(node.port, clients, node.pid, 'core.resetBoard', { state: stateFile });
      broadcastBytes = coreFan.bytes;
      for (const key of ['p50', 'p99', 'cpuPerBroadcast']) note(`fan${clients}-${key}`, coreFan[key], nodeFan[key]);
    }
    if (live) {
      const corePipe = await pipeline(live.coreSide, live.core.pid);
      const nodePipe = await pipeline(live.nodeSide, live.node.pid);
      for (const key of ['p50', 'p99', 'cpuPerEvent', 'delivered']) note(`live-${key}`, corePipe[key], nodePipe[key]);
    }
    if (gifts) {
      const options = { rate: giftRate, ms: giftSpan, message: gift };
      const coreGifts = await pipeline(gifts.coreSide, gifts.core.pid, options);
      const nodeGifts = await pipeline(gifts.nodeSide, gifts.node.pid, options);
      for (const key of ['p99', 'cpuPerEvent', 'delivered']) note(`gift-${key}`, coreGifts[key], nodeGifts[key]);
    }
    if (boardGifts) {
      const options = { rate: giftRate, ms: giftSpan, message: giftOfNewViewer, wait: 20000 };
      const coreGifts = await pipeline(boardGifts.coreSide, boardGifts.core.pid, options);
      const nodeGifts = await pipeline(boardGifts.nodeSide, boardGifts.node.pid, options);
      for (const key of ['p99', 'cpuPerEvent', 'delivered']) note(`board-gift-${key}`, coreGifts[key], nodeGifts[key]);
      note('board-start', await boardStart(bigBoard), await boardStart(60));
      const folder = fs.mkdtempSync(path.join(scratch, 'board-'));
      const saves = [bigBoard, 60].map((viewers) => JSON.parse(spawnSync(path.join(build, 'bench/board_bench'), [String(viewers), folder], { encoding: 'utf8' }).stdout));
      note('board-save', saves[0].save, saves[1].save);
      note('board-top', saves[0].top * 1000, saves[1].top * 1000);
      note('board-donor', saves[0].donor * 1000, saves[1].donor * 1000);
    }
    if (donorGifts) {
      const options = { rate: giftRate, ms: giftSpan, message: giftOfNewViewer, wait: 20000 };
      const results = [];
      for (const live of donorGifts) results.push(await pipeline(live.coreSide, live.core.pid, options));
      for (const key of ['p50', 'p99', 'cpuPerEvent']) note(`donor-gift-${key}`, results[0][key], results[1][key]);
    }
    if (rated) note('rate', await highestRate(rated.coreSide, rated.core.pid), await highestRate(rated.nodeSide, rated.node.pid));
    if (measuring('decoder')) {
      const coreDecoder = Number(spawnSync(decoder, [String(span)], { encoding: 'utf8' }).stdout);
      const nodeDecoder = Number(spawnSync(process.execPath, [path.join(here, 'ref/decoder.mjs'), frameFile, String(span)],
        { encoding: 'utf8', cwd: path.join(here, '..') }).stdout);
      note('decoder', coreDecoder, nodeDecoder);
    }
    if (measuring('spawn')) {
      const starts = JSON.parse(spawnSync(path.join(build, 'bench/spawn_bench'), [String(spawnHeldMib), '50'], { encoding: 'utf8' }).stdout);
      note('spawn-tied', starts.tied, starts.posix);
      note('spawn-fork', starts.fork, starts.posix);
    }
    if (measuring('startup')) {
      const [one, sixteen] = await startupInFreshProcess();
      note('start1', ...one.start1);
      note('start16', ...sixteen.start16);
      note('rss', (sixteen.memory16[0].rss - one.memory1[0].rss) / 15, (sixteen.memory16[1].rss - one.memory1[1].rss) / 15);
      note('pss', (sixteen.memory16[0].pss - one.memory1[0].pss) / 15, (sixteen.memory16[1].pss - one.memory1[1].pss) / 15);
    }
  }
  await stopCore(core);
  await stop(node);
  await stop(nginx);
  await live?.stop();
  await rated?.stop();
  await gifts?.stop();
  await boardGifts?.stop();
  for (const live of donorGifts ?? []) await live.stop();
  fs.rmSync(nginx.prefix, { recursive: true, force: true });
  fs.rmSync(scratch, { recursive: true, force: true });
  const idle = measuring('desktop') ? await desktopIdle(Number(process.env.BENCH_IDLE_MS ?? 10000)) : null;
  const starts = measuring('desktop-start') ? await desktopStart(runs, Number(process.env.BENCH_SETTLE_MS ?? 5000)) : [];
  for (const { program, reference } of starts)
    for (const key of ['ms', 'rss', 'pss']) (series[`desktop-${key}`] ??= []).push([program[key], reference[key]]);
  const pictures = measuring('desktop-picture') ? await desktopPicture(runs) : null;

  const mb = 1024 * 1024 * 10 / 1e6; // one 10 MB answer in MB
  const figures = [
    ['1 KB file, 1 conn', 'req/s', 'small-nginx', 'nginx', '≥ 0.5× nginx'],
    ['1 KB file, 1 conn', 'req/s', 'small-node', 'node', '≥ 1× node'],
    ['10 MB file, 1 conn', 'MB/s', 'large-nginx', 'nginx', '≥ 0.8× nginx', mb],
    ['10 MB file, 1 conn', 'MB/s', 'large-node', 'node', '', mb],
    ...[1, 16, 64].flatMap((c) => [
      [`/rpc ${c} conn`, 'req/s', `rpc${c}-rate`, 'node', ''],
      [`/rpc ${c} conn p50`, 'ms', `rpc${c}-p50`, 'node', c === 1 ? '≤ 1× node' : ''],
      [`/rpc ${c} conn p99`, 'ms', `rpc${c}-p99`, 'node', ''],
      [`/rpc ${c} conn CPU/req`, 'µs', `rpc${c}-cpuPerRequest`, 'node', '≤ 1.5× node'],
    ]),
    ['start-up, 1 line', 'ms', 'start1', 'node', ''],
    ['start-up, 16 lines', 'ms', 'start16', 'node', '< 60 ms'],
    ['RSS per line', 'MB', 'rss', 'node', '≤ 2.5 MB'],
    ['PSS per line', 'MB', 'pss', 'node', ''],
    ['decoder', 'MB/s', 'decoder', 'protobufjs', '≥ 3× protobufjs'],
    [`start of a child, ${spawnHeldMib} MiB held`, 'µs', 'spawn-tied', 'posix_spawn', ''],
    [`start of a child by fork, ${spawnHeldMib} MiB held`, 'µs', 'spawn-fork', 'posix_spawn', ''],
    ...[20, 200].flatMap((c) => [
      [`broadcast ${broadcastBytes} B to ${c} p50`, 'ms', `fan${c}-p50`, 'node', ''],
      [`broadcast ${broadcastBytes} B to ${c} p99`, 'ms', `fan${c}-p99`, 'node', '≤ 1× node'],
      [`broadcast to ${c} CPU`, 'µs', `fan${c}-cpuPerBroadcast`, 'node', ''],
    ]),
    [`live pipeline ${liveRate}/s to ${livePages} p50`, 'ms', 'live-p50', 'node', ''],
    [`live pipeline ${liveRate}/s to ${livePages} p99`, 'ms', 'live-p99', 'node', '< 5 ms, ≤ 1/3× node'],
    ['live pipeline CPU/event', 'µs', 'live-cpuPerEvent', 'node', ''],
    ['live pipeline delivered in 10 s', '%', 'live-delivered', 'node', ''],
    [`live pipeline to ${livePages}, highest rate kept up with`, '/s', 'rate', 'node', '≥ 20000/s'],
    [`example game ${giftRate} gifts/s to ${livePages} p99`, 'ms', 'gift-p99', 'node', ''],
    ['example game CPU/gift', 'µs', 'gift-cpuPerEvent', 'node', '≤ 0.5× node'],
    ['example game gifts delivered in 10 s', '%', 'gift-delivered', 'node', ''],
    [`core.start, board of ${bigBoard}`, 'ms', 'board-start', 'board of 60', ''],
    [`one save, board of ${bigBoard}`, 'ms', 'board-save', 'board of 60', ''],
    [`snapshot top 20, board of ${bigBoard}`, 'µs', 'board-top', 'board of 60', ''],
    ['donor count of one gift, 50,000 donors', 'µs', 'board-donor', '60 donors', ''],
    [`example game ${giftRate} gifts/s to ${livePages} p99, board of ${bigBoard}`, 'ms', 'board-gift-p99', 'node', ''],
    [`example game CPU/gift, board of ${bigBoard}`, 'µs', 'board-gift-cpuPerEvent', 'node', ''],
    [`example game gifts delivered in 20 s, board of ${bigBoard}`, '%', 'board-gift-delivered', 'node', ''],
    [`example game CPU/gift at ${giftRate}/s from new viewers, 50,000 donors`, 'µs', 'donor-gift-cpuPerEvent', 'no donors', ''],
    [`example game ${giftRate} gifts/s from new viewers p50, 50,000 donors`, 'ms', 'donor-gift-p50', 'no donors', ''],
    [`example game ${giftRate} gifts/s from new viewers p99, 50,000 donors`, 'ms', 'donor-gift-p99', 'no donors', ''],
    ['desktop start to ready', 'ms', 'desktop-ms', 'MiniBrowser', '≤ 1.1× MiniBrowser'],
    ['desktop tree RSS', 'MB', 'desktop-rss', 'MiniBrowser', '≤ 1.1× MiniBrowser'],
    ['desktop tree PSS', 'MB', 'desktop-pss', 'MiniBrowser', ''],
  ];
  printTable(figures.filter(([, , key]) => series[key]).map(([figure, unit, key, referenceName, target, scale = 1]) => {
    const pairs = series[key];
    return {
      figure, unit, referenceName, target,
      core: stats(pairs.map(([value]) => value * scale)),
      reference: stats(pairs.map(([, value]) => value * scale)),
      ratio: stats(pairs.map(([a, b]) => a / b)),
    };
  }));
  if (idle) {
    console.log('\nDesktop at rest, % of one core over a quiet span (Xvfb, software GL): WebKit web processes / the rest of the program');
    for (const name of desktopPages) console.log(`  main window on ${name.padEnd(7)} ${idle.pages[name].web.toFixed(1)} / ${idle.pages[name].rest.toFixed(1)}`);
    if (idle.reference) console.log(`  minimal WebKitGTK browser, the same page from its files: ${idle.reference.web.toFixed(1)} / ${idle.reference.rest.toFixed(1)}   target ≤ 2`);
  }
  if (starts.length) printStart(starts);
  if (pictures) {
    const range = (values) => { const { median, min, max } = stats(values); return `${median.toFixed(0)} (${min.toFixed(0)}–${max.toFixed(0)}) ms`; };
    console.log(`\nA still game's first picture, from the request to its first JPEG, median (min–max): preview stream ${range(pictures.preview)}, ` +
      `remote viewing stream ${range(pictures.remote)}`);
  }
  console.log(`\n${runs} runs of ${span} ms per loop on ${os.cpus().length} cores, load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}.`);
  console.log('The file and /rpc figures are measured with wrk. Broadcasts are started by core.resetBoard, whose work the ' +
    "reference does too (board cleared, state built from the core's own state and serialised, the save scheduled); " +
    'the live pipeline runs a comment from a fake push server through the relay game' +
    ` to each page's live.event${live ? ` (the texts a page gets per comment: ${live.sizes.join(', ')} B)` : ''}; ` +
    "the cores of the live, gift and rate figures run with their standard output discarded, as the desktop program starts the core.");
  if (gifts) {
    console.log(`The example game's figures run gifts (each a streak of its own, one a frame, from 50 viewers) through Đếm xu at ${giftRate}/s ` +
      `for ${giftSpan} ms to each page's live.event (the texts a page gets per gift once 60 gifts have filled the board: ${gifts.sizes.join(', ')} B); ` +
      "the reference decodes each gift, counts its streak and hands it to a worker that keeps the board, the totals and the latest events " +
      "and makes the texts, padded to the core's sizes.");
  }
  if (boardGifts) {
    console.log(`The board figures: the same gifts, each from a viewer not seen before, through Đếm xu whose saved board held ${bigBoard} viewers ` +
      `at its start (the board and the donors grow with every gift; the core saves the board while they come); core.start of that game ` +
      'on a fresh core, from the call to its answer; one save and the top 20 as the line thread makes them (bench/board_bench), ' +
      'against a board of 60 viewers.');
  }
  if (donorGifts) {
    console.log(`The donor figures: the same gifts of new viewers through Đếm xu with an empty board, whose saved donors held 50,000 viewers ` +
      '(their bound: each new viewer drops the oldest) against none.');
  }
  if (series['spawn-tied']) {
    console.log(`Child starts: /bin/true started and reaped 50 times (the median) while the process holds ${spawnHeldMib} MiB of written memory ` +
      "(bench/spawn_bench): the core's own start, tied to the core's life, against glibc's posix_spawn; the fork figure is a plain " +
      'fork and exec, as the core started its children before, whose cost grows with the memory the core holds.');
  }
  if (series.start1) {
    console.log('Start-up: from the spawn to every line answering /rpc, timed by a fresh copy of this script, ' +
      'so that what the other figures left in this one (pages, clients, heap) slows neither program.');
  }
  if (series.rate) {
    console.log('The highest rate kept up with is found on the relay pipeline by doubling from 2,000/s (halving below it) up to ' +
      `${keepUpHighest}/s, then halving the gap three times; a rate is kept up with when every page gets every comment within 1 s ` +
      'of the last send, the p99 stays under 50 ms and no page is dropped (a page that a program drops for falling too far behind ' +
      'connects again, so that later rates still have every page). A push frame carries rate/2,000 comments (rounded up), the same frames for both. ' +
      `Pages dropped during the search: the core ${rated.coreSide.pages.lost}, node ${rated.nodeSide.pages.lost}.`);
  }
  if (starts.length) {
    console.log("Desktop start: from the spawn to the later of the page's load event end and its first contentful paint, both read " +
      "from the page's own timeline (the program's through its test control socket; the browser's, a copy of the files the program " +
      'serves its page from, posts it to a local server from one script added before the page\'s own, which also stands in for ' +
      "the shell, every call failing as without a core, so that the page's scripts run through their start; the browser may read " +
      "files from the page's file address, so that its module scripts load). The browser's window has its own size, 1024×768, the " +
      "program's 1320×880. Memory: the sum over the process tree, the core left out, 5 s after ready.");
  }
}

// The median start of each side: when its page reached each mark and each process
// appeared (ms from the spawn), and each process's memory once settled.
function printStart(starts) {
  console.log('\nDesktop start, the median run: page marks and processes (first seen, RSS / PSS once settled)');
  for (const side of ['program', 'reference']) {
    const runs = starts.map((run) => run[side]).sort((a, b) => a.ms - b.ms);
    const median = runs[Math.floor(runs.length / 2)];
    console.log(`  ${side === 'program' ? 'Fernwick' : 'minimal WebKitGTK browser'}: navigation ${median.navigation.toFixed(0)} ms, ` +
      `load end ${median.load.toFixed(0)} ms, first paint ${median.paint.toFixed(0)} ms`);
    for (const { pid, comm, at } of median.started) {
      const held = median.processes.find((entry) => entry.pid === pid);
      console.log(`    ${comm.padEnd(16)} ${at.toFixed(0).padStart(6)} ms  ${held ? `${held.rss.toFixed(0)} / ${held.pss.toFixed(0)} MB` : comm === 'FernwickCore' ? '(not counted)' : '(ended)'}`);
    }
  }
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted.at(-1) };
}

function printTable(table) {
  const number = (value) => (Number.isNaN(value) ? '–' : value === Infinity ? '∞' : value >= 100 ? value.toFixed(0) : value >= 10 ? value.toFixed(1) : value.toFixed(2));
  const range = ({ median, min, max }) => `${number(median)} (${number(min)}–${number(max)})`;
  const lines = [['figure', 'unit', 'core median (min–max)', 'reference', 'reference median (min–max)', 'core/ref', 'target']];
  for (const row of table)
    lines.push([row.figure, row.unit, range(row.core), row.referenceName, range(row.reference), `${number(row.ratio.median)}×`, row.target]);
  const widths = lines[0].map((_, column) => Math.max(...lines.map((line) => [...line[column]].length)));
  for (const [index, line] of lines.entries()) {
    console.log(line.map((cell, column) => cell + ' '.repeat(widths[column] - [...cell].length)).join('  '));
    if (index === 0) console.log(widths.map((width) => '-'.repeat(width)).join('  '));
  }
}

(process.argv[2] === '--startup-probe' ? startupProbe() : main()).then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
