// Runs the real FernwickCore in a throw-away installation root and gives the
// tests small helpers to talk to it. Every end-to-end suite builds on this.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const coreBinary = process.env.FW_CORE_BINARY
  ?? path.resolve(import.meta.dirname, '../../build/core/FernwickCore');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Ports nobody listens on right now, below the ephemeral range: every client socket of
// every suite takes its port from that range, and one of them could take a port picked
// there before its server listens on it (a core then finds its own port held).
const ephemeralLow = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
export async function freePort() {
  return (await freeConsecutivePorts(1))[0];
}

export async function freePorts(count) {
  const ports = new Set();
  while (ports.size < count) ports.add(await freePort());
  return [...ports];
}

// Suites run side by side, and two of them could pick the same free port before either
// core listens on it: the later core then frees line 1's port by ending the earlier one,
// as it ends an old core, and the earlier suite goes on talking to a stranger. So a port
// handed out stays reserved, by a file naming the suite's process, until that process ends.
const reservations = path.join(os.tmpdir(), 'fw-e2e-ports');
fs.mkdirSync(reservations, { recursive: true });
const reservedHere = new Set();
process.on('exit', () => {
  for (const file of reservedHere) try { fs.unlinkSync(file); } catch { /* gone */ }
});

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

function reserve(port) {
  const file = path.join(reservations, String(port));
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
      reservedHere.add(file);
      return file;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      let owner = 0;
      try { owner = Number(fs.readFileSync(file, 'utf8')); } catch { /* released meanwhile */ }
      // A file still being written names nobody yet: taken.
      if (!owner || processAlive(owner)) return null;
      try { fs.unlinkSync(file); } catch { /* taken over meanwhile */ }
    }
  }
  return null;
}

function release(file) {
  reservedHere.delete(file);
  try { fs.unlinkSync(file); } catch { /* gone */ }
}

// `count` such ports in a row (for line 1's port and the next ones).
export async function freeConsecutivePorts(count) {
  for (;;) {
    const first = 10000 + Math.floor(Math.random() * (ephemeralLow - 10000 - count + 1));
    const taken = [];
    let all = true;
    for (let port = first; port < first + count && all; port++) {
      const file = reserve(port);
      if (file) taken.push(file);
      all = file !== null && await portIsFree(port);
    }
    if (all) return Array.from({ length: count }, (_, i) => first + i);
    taken.forEach(release);
  }
}

export async function portIsFree(port) {
  const server = net.createServer();
  return new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)));
  });
}

// One HTTP request exactly as given: the path is not normalised (fetch would turn
// /a/../b into /b) and any header may be set, Host included. A fresh connection each time.
// Gives { status, headers, body (Buffer), text }.
// `setHost: false` sends no Host header at all.
export function httpRequest(port, { method = 'GET', path: target = '/', headers = {}, body, setHost } = {}) {
  return new Promise((resolve, reject) => {
    const hasHost = Object.keys(headers).some((name) => name.toLowerCase() === 'host');
    const request = http.request({
      host: '127.0.0.1', port, method, path: target, agent: false, setHost: setHost ?? !hasHost,
      headers: { connection: 'close', ...headers },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const buffer = Buffer.concat(chunks);
        resolve({ status: response.statusCode, headers: response.headers, body: buffer, text: buffer.toString('utf8') });
      });
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end(body);
  });
}

export async function portAnswers(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Removes a folder that a program may still write into: one file written during the
// removal leaves rmSync retrying only the folder that is no longer empty, so the removal
// starts over instead, reading the folder again.
export async function removeFolder(folder) {
  for (let attempt = 1; !removedOnce(folder, attempt); attempt++) await sleep(100);
}

// The same for a clean-up that cannot wait on a promise; it blocks for the pauses.
export function removeFolderSync(folder) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let attempt = 1; !removedOnce(folder, attempt); attempt++) Atomics.wait(pause, 0, 0, 100);
}

// One removal; false when a file written meanwhile left a folder not empty, while tries are left.
function removedOnce(folder, attempt) {
  try {
    fs.rmSync(folder, { recursive: true, force: true, maxRetries: 3, retryDelay: 50 });
    return true;
  } catch (error) {
    if (error.code !== 'ENOTEMPTY' || attempt === 40) throw error;
    return false;
  }
}

export async function waitFor(check, { timeout = 10000, interval = 25, what = 'condition' } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// The core finds its root through its own path, so a hard link serves as well as a
// copy of the binary and costs nothing; a copy only where the two cannot share a file system.
function placeBinary(binary, target) {
  try {
    fs.linkSync(binary, target);
  } catch (error) {
    if (error.code !== 'EXDEV' && error.code !== 'EPERM') throw error;
    fs.copyFileSync(binary, target);
    fs.chmodSync(target, 0o755);
  }
}

// Makes an installation root: the core binary, games/, data/ and any extra files.
// `files` maps a path below the root to its content (string or Buffer).
export function makeRoot({ files = {}, binary = coreBinary } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-e2e-'));
  placeBinary(binary, path.join(root, 'FernwickCore'));
  fs.mkdirSync(path.join(root, 'games'));
  for (const [relative, content] of Object.entries(files)) {
    const target = path.join(root, relative);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, content);
  }
  return root;
}

class Core {
  constructor(root, port, child) {
    this.root = root;
    this.port = port;
    this.child = child;
    this.dataDir = path.join(root, 'data');
    this.out = '';
    this.err = '';
    this.exit = null;
    child.stdout.on('data', (chunk) => { this.out += chunk; });
    child.stderr.on('data', (chunk) => { this.err += chunk; });
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => { this.exit = { code, signal, at: Date.now() }; resolve(this.exit); });
    });
  }

  get stdout() { return this.out; }
  get stderr() { return this.err; }
  get log() {
    try { return fs.readFileSync(path.join(this.dataDir, 'fernwick.log'), 'utf8'); } catch { return ''; }
  }
  file(relative) { return path.join(this.root, relative); }
  readData(relative) { return fs.readFileSync(path.join(this.dataDir, relative), 'utf8'); }

  url(pathname, port = this.port) { return `http://127.0.0.1:${port}${pathname}`; }
  fetch(pathname, options = {}) { return fetch(this.url(pathname, options.port), options); }

  socket(options = {}) { return openSocket(options.port ?? this.port, options); }

  async rpc(method, params = {}, { port = this.port, id = 1 } = {}) {
    const response = await fetch(this.url('/rpc', port), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id, method, params }),
    });
    return { status: response.status, body: await response.json() };
  }

  async waitForOutput(pattern, { timeout = 10000, stream = 'all' } = {}) {
    const text = () => (stream === 'stdout' ? this.out : stream === 'stderr' ? this.err : this.out + this.err);
    return waitFor(() => pattern.test(text()), { timeout, what: `output ${pattern}` });
  }

  // Ctrl+C, then waits for the exit. Gives { code, signal, ms }.
  async stop({ signal = 'SIGINT', timeout = 15000 } = {}) {
    const started = Date.now();
    if (!this.exit) this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeout);
    const exit = await this.exited;
    clearTimeout(timer);
    return { ...exit, ms: exit.at - started };
  }

  // Removes the root only once the core has exited: a killed core on a loaded machine can
  // still write into its data folder for longer than any fixed retry would cover. A program
  // the core started (its audio device query, with the root as its config home) may outlive
  // a killed core and write a file there during the removal.
  async cleanup() {
    if (!this.exit) this.child.kill('SIGKILL');
    await this.exited;
    if (process.env.FW_KEEP_ROOT) return;
    await removeFolder(this.root);
  }

  // Text for assertion messages: what the core printed.
  describe() { return `--- stdout\n${this.out}\n--- stderr\n${this.err}\n--- log\n${this.log}`; }
}

// A WebSocket client whose messages wait in a queue: `next()` takes the next one
// (JSON-parsed when it is JSON), `nothing()` checks that none comes for a while.
export class SocketQueue {
  constructor(socket) {
    this.socket = socket;
    this.items = [];
    this.waiters = [];
    this.closeCode = null;
    this.closed = new Promise((resolve) => {
      socket.on('close', (code) => {
        this.closeCode = code;
        for (const waiter of this.waiters.splice(0)) waiter.fail(new Error(`socket closed (${code})`));
        resolve(code);
      });
    });
    socket.on('error', () => {});
    socket.on('message', (data) => {
      const text = data.toString('utf8');
      let value = text;
      try { value = JSON.parse(text); } catch { /* kept as text */ }
      const waiter = this.waiters.shift();
      if (waiter) waiter.take(value);
      else this.items.push(value);
    });
  }

  next(timeout = 5000) {
    if (this.items.length) return Promise.resolve(this.items.shift());
    if (this.closeCode !== null) return Promise.reject(new Error(`socket closed (${this.closeCode})`));
    return new Promise((resolve, reject) => {
      const waiter = {
        take: (value) => { clearTimeout(timer); resolve(value); },
        fail: (error) => { clearTimeout(timer); reject(error); },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no message within ${timeout} ms`));
      }, timeout);
      this.waiters.push(waiter);
    });
  }

  // True when no message arrives within `ms` (a message that does arrive stays queued).
  async nothing(ms = 300) {
    await sleep(ms);
    return this.items.length === 0;
  }

  get open() { return this.socket.readyState === 1; }
  send(value) { this.socket.send(typeof value === 'string' || Buffer.isBuffer(value) ? value : JSON.stringify(value)); }
  close() { this.socket.close(); return this.closed; }
}

// Opens a WebSocket to a port of the core; rejects when the upgrade is refused.
export async function openSocket(port, { path: target = '/ws', headers = {}, ...options } = {}) {
  const { default: WebSocket } = await import('ws');
  const socket = new WebSocket(`ws://127.0.0.1:${port}${target}`, { headers, ...options });
  const queue = new SocketQueue(socket);
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('unexpected-response', (_, response) => reject(new Error(`upgrade refused: ${response.statusCode}`)));
    socket.once('error', reject);
  });
  return queue;
}

// Starts the core. Options: root (from makeRoot), files (for a new root), env,
// port (line 1), waitForPorts (ports that must answer before we return; default line 1's),
// noBrowser (default true: NO_BROWSER=1), launcher (a command that execs the core).
// The TCP sockets the core holds, listeners among them, from the kernel's tables: each
// with its remote address (hex, as the kernel writes it) and its state (0A: listening).
export function coreSockets(core) {
  const folder = `/proc/${core.child.pid}/fd`;
  const inodes = new Set();
  for (const name of fs.readdirSync(folder)) {
    try {
      const link = fs.readlinkSync(`${folder}/${name}`);
      if (link.startsWith('socket:[')) inodes.add(link.slice(8, -1));
    } catch { /* closed meanwhile */ }
  }
  const sockets = [];
  for (const table of ['tcp', 'tcp6'])
    for (const row of fs.readFileSync(`/proc/${core.child.pid}/net/${table}`, 'utf8').split('\n').slice(1)) {
      const fields = row.trim().split(/\s+/);
      // The third field is the remote address, the fourth the state, the tenth the inode.
      if (fields.length > 9 && inodes.has(fields[9])) sockets.push({ remote: fields[2], state: fields[3] });
    }
  return sockets;
}

export async function startCore(options = {}) {
  const root = options.root ?? makeRoot({ files: options.files });
  const port = options.port ?? await freePort();
  const env = { ...process.env, PORT: String(port), ...options.env };
  if (options.noBrowser ?? true) env.NO_BROWSER = env.NO_BROWSER ?? '1';
  else delete env.NO_BROWSER;
  // Starting a game opens a preview browser by default; a test gets a stand-in that
  // hands over at once, unless it brings its own browser (by name or on PATH).
  const ownBrowser = options.env && ('FW_PREVIEW_BROWSER' in options.env || 'PATH' in options.env);
  if (!ownBrowser) env.FW_PREVIEW_BROWSER = '/bin/true';
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
  // `launcher` runs the core through a program that execs it (prlimit, say), which keeps its own path.
  const [program, ...launchArgs] = [...(options.launcher ?? []), path.join(root, 'FernwickCore')];
  const child = spawn(program, launchArgs, { cwd: options.cwd ?? root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const core = new Core(root, port, child);
  const ports = options.waitForPorts ?? [port];
  try {
    for (const wanted of ports) {
      // A small machine running many suites at once can take seconds to start a program.
      await waitFor(async () => core.exit || await portAnswers(wanted), { timeout: options.timeout ?? 30000, what: `port ${wanted}` });
      // Handed back, a core that ended at start would fail the test at its first call,
      // with nothing to say why.
      if (core.exit) throw new Error(`the core ended before port ${wanted} answered: ${JSON.stringify(core.exit)}`);
    }
  } catch (error) {
    await core.cleanup();
    throw new Error(`${error.message}\n${core.describe()}`);
  }
  return core;
}

// For node:test: starts a core and registers its clean-up with the test context.
export async function useCore(t, options) {
  const core = await startCore(options);
  t.after(() => core.cleanup());
  return core;
}

// A call's result, failing the test with the whole answer when it is an error.
export async function rpcOk(core, method, params, options) {
  const { body } = await core.rpc(method, params, options);
  if (!('result' in body)) throw new Error(`${method}: ${JSON.stringify(body)}`);
  return body.result;
}

// A call's error text, failing the test with the whole answer when it succeeds.
export async function rpcFails(core, method, params) {
  const { body } = await core.rpc(method, params);
  if (!('error' in body)) throw new Error(`${method}: ${JSON.stringify(body)}`);
  return body.error.message;
}
