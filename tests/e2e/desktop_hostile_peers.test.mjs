// The desktop program's servers against peers that open connections and send
// nothing: the remote viewing port under a flood of idle connections that are
// reopened as they close, the preview server under more idle sockets than the
// program has descriptors, a request with two Host headers, the sockets that
// the program's children must not hold, and the log of a missing sound server.
// The program runs with Debian's usual limit of 1,024 descriptors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { appBinary, fakeCore, makeDesktopRoot, screenshotDir, sleep, startDesktop, startXvfb, waitFor } from './desktop_harness.mjs';
import { freePort } from './harness.mjs';
import { startPulse } from './sound_fixtures.mjs';

const limited = { binary: 'prlimit', args: ['--nofile=1024:1024', appBinary] };
const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200' };
// The viewer comes from another address than the flood, as a phone on the network would.
const viewerAddress = '127.0.0.2';

let display;
let pulse;
let core;
let place;
let desktop;
let port;
before(async () => {
  display = await startXvfb();
  pulse = await startPulse();
  pulse.nullSink('s48', 48000, 'Loa 48');
  pulse.pactl('set-default-sink', 's48');
  core = await fakeCore([{ id: 2, port: 1, game: null }]);
  port = await freePort();
  place = makeDesktopRoot();
  desktop = startDesktop(place, display, {
    ...limited,
    env: {
      ...quick, FW_PORT: String(core.port), FW_REMOTE_PORT: String(port), PULSE_SERVER: pulse.server,
      FW_REMOTE_HEAD_LIMIT_MS: '250', FW_PREVIEW_HEAD_LIMIT_MS: '3000',
    },
  });
  await desktop.ready();
  await waitFor(() => desktop.log().includes(`[Máy xa] Mở http://<IP máy này>:${port}/xa/1 trên máy xa`), { what: 'the server' });
});
after(async () => {
  await desktop?.stop();
  place?.cleanup();
  await core?.close();
  await pulse?.stop();
  display?.stop();
});

async function described(body) {
  try {
    await body();
  } catch (error) {
    error.message += `\n${desktop.describe()}`;
    throw error;
  }
}

// The flood runs on a thread of its own, so that its storm of reconnections does
// not hold up the viewer's requests on this one.
const floodSource = `
const net = require('node:net');
const { parentPort, workerData: { target, count, reopen } } = require('node:worker_threads');
const counts = { connected: 0, closed: 0 };
const live = new Set();
let stopped = false;
const open = () => {
  if (stopped) return;
  const socket = net.connect({ host: '127.0.0.1', port: target });
  live.add(socket);
  socket.on('connect', () => { counts.connected += 1; });
  socket.on('error', () => {});
  socket.on('close', () => {
    live.delete(socket);
    counts.closed += 1;
    if (reopen) setTimeout(open, 5);
  });
};
for (let i = 0; i < count; i += 1) open();
const report = setInterval(() => parentPort.postMessage(counts), 50);
parentPort.on('message', () => {
  stopped = true;
  clearInterval(report);
  for (const socket of live) socket.destroy();
  parentPort.postMessage(counts);
  parentPort.close();
});
`;

// `count` connections that send nothing; with `reopen`, each one closed is opened again.
function idleConnections(target, count, { reopen = false } = {}) {
  const worker = new Worker(floodSource, { eval: true, workerData: { target, count, reopen } });
  const flood = { connected: 0, closed: 0 };
  worker.on('message', (counts) => Object.assign(flood, counts));
  const ended = new Promise((resolve) => worker.once('exit', resolve));
  flood.stop = async () => { worker.postMessage('stop'); await ended; };
  return flood;
}

// One GET from the viewer's address; its status, or the error's code.
function viewerGet(target, targetPort = port) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port: targetPort, path: target, localAddress: viewerAddress, agent: false, timeout: 5000 },
      (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
        response.on('error', (error) => resolve(error.code ?? error.message));
      });
    request.on('timeout', () => request.destroy(new Error('timeout')));
    request.on('error', (error) => resolve(error.code ?? error.message));
  });
}

async function soundViewer(line) {
  const { default: WebSocket } = await import('ws');
  const socket = new WebSocket(`ws://127.0.0.1:${port}/xa/${line}/a`, { localAddress: viewerAddress });
  const got = { texts: [], chunks: 0, closed: false, socket };
  socket.on('message', (data, binary) => { if (binary) got.chunks += 1; else got.texts.push(data.toString('utf8')); });
  socket.on('close', () => { got.closed = true; });
  socket.on('error', () => {});
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  return got;
}

test('a thousand idle connections, reopened as they close, for 30 s: the program lives and a viewer is served', () => described(async () => {
  const tone = pulse.sine('s48', 440);
  const viewer = await soundViewer(2);
  const flood = idleConnections(port, 1000, { reopen: true });
  try {
    await waitFor(() => viewer.chunks >= 10, { what: 'the viewer\'s sound' });
    const pages = [];
    const until = Date.now() + 30000;
    while (Date.now() < until) {
      assert.equal(desktop.exit, null, 'the program is still running');
      const chunks = viewer.chunks;
      pages.push(await viewerGet('/xa/2'));
      await waitFor(() => {
        if (desktop.exit) throw new Error(`the program ended: ${JSON.stringify(desktop.exit)}`);
        return viewer.chunks > chunks;
      }, { timeout: 5000, what: 'more sound' });
      await sleep(500);
    }
    assert.equal(desktop.exit, null, 'the program is still running');
    assert.ok(pages.every((status) => status === 200), JSON.stringify(pages));
    assert.ok(!viewer.closed, 'the sound kept going');
    assert.ok(flood.connected >= 1000, `only ${flood.connected} connections were made`);
  } finally {
    await flood.stop();
    viewer.socket.terminate();
    pulse.unload(tone);
  }
}));

test('1,100 idle sockets on the preview server: remote viewing answers meanwhile, and the preview once their time is up', () => described(async () => {
  const { port: previewPort } = await desktop.preview();
  const font = () => viewerGet('/fonts/be-vietnam-pro-latin-700-normal.woff2', previewPort);
  assert.equal(await font(), 200);
  const flood = idleConnections(previewPort, 1100);
  try {
    await waitFor(() => flood.connected + flood.closed >= 1100, { timeout: 30000, what: 'the sockets' });
    assert.equal(await viewerGet('/xa/2'), 200, 'remote viewing still answers');
    // The sockets stay open on this side: only the server's head limit can end them.
    await waitFor(async () => (await font()) === 200, { timeout: 20000, what: 'the preview server' });
    assert.equal(await viewerGet('/xa/2'), 200);
    assert.equal(desktop.exit, null);
  } finally {
    await flood.stop();
  }
}));

// The status line of an answer to raw request bytes, and whether the server closed after it.
function rawRequest(text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => socket.write(text));
    let got = '';
    socket.on('data', (chunk) => { got += chunk.toString('latin1'); });
    socket.on('end', () => resolve({ status: Number(/^HTTP\/1\.1 (\d+)/.exec(got)?.[1]), closed: true }));
    socket.on('error', reject);
    socket.setTimeout(5000, () => { socket.destroy(); resolve({ status: Number(/^HTTP\/1\.1 (\d+)/.exec(got)?.[1]), closed: false }); });
  });
}

test('a request with two Host headers is refused with 400 and the connection closed', async () => {
  const host = `127.0.0.1:${port}`;
  for (const [hosts, status, closed] of [
    [[host], 200, true],
    [[host, host], 400, true],
    [[host, 'rebound.example'], 400, true],
    [['rebound.example', host], 400, true],
  ]) {
    const lines = ['GET /xa/2 HTTP/1.1', ...hosts.map((h) => `Host: ${h}`), 'Connection: close', '', ''];
    assert.deepEqual(await rawRequest(lines.join('\r\n')), { status, closed }, hosts.join(' + '));
  }
});

// The socket inodes of a process's descriptors: inode → descriptor.
function socketsOf(pid) {
  const found = new Map();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const link = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      const inode = /^socket:\[(\d+)\]$/.exec(link)?.[1];
      if (inode) found.set(inode, fd);
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// Of the TCP sockets in /proc/net, those listening and those on a local port one of them listens on.
function serverSockets() {
  const rows = ['tcp', 'tcp6'].flatMap((name) => fs.readFileSync(`/proc/net/${name}`, 'utf8').trim().split('\n').slice(1))
    .map((row) => row.trim().split(/\s+/))
    .map((cells) => ({ localPort: parseInt(cells[1].split(':')[1], 16), state: cells[3], inode: cells[9] }));
  const listening = new Set(rows.filter((row) => row.state === '0A').map((row) => row.localPort));
  return { rows: rows.filter((row) => listening.has(row.localPort)), listening };
}

// The program's own Unix listeners and what they accepted: every socket named under its runtime folder.
function unixServerSockets() {
  return fs.readFileSync('/proc/net/unix', 'utf8').trim().split('\n').slice(1)
    .map((row) => row.trim().split(/\s+/))
    .filter((cells) => cells[7]?.startsWith(place.runtimeDir))
    .map((cells) => cells[6]);
}

const closeOnExec = (pid, fd) => (parseInt(/^flags:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8'))[1], 8) & 0o2000000) !== 0;

test('listening and accepted sockets are closed on exec, and no child of the program holds one', () => described(async () => {
  const { port: previewPort } = await desktop.preview();
  // An accepted connection on each TCP server while the descriptors are looked at:
  // a sound socket, which stays, and an idle one, opened again whenever its time is up.
  const viewer = await soundViewer(2);
  const idle = idleConnections(previewPort, 1, { reopen: true });
  try {
    const pid = desktop.child.pid;
    // One look at the program's sockets, taken again when a connection came or went
    // while it was being taken.
    const look = () => {
      const current = socketsOf(pid);
      const { rows, listening } = serverSockets();
      const ports = new Set(rows.filter((row) => current.has(row.inode)).map((row) => `${row.localPort}/${row.state}`));
      if (![`${port}/01`, `${previewPort}/01`].every((wanted) => ports.has(wanted))) return null;
      const servers = [...rows.map((row) => row.inode), ...unixServerSockets()].filter((inode) => current.has(inode));
      try {
        return { listening, ports, servers, open: servers.filter((inode) => !closeOnExec(pid, current.get(inode))) };
      } catch {
        return null;
      }
    };
    const { listening, ports, servers, open } = await waitFor(look, { what: 'the accepted connections' });
    assert.ok(listening.has(port) && listening.has(previewPort));
    for (const wanted of [`${port}/0A`, `${previewPort}/0A`]) assert.ok(ports.has(wanted), `${wanted} in ${[...ports]}`);
    assert.deepEqual(open, [], 'sockets kept open across exec');

    const children = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name) && Number(name) !== pid).filter((child) => {
      try { return fs.readFileSync(`/proc/${child}/environ`, 'latin1').includes(`FW_TEST_RUN=${desktop.env.FW_TEST_RUN}\0`); } catch { return false; }
    });
    const names = children.map((child) => { try { return fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim(); } catch { return '?'; } });
    assert.ok(names.some((name) => name.startsWith('WebKit')), `the web helpers run: ${names}`);
    for (const child of children) {
      const inherited = [...socketsOf(child).keys()].filter((inode) => servers.includes(inode));
      assert.deepEqual(inherited, [], `process ${child} holds a server socket of the program`);
    }
  } finally {
    await idle.stop();
    viewer.socket.terminate();
  }
}));

test('without a sound server that is logged once in Vietnamese and the viewer page says so, until the server comes back', async () => {
  const other = makeDesktopRoot();
  const otherPort = await freePort();
  const missing = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'fw-nosound-')), 'native');
  // Line 2 has no game window (its sound would come from a playback device), line 3 has one.
  const lines = await fakeCore([{ id: 2, port: 1, game: null }]);
  lines.state.lines.push({ id: 3, port: lines.port, game: { id: 'g' } });
  lines.state.pages['/game.html'] = '<!doctype html><html><head><title>g</title></head><body>g</body></html>';
  const silent = startDesktop(other, display, {
    env: { ...quick, FW_PORT: String(lines.port), FW_REMOTE_PORT: String(otherPort), PULSE_SERVER: `unix:${missing}`, FW_AUDIO_CONNECT_MS: '500' },
  });
  const { chromium } = await import('playwright-core');
  const { chromiumBinary } = await import('./browser.mjs');
  const browser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: ['--no-sandbox', '--mute-audio'] });
  try {
    await silent.ready();
    const { default: WebSocket } = await import('ws');
    const listen = async (line = 2) => {
      const socket = new WebSocket(`ws://127.0.0.1:${otherPort}/xa/${line}/a`);
      socket.on('error', () => {});
      const texts = [];
      await new Promise((resolve) => {
        socket.on('message', (data, binary) => {
          if (!binary) texts.push(JSON.parse(data.toString('utf8')));
          if (texts.length && texts[0].rate) socket.close();
        });
        socket.on('close', resolve);
      });
      return texts;
    };
    await waitFor(() => silent.gameWindow(3), { timeout: 120000, what: 'line 3\'s game window' });
    const errors = [];
    for (let attempt = 0; attempt < 5; attempt += 1) errors.push(...(await listen(2 + (attempt % 2))).map((m) => m.error));
    assert.equal(errors.length, 5, 'every viewer is told');
    assert.ok(errors.every((error) => error === 'máy chạy Fernwick không có máy chủ âm thanh, máy xa chỉ có hình'), JSON.stringify(errors));
    const said = () => silent.log().split('\n').filter((line) => /\[(Máy xa|Âm thanh)\]/.test(line) && !line.includes('Mở http://'));
    assert.deepEqual(said().map((line) => line.replace(/^\[[^\]]*\] /, '')),
      ['[Máy xa] Không có máy chủ âm thanh (PulseAudio): máy xa chỉ có hình, không có tiếng']);

    // The viewer page says there is no sound instead of asking for a tap.
    const viewer = await browser.newPage({ viewport: { width: 405, height: 720 } });
    await viewer.goto(`http://127.0.0.1:${otherPort}/xa/2`);
    const labelled = { timeout: 90000, polling: 250 };
    await viewer.waitForFunction(() => document.getElementById('tap').textContent.startsWith('Không có tiếng')
      && getComputedStyle(document.getElementById('tap')).display === 'block', null, labelled);
    fs.mkdirSync(screenshotDir, { recursive: true });
    await viewer.screenshot({ path: path.join(screenshotDir, 'remote-viewer-no-sound.png') });
    await viewer.mouse.click(10, 10);
    await sleep(1000);
    assert.equal(await viewer.textContent('#tap'), 'Không có tiếng: máy chạy Fernwick chưa thu được âm thanh', 'a tap brings no sound');

    // The sound server comes to the address the program knows: the sound is back, and said once.
    fs.symlinkSync(pulse.server.replace(/^unix:/, ''), missing);
    await viewer.waitForFunction(() => !document.getElementById('tap').textContent.startsWith('Không có tiếng'), null, labelled);
    assert.equal(await viewer.textContent('#tap'), 'Chạm để bật tiếng');
    await viewer.close();
    const [announced] = await listen();
    assert.equal(announced.rate, 48000);
    assert.deepEqual(said().filter((line) => !line.includes('gửi tiếng từ')).map((line) => line.replace(/^\[[^\]]*\] /, '')), [
      '[Máy xa] Không có máy chủ âm thanh (PulseAudio): máy xa chỉ có hình, không có tiếng',
      '[Máy xa] Đã có máy chủ âm thanh: máy xa có tiếng trở lại',
    ]);
  } finally {
    await browser.close();
    await silent.stop();
    await other.cleanup();
    await lines.close();
    fs.rmSync(path.dirname(missing), { recursive: true, force: true });
  }
});
