// Runs the real Fernwick under a private Xvfb and drives its main page through
// the test control socket of the test build. Desktop suites build on this.
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import zlib from 'node:zlib';
import { once } from 'node:events';
import { coreBinary, freePort, removeFolderSync, sleep, waitFor } from './harness.mjs';

export const appBinary = process.env.FW_APP_BINARY
  ?? path.resolve(import.meta.dirname, '../../build/app/Fernwick');

function privateDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o700);
  return dir;
}

// Starts a game as a new user does, once the program sees its core: the game's card on the
// Live page, then the start button.
export async function startFromLivePage(app, game) {
  const status = () => app.eval("return await window.__FW_SHELL__.invoke('ipc', { ch: 'core:status', args: [] })");
  await waitFor(async () => (await status()).up, { timeout: 60000, what: 'the core' });
  await waitFor(() => app.eval(`const card = document.querySelector('#games .game[data-id=${JSON.stringify(game)}]');
    if (!card || document.getElementById('btnStart').disabled) return false;
    card.click();
    return true`), { timeout: 60000, what: 'the game card' });
  await app.eval(`document.getElementById('btnStart').click(); return true`);
}

// A window manager on a test display, as a streamer's desktop has one: openbox with the
// given configuration text, or its own defaults without one. Resolves once it manages
// the display; `env` reaches the display, `rootProperty` reads the root window's.
export async function startWindowManager(display, { config } = {}) {
  const env = { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile };
  const folder = privateDir('fw-openbox-');
  const args = [];
  if (config) {
    fs.writeFileSync(path.join(folder, 'openbox.xml'), config);
    args.push('--config-file', path.join(folder, 'openbox.xml'));
  }
  const child = spawn('openbox', args, { env, stdio: 'ignore' });
  const rootProperty = (name) => {
    try { return execFileSync('xprop', ['-root', name], { env }).toString(); } catch { return ''; }
  };
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
    fs.rmSync(folder, { recursive: true, force: true });
  };
  try {
    await waitFor(() => rootProperty('_NET_SUPPORTING_WM_CHECK').includes('window id'), { what: 'the window manager' });
  } catch (error) {
    await stop();
    throw error;
  }
  return { env, rootProperty, stop };
}

// A display of our own with a random cookie; only holders of the cookie file get in.
export async function startXvfb({ screen = '1920x1080x24' } = {}) {
  const dir = privateDir('fw-x-');
  const authFile = path.join(dir, 'Xauthority');
  const cookie = crypto.randomBytes(16).toString('hex');
  for (let attempt = 0; attempt < 20; attempt++) {
    const number = 200 + crypto.randomInt(0, 700);
    if (fs.existsSync(`/tmp/.X${number}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${number}`)) continue;
    fs.writeFileSync(authFile, '');
    execFileSync('xauth', ['-f', authFile, 'add', `:${number}`, 'MIT-MAGIC-COOKIE-1', cookie]);
    const child = spawn('Xvfb', [`:${number}`, '-auth', authFile, '-nolisten', 'tcp', '-screen', '0', screen, '-noreset'],
      { stdio: 'ignore' });
    let exited = false;
    child.once('exit', () => { exited = true; });
    // Another suite may pick the same number at the same moment: the display is ours only
    // when its lock names our server, or we would hand out a display whose cookie is not ours.
    const ours = () => {
      try {
        return Number(fs.readFileSync(`/tmp/.X${number}-lock`, 'latin1').trim()) === child.pid;
      } catch {
        return false;
      }
    };
    const ready = await waitFor(() => exited || (ours() && fs.existsSync(`/tmp/.X11-unix/X${number}`)), { timeout: 10000, what: 'Xvfb' })
      .then(() => !exited && ours(), () => false);
    if (!ready) { child.kill('SIGKILL'); continue; }
    return {
      display: `:${number}`,
      authFile,
      stop() {
        child.kill('SIGTERM');
        fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      },
    };
  }
  throw new Error('no display for Xvfb');
}

// One line of JSON per request, answered in order.
class Control {
  constructor(socket) {
    this.socket = socket;
    this.buffer = '';
    this.waiters = [];
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      this.buffer += chunk;
      let end;
      while ((end = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, end);
        this.buffer = this.buffer.slice(end + 1);
        this.waiters.shift()?.resolve(JSON.parse(line));
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      this.closed = true;
      for (const waiter of this.waiters.splice(0)) waiter.reject(new Error('control socket closed'));
    });
  }

  // Answers come in order, so one that never comes ends the connection; the next
  // request opens another.
  request(message, { timeout = 90000 } = {}) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`no answer to ${message.op} within ${timeout} ms`));
        this.close();
      }, timeout);
      const settle = (done) => (value) => { clearTimeout(timer); done(value); };
      this.waiters.push({ resolve: settle(resolve), reject: settle(reject) });
      this.socket.write(`${JSON.stringify(message)}\n`);
    });
  }

  close() { this.socket.destroy(); }
}

export class Desktop {
  constructor({ root, runtimeDir, env, child }) {
    this.root = root;
    this.dataDir = path.join(root, 'data');
    this.runtimeDir = runtimeDir;
    this.env = env;
    this.child = child;
    this.startedAt = Date.now();
    this.output = '';
    this.exit = null;
    child.stdout.on('data', (chunk) => { this.output += chunk; });
    child.stderr.on('data', (chunk) => { this.output += chunk; });
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => { this.exit = { code, signal }; resolve(this.exit); }));
  }

  get socketPath() { return path.join(this.runtimeDir, 'vn.fernwick.desk', 'test-control.sock'); }

  async control() {
    if (this.controlClient && !this.controlClient.closed) return this.controlClient;
    const socket = await waitFor(() => new Promise((resolve) => {
      if (this.exit) throw new Error(`Fernwick ended: ${JSON.stringify(this.exit)}\n${this.output}`);
      const attempt = net.connect(this.socketPath);
      attempt.once('connect', () => resolve(attempt));
      attempt.once('error', () => resolve(null));
    }), { timeout: 60000, what: 'the test control socket' });
    this.controlClient = new Control(socket);
    return this.controlClient;
  }

  // Runs `script` as an async function body in the main page; gives its value or throws its error.
  async eval(script, options) {
    const reply = await (await this.control()).request({ op: 'eval', script }, options);
    if (!reply.ok) throw new Error(reply.error);
    return JSON.parse(reply.value);
  }

  // The page's bridge, once it answers. A start on a loaded machine takes long, so
  // the limit is generous; what is waited for is the page's own load.
  async ready(timeout = 180000) {
    const until = Date.now() + timeout;
    // An evaluation sent while the page still loads can be lost with the document it
    // went to, so none is sent before the main window reports its page loaded.
    // A program that is just starting may close a first connection; one that ended fails at once.
    await waitFor(async () => {
      const main = await this.window().catch((error) => { if (this.exit) throw error; return null; });
      return main && main.exists && main.uri !== '' && !main.loading;
    }, { timeout, interval: 100, what: 'the main page to load' });
    return waitFor(() => this.eval('return typeof fw === "object" && (await fw.info()) && true', { timeout: 30000 }).catch(() => false),
      { timeout: Math.max(until - Date.now(), 1000), interval: 100, what: 'the front-end bridge' });
  }

  // The main window, or the window of another label.
  async window(label) { return (await (await this.control()).request({ op: 'window', ...(label ? { label } : {}) })).value; }
  async windowLabels() { return (await (await this.control()).request({ op: 'windows' })).value; }
  // Where a line's game window lives ({label, display, xauthority, pid}), or null.
  // The preview server's port, the overlay's report token and the thumbnail list.
  async preview() { return (await (await this.control()).request({ op: 'preview' })).value; }
  async gameWindow(line = 1) { return (await (await this.control()).request({ op: 'game-window', line })).value ?? null; }
  // The value of an expression in a line's game page; throws its error.
  async gameEval(script, line = 1) {
    const reply = await (await this.control()).request({ op: 'game-eval', line, script });
    if (!reply.ok) throw new Error(reply.error);
    return reply.value;
  }
  async setSetting(key, value) { return (await (await this.control()).request({ op: 'settings', key, value })).value; }
  async resize(width, height) { return (await this.control()).request({ op: 'resize', width, height }); }
  async emit(event, payload) { return (await this.control()).request({ op: 'emit', event, payload }); }
  // The main window's close button, as the user presses it.
  async requestClose() { return (await this.control()).request({ op: 'close' }); }
  async dialogs() { return (await (await this.control()).request({ op: 'dialogs' })).value; }
  // The only open dialog of a kind, once it is there.
  async waitDialog(kind = 'message', timeout = 30000) {
    return waitFor(async () => {
      const open = (await this.dialogs()).filter((d) => d.kind === kind);
      return open.length === 1 ? open[0] : null;
    }, { timeout, what: `the ${kind} dialog` });
  }
  // Presses a message dialog's button by its label (null closes the dialog).
  async press(button, text) { return (await (await this.control()).request({ op: 'answer', kind: 'message', button, text })).ok; }
  // Answers the save dialog with a path (null cancels it).
  async saveAs(path) { return (await (await this.control()).request({ op: 'answer', kind: 'save', path })).ok; }
  async clipboard() { return (await (await this.control()).request({ op: 'clipboard' })).value; }
  // Starts a helper program the way the program starts its speech servers.
  async spawnHelper(argv, output) {
    const reply = await (await this.control()).request({ op: 'spawn', argv, output });
    if (!reply.ok) throw new Error(reply.error);
    return reply.value;
  }
  // Starts a channel call in the page and gives a handle to its outcome, so the
  // test can answer the dialog the call waits for meanwhile.
  async startCall(ch, args = []) {
    const id = await this.eval(`window.__calls = window.__calls || [];
      const slot = { done: false };
      window.__calls.push(slot);
      window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })}).then(
        (value) => { slot.done = true; slot.outcome = { value }; },
        (error) => { slot.done = true; slot.outcome = { error }; });
      return window.__calls.length - 1`);
    return {
      outcome: (timeout = 30000) => waitFor(
        () => this.eval(`const slot = window.__calls[${id}]; return slot.done ? slot.outcome : null`),
        { timeout, what: `the answer of ${ch}` }),
    };
  }
  // Every event sent to the page so far, also those sent before it listened.
  async events() { return (await (await this.control()).request({ op: 'events' })).value; }
  // The open message dialog ({open:false} without one); with `confirm`, answers it
  // with "Đồng ý" or "Huỷ".
  async dialog(confirm) {
    const open = (await this.dialogs()).find((d) => d.kind === 'message');
    if (!open) return { open: false };
    if (confirm !== undefined) await this.press(confirm ? 'Đồng ý' : 'Huỷ');
    return { open: true, title: open.title, text: open.text, warning: open.type === 'warning' };
  }

  file(relative) { return path.join(this.root, relative); }
  log() { try { return fs.readFileSync(path.join(this.dataDir, 'fernwick.log'), 'utf8'); } catch { return ''; } }

  async stop(signal = 'SIGTERM') {
    this.controlClient?.close();
    if (!this.exit) this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    const exit = await this.exited;
    clearTimeout(timer);
    // The core outlives the program by design; a test's core ends with its test.
    for (const pid of installationCores(this.root)) { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } }
    await this.helpersGone();
    return exit;
  }

  // WebKit's helper processes outlive the program by seconds while their compositor
  // winds down; they serve nobody once the program has ended, so they are ended too.
  // They carry its environment, so the run's tag finds them.
  async helpersGone() {
    const tagged = () => fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
      try { return fs.readFileSync(`/proc/${pid}/environ`, 'latin1').includes(`FW_TEST_RUN=${this.env.FW_TEST_RUN}\0`); } catch { return false; }
    });
    for (const pid of tagged()) { try { process.kill(Number(pid), 'SIGKILL'); } catch { /* already gone */ } }
    await waitFor(() => tagged().length === 0, { timeout: 15000, what: 'the web helpers' }).catch(() => {});
  }

  describe() { return `--- output\n${this.output}\n--- log\n${this.log()}`; }
}

// The example game "Đếm xu" as a new user has it, as files of an installation root.
const exampleGame = path.resolve(import.meta.dirname, '../../examples/games/dem-xu');
export function exampleGameFiles() {
  const files = {};
  for (const name of fs.readdirSync(exampleGame, { recursive: true })) {
    const file = path.join(exampleGame, name);
    if (fs.statSync(file).isFile()) files[`games/dem-xu/${name}`] = fs.readFileSync(file);
  }
  return files;
}

// Makes a throw-away installation root and per-user folders, with a fake
// xdg-open that records what the program hands to the system browser and a
// default folder handler that records the folders it opens.
// With `core`, the root holds the built FernwickCore too.
export function makeDesktopRoot({ files = {}, core = false } = {}) {
  const base = privateDir('fw-desk-');
  const root = path.join(base, 'root');
  fs.mkdirSync(path.join(root, 'games'), { recursive: true });
  fs.mkdirSync(path.join(root, 'data'));
  if (core) fs.copyFileSync(coreBinary, path.join(root, 'FernwickCore'));
  for (const [relative, content] of Object.entries(files)) {
    const target = path.join(root, relative);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, content);
  }
  const runtimeDir = path.join(base, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const bin = path.join(base, 'bin');
  fs.mkdirSync(bin);
  const opened = path.join(base, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  // The desktop's default handler for folders, as GIO finds it: a recorder.
  const folders = path.join(base, 'folders.txt');
  const recorder = path.join(bin, 'open-folder');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${folders}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(base, 'share', 'applications'), { recursive: true });
  fs.writeFileSync(path.join(base, 'share', 'applications', 'fw-open-folder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Folders\nExec=${recorder} %u\nMimeType=inode/directory;\nNoDisplay=true\n`);
  fs.mkdirSync(path.join(base, 'config'), { recursive: true });
  fs.writeFileSync(path.join(base, 'config', 'mimeapps.list'), '[Default Applications]\ninode/directory=fw-open-folder.desktop\n');
  return {
    base, root, runtimeDir, bin, opened,
    openedLinks() { try { return fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean); } catch { return []; } },
    openedFolders() { try { return fs.readFileSync(folders, 'utf8').split('\n').filter(Boolean); } catch { return []; } },
    // WebKit's helper processes may still be leaving their caches behind.
    // The program's browsers may still be writing into their profiles while they end.
    cleanup() { if (!process.env.FW_KEEP_ROOT) removeFolderSync(base); },
  };
}

// `binary` runs another copy of the program (one placed in the root, say).
export function startDesktop(place, display, { env = {}, args = [], binary = appBinary } = {}) {
  const fullEnv = {
    ...process.env,
    DISPLAY: display.display,
    XAUTHORITY: display.authFile,
    XDG_RUNTIME_DIR: place.runtimeDir,
    XDG_DATA_HOME: path.join(place.base, 'share'),
    XDG_CACHE_HOME: path.join(place.base, 'cache'),
    XDG_CONFIG_HOME: path.join(place.base, 'config'),
    FERNWICK_DIR: place.root,
    PATH: `${place.bin}:${process.env.PATH}`,
    NO_AT_BRIDGE: '1',
    // GTK's own settings (the file chooser's) stay in memory rather than start a bus.
    GSETTINGS_BACKEND: 'memory',
    // The core the program starts opens a preview browser with a game; a stand-in hands over at once.
    FW_PREVIEW_BROWSER: '/bin/true',
    GTK_A11Y: 'none',
    FW_TEST_RUN: crypto.randomBytes(8).toString('hex'),
    // Remote viewing stays off unless a suite asks for its own port.
    FW_REMOTE_PORT: '0',
    ...env,
  };
  const child = spawn(binary, args, { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  return new Desktop({ root: place.root, runtimeDir: place.runtimeDir, env: fullEnv, child });
}

// Runs body(desktop) on a program started in `place`, adds its output and log to a
// failure, and always stops it and removes the place.
export async function withStartedDesktop(place, display, options, body) {
  const desktop = startDesktop(place, display, options);
  try {
    await body(desktop);
  } catch (error) {
    error.message += `\n${desktop.describe()}`;
    throw error;
  } finally {
    await desktop.stop();
    place.cleanup();
  }
}

// One program for those tests of a suite that need no root, settings or end of their
// own: a start costs more than all such a test asks of it. `use(body)` starts it at the
// first use (`prepare` may add to its place, `env` may be a function of the place) and
// adds its output and log to a failure; `stop()` ends it and removes its root.
export function sharedDesktop(display, { files, env = {}, prepare } = {}) {
  let shared = null;
  return {
    async use(body) {
      if (!shared) {
        const place = makeDesktopRoot({ files });
        prepare?.(place);
        const own = typeof env === 'function' ? env(place) : env;
        shared = { place, desktop: startDesktop(place, display, { env: { FW_PORT: String(await freePort()), ...own } }) };
      }
      const { place, desktop } = shared;
      try {
        await desktop.ready();
        await body(desktop, place);
      } catch (error) {
        error.message += `\n${desktop.describe()}`;
        throw error;
      }
    },
    async stop() {
      if (!shared) return;
      await shared.desktop.stop();
      shared.place.cleanup();
      shared = null;
    },
  };
}

// A fresh root (`prepare` may add to it), the program started there on a port
// nobody uses, `body` once its page answers; the program and the root go afterwards.
// One command on the page's ipc channel, answered as the page gets it.
export function ipc(desktop, ch, args = []) {
  return desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })})`);
}

// The same, as { value } or { error }, for a command that may be refused.
export function ipcOutcome(desktop, ch, args = []) {
  return desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })})
    .then((value) => ({ value }), (error) => ({ error }))`);
}

export async function withDesktopIn(display, { files, core = false, env = {}, port, prepare } = {}, body) {
  const place = makeDesktopRoot({ files, core });
  prepare?.(place);
  const options = { env: { FW_PORT: String(port ?? await freePort()), ...env } };
  await withStartedDesktop(place, display, options, async (desktop) => {
    await desktop.ready();
    await body(desktop, place);
  });
}

// A stand-in core on 127.0.0.1: /api/state answers, and lines.list answers
// `state.lines`, which the test may change at any time. Every call is kept in
// `state.calls`; `state.answers[method]` (a value, or a function of the params)
// answers other methods. `state.pages[path]`, an HTML text (or a function giving
// one, or a promise of one), answers a GET of that path (whatever its query) in
// place of the JSON: a game page of the test's own, which the test may hold back.
export async function fakeCore(lines = []) {
  const state = { lines, calls: [], answers: {}, pages: {} };
  const server = http.createServer(async (request, response) => {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const page = state.pages[request.url.split('?')[0]];
    if (request.method === 'GET' && (typeof page === 'string' || typeof page === 'function')) {
      const text = typeof page === 'function' ? await page(request) : page;
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      response.end(text);
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    if (request.url === '/api/state') { response.end('{}'); return; }
    let method = '';
    let params = null;
    try { ({ method, params } = JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch { /* not JSON */ }
    state.calls.push({ method, params, at: Date.now() });
    let result = method === 'lines.list' ? state.lines : null;
    if (Object.hasOwn(state.answers, method)) {
      const answer = state.answers[method];
      result = typeof answer === 'function' ? await answer(params) : answer;
    }
    // An Error as the answer is the method's refusal, with its message.
    if (result instanceof Error) {
      response.end(JSON.stringify({ jsonrpc: '2.0', id: 1, error: { code: -32000, message: result.message } }));
      return;
    }
    response.end(JSON.stringify({ jsonrpc: '2.0', id: 1, result }));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  let closed = null;
  return {
    port: server.address().port,
    state,
    close() {
      closed ??= new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); });
      return closed;
    },
  };
}

// The JSON-RPC answer of a line of the core, as any local client gets it.
export async function lineRpc(port, method, params = {}) {
  const answer = await fetch(`http://127.0.0.1:${port}/rpc`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  return answer.json();
}

// A Fernwick that another process started in the same folders (the update
// script does): driven like one of ours, ended by its process id.
export function adoptDesktop(desktop, pid) {
  const child = new EventEmitter();
  child.stdout = new EventEmitter();
  child.stderr = new EventEmitter();
  child.kill = (signal) => { try { process.kill(pid, signal); } catch { /* already gone */ } };
  const gone = () => {
    try { return fs.readFileSync(`/proc/${pid}/stat`, 'latin1').replace(/^.*\) /s, '').startsWith('Z'); } catch { return true; }
  };
  const timer = setInterval(() => { if (gone()) { clearInterval(timer); child.emit('exit', null, null); } }, 100);
  return new Desktop({ root: desktop.root, runtimeDir: desktop.runtimeDir, env: desktop.env, child });
}

// Processes running the FernwickCore of `root` (also one whose file was replaced since).
export function installationCores(root) {
  let real;
  try { real = path.join(fs.realpathSync(root), 'FernwickCore'); } catch { return []; }
  const cores = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number).filter((pid) => {
    try {
      const exe = fs.readlinkSync(`/proc/${pid}/exe`);
      return exe === real || exe === `${real} (deleted)`;
    } catch { return false; }
  });
  // A child the core is starting is a copy of the core until its exec: not another core.
  const parent = (pid) => {
    try { return Number(/^PPid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]); } catch { return 0; }
  };
  return cores.filter((pid) => !cores.includes(parent(pid)));
}

// Pictures the desktop suites take are kept in the build folder for a person to look at.
export const screenshotDir = process.env.FW_SCREENSHOT_DIR ?? path.resolve(import.meta.dirname, '../../build/screenshots');
const shotBinary = process.env.FW_XSHOT_BINARY ?? path.resolve(import.meta.dirname, '../../build/tests/e2e/fw_xshot');

// The RGB pixels of a PNG as the picture taker writes it (8-bit RGB, rows without filters).
function readPng(file) {
  const data = fs.readFileSync(file);
  let width = 0, height = 0;
  const packed = [];
  for (let at = 8; at < data.length;) {
    const length = data.readUInt32BE(at);
    const type = data.subarray(at + 4, at + 8).toString('latin1');
    if (type === 'IHDR') { width = data.readUInt32BE(at + 8); height = data.readUInt32BE(at + 12); }
    if (type === 'IDAT') packed.push(data.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(packed));
  const stride = width * 3 + 1;
  return { file, width, height, pixel: (x, y) => [...raw.subarray(y * stride + 1 + x * 3, y * stride + 4 + x * 3)] };
}

function takeShot(name, args, env) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  execFileSync(shotBinary, [file, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  return readPng(file);
}

// What an X window shows, kept as build/screenshots/{name}.png: { width, height, pixel(x, y) }.
export function windowShot(name, windowId, { display, xauthority }) {
  return takeShot(name, [windowId], { ...process.env, DISPLAY: display, XAUTHORITY: xauthority });
}

// A JPEG (a preview frame) kept as a PNG the same way.
export function jpegShot(name, jpeg) {
  const source = path.join(os.tmpdir(), `fw-shot-${process.pid}-${crypto.randomBytes(4).toString('hex')}.jpg`);
  fs.writeFileSync(source, jpeg);
  try { return takeShot(name, ['--jpeg', source], process.env); } finally { fs.rmSync(source, { force: true }); }
}

// Whether a picture is black all over, as an empty capture is (sampled on a grid).
export function allBlack(shot) {
  for (let y = 0; y < shot.height; y += Math.max(1, Math.floor(shot.height / 16)))
    for (let x = 0; x < shot.width; x += Math.max(1, Math.floor(shot.width / 16)))
      if (shot.pixel(x, y).some((value) => value > 16)) return false;
  return true;
}

export { sleep, waitFor };
