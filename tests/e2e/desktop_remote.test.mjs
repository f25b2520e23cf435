// Remote viewing of the real desktop program with a private sound server: the
// routes and their id rules, the view-key guard, the sound of a playback device
// and of a game window, shared captures, the caps and the start time limit, the
// viewer page's picture as a browser shows it, and viewers who leave.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fakeCore, makeDesktopRoot, screenshotDir, sleep, startDesktop, startXvfb, waitFor, windowShot } from './desktop_harness.mjs';
import { freePort, httpRequest } from './harness.mjs';
import { joinSamples, peakFrequency, powerAt, startPulse } from './sound_fixtures.mjs';
import { largestWindow, leftOpen, mjpegParts, openRaw, pageShot, pictureLikeness } from './view_fixtures.mjs';

const key = '0123456789abcdef01234567';
const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200' };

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
  pulse.nullSink('c44', 44100, 'Cable 44 Thu');
  pulse.pactl('load-module', 'module-null-sink', 'sink_name=u8', 'format=u8', "sink_properties='device.description=\"Loa tám bit\"'");
  core = await fakeCore([
    { id: 2, port: 1, game: null },
    { id: 3, port: 1, game: null, outKey: 'CABLE 44' },
    { id: 4, port: 1, game: null, outKey: 'LOA TÁM' },
  ]);
  // Line 1's game, once it comes: a page that stands still, with shapes a picture of it must show.
  core.state.pages['/game.html'] = '<!doctype html><html><head><meta charset="utf-8"><title>g</title></head>'
    + '<body style="margin:0;background:#e0308f"><div style="position:fixed;left:0;top:0;width:50%;height:40%;background:#10c0a0"></div>'
    + '<div style="position:fixed;left:0;bottom:0;width:100%;height:15%;background:#f0e020"></div></body></html>';
  port = await freePort();
  place = makeDesktopRoot({ files: { 'data/view_key.txt': key } });
  desktop = startDesktop(place, display, {
    env: { ...quick, FW_PORT: String(core.port), FW_REMOTE_PORT: String(port), PULSE_SERVER: pulse.server, FW_REMOTE_VIEWERS: '2' },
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

const get = (target, options = {}) => httpRequest(port, { path: target, ...options });

// A failing test shows what the program said and logged.
async function described(body) {
  try {
    await body();
  } catch (error) {
    error.message += `\n${desktop.describe()}`;
    throw error;
  }
}

// A sound socket whose messages are kept as they come: text parsed, binary as bytes.
async function listen(line, headers = {}) {
  const { default: WebSocket } = await import('ws');
  const socket = new WebSocket(`ws://127.0.0.1:${port}/xa/${line}/a`, { headers });
  const got = { texts: [], chunks: [], closed: false, socket };
  socket.on('message', (data, binary) => { if (binary) got.chunks.push(Buffer.from(data)); else got.texts.push(data.toString('utf8')); });
  socket.on('close', () => { got.closed = true; });
  socket.on('error', () => {});
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('unexpected-response', (_, response) => reject(Object.assign(new Error('refused'), { status: response.statusCode })));
    socket.once('error', reject);
  });
  got.close = () => new Promise((resolve) => { if (got.closed) resolve(); else { socket.once('close', resolve); socket.terminate(); } });
  return got;
}

const threadsNamed = (name) => fs.readdirSync(`/proc/${desktop.child.pid}/task`)
  .filter((task) => { try { return fs.readFileSync(`/proc/${desktop.child.pid}/task/${task}/comm`, 'utf8').trim() === name; } catch { return false; } });

test('routes: the redirect, the page with its id, the id rules, a line without window, other methods', async () => {
  const root = await get('/');
  assert.equal(root.status, 307);
  assert.equal(root.headers.location, '/xa/1');
  assert.equal(root.body.length, 0);

  for (const [id, shown] of [['7', 7], ['+007', 7], ['4294967295', 4294967295]]) {
    const page = await get(`/xa/${id}`);
    assert.equal(page.status, 200, id);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(page.headers['cache-control'], 'no-store');
    assert.match(page.text, new RegExp(`var ID = ${shown};`));
    assert.ok(!page.text.includes('__ID__'));
  }
  for (const id of ['abc', '-1', '4294967296']) {
    for (const suffix of ['', '/v', '/a']) assert.equal((await get(`/xa/${id}${suffix}`)).status, 400, `${id}${suffix}`);
  }
  const video = await get('/xa/7/v');
  assert.equal(video.status, 404);
  assert.equal(video.body.length, 0);
  assert.equal((await get('/xa/7', { method: 'POST', body: 'x' })).status, 405);
  assert.equal((await get('/xa/7/zz')).status, 404);
});

// The Live page writes the remote viewers' link with this port.
test('app:info names the port the remote viewing server listens on', async () => {
  assert.equal(await desktop.eval('return (await fw.info()).remotePort'), port);
});

test('the guard: a forwarded request needs the key, which sets the cookie; the sound socket refuses other sites', async () => {
  const forwarded = { 'x-forwarded-for': '203.0.113.9' };
  const refused = await get('/xa/1', { headers: forwarded });
  assert.equal(refused.status, 403);
  assert.ok(!refused.text.includes(key));
  assert.equal((await get('/', { headers: forwarded })).status, 403);
  assert.equal((await get('/xa/1', { headers: { host: 'rebound.example:' + port } })).status, 403);

  const keyed = await get(`/xa/1?k=${key}`, { headers: forwarded });
  assert.equal(keyed.status, 200);
  assert.deepEqual(keyed.headers['set-cookie'], [`fwk=${key}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax`]);
  const cookie = await get('/xa/1/v', { headers: { ...forwarded, cookie: `fwk=${key}` } });
  assert.equal(cookie.status, 404, 'past the guard: line 1 has no window yet');
  assert.equal((await get(`/xa/1?k=${key}0`, { headers: forwarded })).status, 403);

  await assert.rejects(listen(2, { origin: 'http://evil.example' }), (error) => error.status === 403);
  await assert.rejects(listen(2, forwarded), (error) => error.status === 403);
  assert.ok(!desktop.log().includes(key), 'the key is never logged');
});

test('device sound: the rate first, then 20 ms chunks of the tone; a second viewer shares the capture', async () => {
  const tone = pulse.sine('s48', 440);
  try {
    const first = await listen(2);
    await waitFor(() => first.chunks.length >= 40, { what: 'a second of sound' });
    assert.deepEqual(first.texts, ['{"rate":48000}']);
    assert.ok(first.chunks.every((chunk) => chunk.length === 1920));
    assert.equal(peakFrequency(joinSamples(first.chunks.slice(-25)), 48000), 440);
    assert.match(desktop.log(), /\[Máy xa\] Line 2 gửi tiếng từ: Loa 48 \(48000 Hz\)/);

    const second = await listen(2);
    await waitFor(() => second.chunks.length >= 5, { what: 'the second viewer\'s sound' });
    assert.deepEqual(second.texts, ['{"rate":48000}']);
    assert.equal(threadsNamed('audio-line-2').length, 1);
    assert.equal(pulse.recordings().length, 1);
    await assert.rejects(listen(2), (error) => error.status === 503, 'two viewers are the line\'s cap here');

    await first.close();
    await second.close();
    await waitFor(() => pulse.recordings().length === 0 && threadsNamed('audio-line-2').length === 0,
      { timeout: 30000, what: 'the capture to stop' });
  } finally {
    pulse.unload(tone);
  }
});

test('device sound at 44.1 kHz, found by the line\'s output name', async () => {
  const tone = pulse.sine('c44', 440);
  try {
    const viewer = await listen(3);
    await waitFor(() => viewer.chunks.length >= 30, { what: 'the sound' });
    assert.deepEqual(viewer.texts, ['{"rate":44100}']);
    assert.ok(viewer.chunks.every((chunk) => chunk.length === 1764));
    assert.equal(peakFrequency(joinSamples(viewer.chunks.slice(-25)), 44100), 440);
    assert.match(desktop.log(), /\[Máy xa\] Line 3 gửi tiếng từ: Cable 44 Thu \(44100 Hz\)/);
    await viewer.close();
  } finally {
    pulse.unload(tone);
  }
});

test('a device whose format is not taken: one error message, the log line, the connection dropped', async () => {
  const viewer = await listen(4);
  await waitFor(() => viewer.closed, { what: 'the connection to end' });
  assert.deepEqual(viewer.texts, ['{"error":"định dạng U8 chưa hỗ trợ"}']);
  assert.deepEqual(viewer.chunks, []);
  assert.match(desktop.log(), /\[Máy xa\] Không thu được tiếng Line 4: định dạng U8 chưa hỗ trợ/);
});

test('game window sound: of two players on one device only the window\'s tone is in the stream', () => described(async () => {
  core.state.lines = [...core.state.lines, { id: 1, port: core.port, game: 'g', outKey: '' }];
  const control = await desktop.control();
  const where = await waitFor(async () => (await control.request({ op: 'game-window', line: 1 })).value ?? null,
    { timeout: 90000, what: 'the game window' });
  const gameEval = async (script) => {
    const reply = await control.request({ op: 'game-eval', line: 1, script });
    if (!reply.ok) throw new Error(reply.error);
    return reply.value;
  };
  await waitFor(() => gameEval('document.readyState === "complete"').catch(() => false), { timeout: 90000, what: 'the page' });
  await gameEval(`(async () => {
    const context = new AudioContext();
    const tone = context.createOscillator();
    tone.frequency.value = 440;
    const gain = context.createGain();
    gain.gain.value = 0.3;
    tone.connect(gain).connect(context.destination);
    tone.start();
    await context.resume();
    window.__tone = context;
    return context.state;
  })()`);
  const other = pulse.sine('s48', 1000);
  try {
    const viewer = await listen(1);
    await waitFor(() => viewer.chunks.length >= 40, { timeout: 60000, what: 'the window\'s sound' });
    assert.deepEqual(viewer.texts, ['{"rate":48000}']);
    assert.ok(viewer.chunks.every((chunk) => chunk.length === 1920));
    const samples = joinSamples(viewer.chunks.slice(-25));
    // A loaded machine's browser leaves gaps in the tone, which smear its peak by a step or two.
    const peak = peakFrequency(samples, 48000);
    assert.ok(Math.abs(peak - 440) <= 30, `the stream's tone is at ${peak} Hz`);
    assert.ok(powerAt(samples, 48000, 1000) < powerAt(samples, 48000, peak) / 1000, 'the other player is not heard');
    assert.match(desktop.log(), new RegExp(`\\[Máy xa\\] Line 1 gửi tiếng từ: Process Loopback \\(PID ${where.pid}\\) \\(48000 Hz\\)`));
    await viewer.close();
  } finally {
    pulse.unload(other);
  }
}));

// The size in a JPEG's start-of-frame segment.
function jpegSize(bytes) {
  for (let at = 2; at + 9 < bytes.length;) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xc2) return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    at += 2 + length;
  }
  return null;
}

// The first `count` parts of a picture stream, each with its head and JPEG.
async function pictureParts(target, count) {
  const http = await import('node:http');
  return new Promise((resolve, reject) => {
    // Bounded, so pictures that never come fail here with a reason instead of at the suite's limit.
    const limit = setTimeout(() => { request.destroy(); reject(new Error(`no ${count} pictures within 60 s`)); }, 60000).unref();
    const request = http.get({ host: '127.0.0.1', port, path: target, agent: false }, (response) => {
      if (response.statusCode !== 200) { reject(new Error(`status ${response.statusCode}`)); response.resume(); return; }
      assert.equal(response.headers['content-type'], 'multipart/x-mixed-replace; boundary=frame');
      assert.equal(response.headers['cache-control'], 'no-store');
      let body = Buffer.alloc(0);
      response.on('data', (chunk) => {
        body = Buffer.concat([body, chunk]);
        const { heads, jpegs } = mjpegParts(body);
        if (jpegs.length < count) return;
        clearTimeout(limit);
        request.destroy();
        resolve(jpegs.slice(0, count).map((jpeg, at) => ({ head: heads[at], jpeg })));
      });
      response.on('error', () => {});
    });
    request.on('error', (error) => { if (!request.destroyed) reject(error); });
  });
}

// Line 1's game window on the display of its own, as the streamer's machine shows it.
async function gameWindowShot(name) {
  const where = await desktop.gameWindow(1);
  const id = await waitFor(() => largestWindow({ windowClass: where.class }, where), { what: 'the game\'s X window' });
  return windowShot(name, id, where);
}

// A picture that shows the game window looks this much like it at least; a black page looks
// nothing like it.
const sameGame = 0.8;
// A still window makes no new frame, so a picture that waits for the next one never comes
// and this wait still catches it; it is wide because a cold run on a loaded machine took
// over 3 s for the first picture. How fast the picture comes is for the benchmarks.
const stillShown = 15000;

// The window has been still since its page loaded: its picture still shows at once.
test('the viewer page in a browser shows a still game at once', () => described(async () => {
  const { chromium } = await import('playwright-core');
  const { chromiumBinary } = await import('./browser.mjs');
  const browser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: ['--no-sandbox', '--mute-audio'] });
  try {
    const viewer = await browser.newPage({ viewport: { width: 405, height: 720 } });
    await viewer.goto(`http://127.0.0.1:${port}/xa/1?w=540`, { waitUntil: 'commit' });
    const opened = Date.now();
    let likeness = null;
    await waitFor(async () => {
      // Where the page draws the picture: fitted into the page, letter-boxed on black.
      const rect = await viewer.evaluate(() => {
        const image = document.getElementById('v');
        if (!image.naturalWidth) return null;
        const scale = Math.min(innerWidth / image.naturalWidth, innerHeight / image.naturalHeight);
        const width = image.naturalWidth * scale;
        const height = image.naturalHeight * scale;
        return { x: (innerWidth - width) / 2 + 1, y: (innerHeight - height) / 2 + 1, width: width - 2, height: height - 2 };
      }).catch(() => null);
      const shot = await pageShot('remote-viewer-still', viewer);
      likeness = pictureLikeness(shot, await gameWindowShot('remote-game-window'), { rectA: rect ?? undefined });
      return likeness > sameGame;
    }, { timeout: stillShown, interval: 100, what: 'the page to show the game' }).catch((error) => {
      error.message += ` (${Date.now() - opened} ms after the page opened, their likeness was ${likeness})`;
      throw error;
    });
  } finally {
    await browser.close();
  }
}));

const jpegStart = Buffer.from([0xff, 0xd8, 0xff]);

// The line's cap is two viewers here: viewers who left and kept their place would lock out the third.
test('ten viewers in a row who each leave after a second free their place, and an eleventh is served at once', () => described(async () => {
  for (let viewer = 1; viewer <= 11; viewer++) {
    const stream = openRaw(port, '/xa/1/v?w=540');
    assert.equal(await stream.status, 200, `viewer ${viewer}`);
    if (viewer === 11) { stream.socket.destroy(); break; }
    await waitFor(() => stream.data().includes(jpegStart), { timeout: 15000, what: `viewer ${viewer}'s picture` });
    await sleep(1000);
    stream.socket.destroy();
    await waitFor(() => leftOpen(port) === 0, { timeout: 5000, what: `viewer ${viewer}'s connection let go` });
  }
}));

test('the picture route streams the game window\'s JPEG frames at the asked width', async () => {
  // Pictures follow changes of the page: a corner square changes on every frame it draws.
  await desktop.gameEval(`(() => {
    const dot = document.body.appendChild(document.createElement('div'));
    dot.style.cssText = 'position:fixed;left:0;top:0;width:32px;height:32px';
    let n = 0;
    window.__spin = true;
    (function step() { dot.style.background = n++ % 2 ? '#f00' : '#00f'; if (window.__spin) requestAnimationFrame(step); else dot.remove(); })();
    return true;
  })()`);
  try {
    const parts = await pictureParts('/xa/1/v?w=540&t=1', 2);
    for (const part of parts) {
      assert.equal(part.head, 'Content-Type: image/jpeg');
      assert.deepEqual([part.jpeg[0], part.jpeg[1], part.jpeg.at(-2), part.jpeg.at(-1)], [0xff, 0xd8, 0xff, 0xd9]);
      assert.equal(jpegSize(part.jpeg)?.width, 540);
    }
  } finally {
    await desktop.gameEval('window.__spin = false; true');
  }
});

test('the viewer page asks for the width it was given, and asks for a tap before the sound', async () => {
  const { chromium } = await import('playwright-core');
  const { chromiumBinary } = await import('./browser.mjs');
  const browser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: ['--no-sandbox', '--mute-audio'] });
  try {
    for (const [query, asked] of [['', '1080'], ['?w=720', '720'], ['?w=5000', '5000']]) {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${port}/xa/2${query}`);
      assert.match(await page.getAttribute('#v', 'src'), new RegExp(`^/xa/2/v\\?w=${asked}&t=\\d{13}$`));
      await page.close();
    }
    // Line 1 has the game window: the page as a phone shows it, kept for a person to look at.
    const viewer = await browser.newPage({ viewport: { width: 405, height: 720 } });
    await viewer.goto(`http://127.0.0.1:${port}/xa/1?w=540`);
    await viewer.waitForFunction(() => document.getElementById('v').naturalWidth > 0, null, { timeout: 60000, polling: 250 });
    fs.mkdirSync(screenshotDir, { recursive: true });
    await viewer.screenshot({ path: path.join(screenshotDir, 'remote-viewer-page.png') });
    await viewer.close();

    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/xa/2`);
    assert.equal(await page.title(), 'Fernwick - Máy xa');
    // A loaded machine may take long to give the page its sound context; the label waits for it.
    // Looked at on a timer, not on the page's frames, which a loaded machine's busy picture stream can hold back.
    const labelled = { timeout: 90000, polling: 250 };
    await page.waitForFunction(() => getComputedStyle(document.getElementById('tap')).display === 'block', null, labelled);
    assert.equal(await page.textContent('#tap'), 'Chạm để bật tiếng');
    await page.mouse.click(10, 10);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('tap')).display === 'none', null, labelled);
    await page.close();

    // A sound that starts only after the label was shown still takes the label away.
    const slow = await browser.newPage();
    await slow.addInitScript(() => {
      class SlowSound extends EventTarget {
        constructor() {
          super();
          this.state = 'suspended';
          this.currentTime = 0;
          this.destination = {};
          window.__startSound = () => {
            this.state = 'running';
            this.dispatchEvent(new Event('statechange'));
          };
        }
        resume() { return Promise.resolve(); }
        createBuffer(channels, length, rate) { return { duration: length / rate, getChannelData: () => new Float32Array(length) }; }
        createBufferSource() { return { connect() {}, start() {} }; }
      }
      window.AudioContext = SlowSound;
    });
    await slow.goto(`http://127.0.0.1:${port}/xa/2`);
    await slow.waitForFunction(() => getComputedStyle(document.getElementById('tap')).display === 'block');
    await slow.evaluate(() => window.__startSound());
    await slow.waitForFunction(() => getComputedStyle(document.getElementById('tap')).display === 'none', null, { timeout: 10000 });
    await slow.close();

    // A first sound context that is refused leaves the label up, and a tap tries again.
    const refused = await browser.newPage();
    await refused.addInitScript(() => {
      const Real = window.AudioContext;
      let made = 0;
      window.AudioContext = function RefusedOnce(options) {
        if (made++ === 0) throw new Error('no audio device yet');
        return new Real(options);
      };
    });
    await refused.goto(`http://127.0.0.1:${port}/xa/2`);
    await refused.waitForFunction(() => getComputedStyle(document.getElementById('tap')).display === 'block', null, labelled);
    await refused.mouse.click(10, 10);
    await refused.waitForFunction(() => getComputedStyle(document.getElementById('tap')).display === 'none', null, labelled);
    await refused.close();
  } finally {
    await browser.close();
  }
});

test('a capture that does not start in time, and the cap on a window\'s captures', async () => {
  // A sound server that takes the connection and never answers.
  const silent = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'fw-mute-')), 'native');
  const held = [];
  const server = net.createServer((socket) => held.push(socket)).listen(silent);
  const other = makeDesktopRoot({ files: { 'data/view_key.txt': key } });
  const otherPort = await freePort();
  const slow = startDesktop(other, display, {
    env: {
      ...quick, FW_PORT: String(core.port), FW_REMOTE_PORT: String(otherPort), PULSE_SERVER: `unix:${silent}`,
      FW_REMOTE_CAPTURE_START_MS: '300', FW_AUDIO_CONNECT_MS: '60000', FW_REMOTE_CAPTURES: '1',
    },
  });
  try {
    await slow.ready();
    const saved = port;
    port = otherPort;
    try {
      const first = await listen(2);
      const [message] = await waitFor(() => first.texts.length && first.texts, { what: 'the failure' });
      assert.equal(message, '{"error":"không mở được luồng thu"}');
      await waitFor(() => first.closed, { what: 'the connection to end' });
      assert.match(slow.log(), /\[Máy xa\] Không thu được tiếng Line 2: không mở được luồng thu/);

      // The hanging capture still holds the window's one capture slot.
      const second = await listen(2);
      await waitFor(() => second.texts.length, { what: 'the refusal' });
      assert.deepEqual(second.texts, ['{"error":"quá nhiều luồng thu cho cửa sổ này"}']);
      await waitFor(() => second.closed, { what: 'the connection to end' });
    } finally {
      port = saved;
    }
  } finally {
    await slow.stop();
    await other.cleanup();
    for (const socket of held) socket.destroy();
    server.close();
    fs.rmSync(path.dirname(silent), { recursive: true, force: true });
  }
});
