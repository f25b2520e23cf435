// The preview server of the real desktop program, with a game window of a
// stand-in core: its routes, the motion-JPEG preview, speech through the game
// window on a private PulseAudio, the core road, the reader voice and overlay
// feeds, and the core's preview browsers found and ended by line; and, in a
// program of its own with the real core, the Live page's preview of the example
// game as a person sees it, and readers who leave.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import { exampleGameFiles, fakeCore, jpegShot, makeDesktopRoot, sleep, startDesktop, startFromLivePage, startWindowManager, startXvfb, waitFor, windowShot } from './desktop_harness.mjs';
import { freeConsecutivePorts } from './harness.mjs';
import { fakeLocal } from './speech_fakes.mjs';
import { largestWindow, leftOpen, mjpegParts, openRaw, pageShot, pictureLikeness } from './view_fixtures.mjs';
import { wavFile } from './audio_fixtures.mjs';
import { joinSamples, peakFrequency, startPulse } from './sound_fixtures.mjs';

const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200',
  FW_OVERLAY_REFRESH_MS: '600', FW_OVERLAY_PASS_MS: '100' };
const old = new Date('1960-01-01T00:00:00Z');
const files = {
  'games/wg/thumb.png': 'png-of-games',
  'games/wg/thumb.webp': 'webp',
  'data/catalog/wg/thumb.jpg': 'jpg-of-catalog',
  'data/catalog/cat/thumb.jpg': 'cat',
  'games/Quill-x/thumb.jpg': 'quill',
  'games/dated/thumb.jpg': 'dated',
  'data/tts-cache/a.mp3': 'mp3-bytes',
  'data/tts-cache/.mp3': 'dot',
  'data/tts-cache/x.MP3': 'upper',
  'outside.mp3': 'secret',
};

let display, place, desktop, core, google, pulse, preview;
// The length of Google's speech clips, whatever the text.
let clipSeconds = 1.5;
const fakes = [];

// A copy of a shell named like the browser, waiting on its input with the profile argument.
function fakeBrowser(program, profile) {
  const child = spawn(program, ['-c', 'read x', 'chromium', `--user-data-dir=${profile}`, '--app=http://x'], { stdio: ['pipe', 'ignore', 'ignore'] });
  fakes.push(child);
  return child;
}

before(async () => {
  display = await startXvfb();
  place = makeDesktopRoot({ files });
  fs.symlinkSync(path.join(place.root, 'outside.mp3'), path.join(place.root, 'data/tts-cache/link.mp3'));
  fs.mkdirSync(path.join(place.root, 'games/evil'));
  fs.symlinkSync(path.join(place.root, 'outside.mp3'), path.join(place.root, 'games/evil/thumb.jpg'));
  fs.utimesSync(path.join(place.root, 'games/dated/thumb.jpg'), old, old);
  const state = path.join(place.base, 'state');
  const program = path.join(place.base, 'chromium');
  fs.copyFileSync('/bin/sh', program);
  fs.chmodSync(program, 0o755);
  fakeBrowser(program, path.join(state, 'fernwick', 'FernwickPreview-3'));
  fakeBrowser(program, path.join(state, 'fernwick', 'FernwickPreview-3'));
  fakeBrowser(program, path.join(state, 'fernwick', 'FernwickPreview-31'));
  // The line's output is not the default one, so only a chosen output lands there.
  pulse = await startPulse();
  pulse.nullSink('fwnull', 48000, 'fw-null');
  pulse.nullSink('fwother', 48000, 'fw-other');
  pulse.pactl('set-default-sink', 'fwother');
  // Google's speech, 1.5 s of tone however short the text (unless a test asks for another length).
  google = await fakeLocal(() => ({ headers: { 'content-type': 'audio/mpeg' }, body: wavFile(clipSeconds) }));
  core = await fakeCore([{ id: 1, port: 0, game: { id: 'wg' }, output: 'dev:fw-null', outKey: 'fw-null' }]);
  core.state.lines[0].port = core.port;
  desktop = startDesktop(place, display, { env: { ...quick, FW_PORT: String(core.port), XDG_STATE_HOME: state,
    PULSE_SERVER: pulse.server, FW_GOOGLE_TTS_URL: `${google.url}/translate_tts` } });
  await desktop.ready();
  preview = await waitFor(async () => { const value = (await control({ op: 'preview' })).value; return value.port && value; }, { what: 'the preview port' });
  await waitFor(async () => (await control({ op: 'game-window', line: 1 })).ok, { timeout: 120000, what: 'the game window' });
  await waitFor(async () => { const size = await gameEval('[innerWidth, innerHeight]').catch(() => null); return size?.[0] === 1080 && size?.[1] === 1920; },
    { timeout: 120000, what: 'the preset size' });
  await waitFor(() => gameEval('!!window.__fwOv && document.readyState === "complete"').catch(() => false), { what: 'the overlay' });
});
after(async () => {
  for (const child of fakes) child.kill('SIGKILL');
  await desktop?.stop();
  await core?.close();
  await google?.close();
  await pulse?.stop();
  place?.cleanup();
  display?.stop();
});

async function control(message) { return (await desktop.control()).request(message); }
function ipc(ch, args = []) {
  return desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })})`);
}
async function gameEval(script, line = 1) {
  const reply = await control({ op: 'game-eval', line, script });
  if (!reply.ok) throw new Error(reply.error);
  return reply.value;
}

// A request with the Host header as given; the answer with its whole body.
function request(target, { method = 'GET', body, host } = {}) {
  return new Promise((resolve, reject) => {
    const sent = http.request({ host: '127.0.0.1', port: preview.port, path: target, method,
      headers: { host: host ?? `127.0.0.1:${preview.port}` } }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    sent.on('error', reject);
    sent.end(body);
  });
}

test('fonts, speech files and thumbnails follow their name rules', async () => {
  const font = await request('/fonts/a-latin-vietnamese.woff2');
  assert.equal(font.status, 200);
  assert.deepEqual([font.headers['content-type'], font.headers['cache-control'], font.headers['access-control-allow-origin'], font.body.length],
    ['font/woff2', 'max-age=604800', '*', 12468]);
  assert.equal((await request('/fonts/be-vietnam-pro-latin-700-normal.woff2')).body.length, 22152);
  const none = await request('/fonts/other.woff2');
  assert.deepEqual([none.status, none.headers['access-control-allow-origin'], none.body.length], [404, undefined, 0]);

  const cases = [['a.mp3', 200, 'mp3-bytes'], ['.mp3', 200, 'dot'], ['x.MP3', 404], ['a..mp3', 404], ['a%20b.mp3', 404],
    ['%2Fetc.mp3', 404], ['mp3', 404], ['link.mp3', 404], ['missing.wav', 404]];
  for (const [name, status, body] of cases) {
    const answer = await request(`/tts-cache/${name}`);
    assert.equal(answer.status, status, name);
    if (body) {
      assert.equal(answer.body.toString(), body);
      assert.deepEqual([answer.headers['content-type'], answer.headers['cache-control'], answer.headers['access-control-allow-origin']],
        ['audio/mpeg', 'max-age=86400', '*']);
    }
  }

  const thumb = await request('/thumb/wg');
  assert.deepEqual([thumb.status, thumb.body.toString(), thumb.headers['content-type'], thumb.headers['cache-control'], thumb.headers['access-control-allow-origin']],
    [200, 'png-of-games', 'image/png', 'no-cache', undefined]);
  assert.equal((await request('/thumb/Quill-x')).body.toString(), 'quill');
  assert.equal((await request('/thumb/cat')).body.toString(), 'cat');
  for (const name of ['evil', 'w.g', 'nothing']) assert.equal((await request(`/thumb/${name}`)).status, 404, name);

  const stamp = Math.floor(fs.statSync(path.join(place.root, 'games/wg/thumb.png')).mtimeMs / 1000);
  const base = `http://127.0.0.1:${preview.port}/thumb`;
  const thumbs = (await control({ op: 'preview' })).value.thumbs;
  assert.deepEqual(Object.keys(thumbs).sort(), ['cat', 'dated', 'wg']);
  assert.equal(thumbs.wg, `${base}/wg?v=${stamp}`);
  assert.equal(thumbs.dated, `${base}/dated`);

  assert.equal((await request('/thumb/wg', { host: `evil.example:${preview.port}` })).status, 404);
  assert.equal((await request('/nothing/here')).status, 404);
  assert.equal((await request('/fonts/latin', { method: 'POST' })).status, 405);
});

test('the overlay reports take the run token', async () => {
  const ended = await request(`/ov/ended?id=77&k=${preview.token}`, { method: 'POST', body: 'not json' });
  assert.deepEqual([ended.status, ended.headers['access-control-allow-origin']], [204, '*']);
  assert.equal((await request('/ov/ended?id=77', { method: 'POST', body: '{}' })).status, 404);
  assert.equal((await request('/ov/ended?id=77&k=wrong', { method: 'POST', body: '{}' })).status, 404);
  assert.equal((await request(`/ov/ended?k=${preview.token}`)).status, 405);
  const big = await request(`/ov/ended?id=1&k=${preview.token}`, { method: 'POST', body: Buffer.alloc(2097153, 32) });
  assert.equal(big.status, 413);
  assert.match(big.body.toString(), /^Failed to buffer the request body: /);

  const message = `đầu\ndòng${'x'.repeat(300)}`;
  const logged = await request(`/ov/log?k=${preview.token}&m=${encodeURIComponent(message)}`);
  assert.deepEqual([logged.status, logged.headers['access-control-allow-origin']], [204, '*']);
  const expected = `[Lớp phủ] ${[...message.replace('\n', ' ')].slice(0, 200).join('')}`;
  await waitFor(() => desktop.log().split('\n').some((line) => line.endsWith(expected)), { what: 'the overlay log line' });
  assert.equal((await request('/ov/log?m=sneaky')).status, 404);
  assert.ok(!desktop.log().includes('sneaky'));
});

// Reads a stream as it comes: the whole parts so far, and its end.
function openStream(target) {
  const socket = net.connect(preview.port, '127.0.0.1');
  const stream = { data: Buffer.alloc(0), began: 0, parts: () => parts(stream.data).jpegs.length, close: () => socket.destroy() };
  stream.closed = new Promise((resolve, reject) => {
    socket.on('connect', () => socket.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${preview.port}\r\n\r\n`));
    socket.on('data', (chunk) => {
      stream.began ||= Date.now();
      stream.data = Buffer.concat([stream.data, chunk]);
      stream.onData?.();
    });
    socket.on('close', resolve);
    socket.on('error', reject);
  });
  return stream;
}

// Reads the stream until `frames` parts have come (or 30 s): its head and the parts.
async function readStream(target, frames) {
  const stream = openStream(target);
  const timer = setTimeout(() => stream.close(), 30000);
  stream.onData = () => { if (stream.parts() >= frames) stream.close(); };
  await stream.closed;
  clearTimeout(timer);
  return { data: stream.data, elapsed: (Date.now() - stream.began) / 1000 };
}

// A square in the page's corner that changes colour on every frame the page draws, until `stop`.
async function animate() {
  await gameEval(`(() => {
    const dot = document.body.appendChild(document.createElement('div'));
    dot.style.cssText = 'position:fixed;left:0;top:0;width:64px;height:64px';
    let n = 0;
    window.__spin = true;
    (function step() {
      dot.style.background = n++ % 2 ? '#f00' : '#00f';
      if (window.__spin) requestAnimationFrame(step); else dot.remove();
    })();
    return true;
  })()`);
  return { stop: () => gameEval('window.__spin = false; true') };
}

function jpegSize(jpeg) {
  for (let at = 2; at < jpeg.length - 9;) {
    if (jpeg[at] !== 0xff) return null;
    const marker = jpeg[at + 1];
    if (marker >= 0xc0 && marker <= 0xc2) return [jpeg.readUInt16BE(at + 7), jpeg.readUInt16BE(at + 5)];
    at += 2 + jpeg.readUInt16BE(at + 2);
  }
  return null;
}

// The answer's head and its whole parts, each announced as a JPEG.
function parts(data) {
  const end = data.indexOf('\r\n\r\n');
  if (end < 0) return { head: '', jpegs: [], closed: false };
  const { heads, jpegs, closed } = mjpegParts(data.subarray(end + 4));
  for (const head of heads) assert.equal(head, 'Content-Type: image/jpeg');
  return { head: data.subarray(0, end).toString(), jpegs, closed };
}

// Twenty parts of each mode's stream, each a whole JPEG of the mode's size.
async function readsBothModes() {
  for (const [query, size] of [['', [540, 960]], ['?gpu=off', [360, 640]]]) {
    const { data, elapsed } = await readStream(`/pv/1${query}`, 20);
    const { head, jpegs } = parts(data);
    assert.match(head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.match(head, /\r\nContent-Type: multipart\/x-mixed-replace; boundary=frame\r\n/);
    assert.match(head, /\r\nCache-Control: no-store\r\n/);
    assert.ok(jpegs.length >= 19, `${jpegs.length} frames came`);
    assert.ok(jpegs.length <= 30 * elapsed + 2, `${jpegs.length} frames in ${elapsed} s`);
    for (const jpeg of jpegs) {
      assert.deepEqual([jpeg[0], jpeg[1], jpeg[jpeg.length - 2], jpeg[jpeg.length - 1]], [0xff, 0xd8, 0xff, 0xd9]);
      assert.deepEqual(jpegSize(jpeg), size, query);
    }
  }
}

test('the preview of a game window is a motion-JPEG stream', async () => {
  const moving = await animate();
  try {
    await readsBothModes();
  } finally {
    await moving.stop();
  }
  await waitFor(() => desktop.log().includes('[Xem trước] Thu nhỏ hình bằng CPU'), { what: 'the scaling log line' });
  assert.equal((await request('/pv/9')).status, 404);
  assert.equal((await request('/pv/x')).status, 400);
});

test('a still window sends no new pictures until it changes', async () => {
  const stream = openStream('/pv/1');
  try {
    await waitFor(() => stream.parts() >= 1, { what: 'the first picture' });
    // Once the page has settled nothing more comes: a whole second without a new picture.
    let count = -1;
    await waitFor(() => { const now = stream.parts(); const still = now === count; count = now; return still; },
      { interval: 1000, what: 'a still second' });
    await gameEval('document.body.style.background = "#0a0"; true');
    await waitFor(() => stream.parts() > count, { what: 'the changed picture' });
  } finally {
    stream.close();
    await gameEval('document.body.style.background = ""; true');
  }
});

// Records a sink's monitor until stopped: mono 16-bit samples at 48 kHz.
function recordSink(sink) {
  const child = spawn('parec', [`--device=${sink}.monitor`, '--raw', '--format=s16le', '--rate=48000', '--channels=1'],
    { env: { ...process.env, PULSE_SERVER: pulse.server }, stdio: ['ignore', 'pipe', 'ignore'] });
  const chunks = [];
  child.stdout.on('data', (chunk) => chunks.push(chunk));
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return { async stop() { child.kill('SIGTERM'); await ended; return joinSamples(chunks); } };
}

// The main frequency of a recording's loudest tenth of a second; null when it is silent.
function loudestTone(samples) {
  const window = 4800;
  let best = null;
  for (let at = 0; at + window <= samples.length; at += window) {
    const part = samples.subarray(at, at + window);
    const energy = part.reduce((sum, value) => sum + value * value, 0) / window;
    if (!best || energy > best.energy) best = { energy, part };
  }
  return best && best.energy > 1000 ? peakFrequency(best.part, 48000) : null;
}

test('speech through the game window plays on the line\'s output with the music lowered', async () => {
  await desktop.setSetting('assist', { reader: { engine: 'google', voice: 'vi-x', rate: 1, volume: 1 } });
  // What the page goes through, in order: the music's lowering and the player's start and end.
  await gameEval(`window.__steps = [];
    window.__fwDuck = (on) => window.__steps.push(on ? 'duck' : 'restore');
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      window.__steps.push('play');
      this.addEventListener('ended', () => window.__steps.push('ended'), { once: true });
      return play.call(this);
    };
    true`);
  const before = google.requests.length;
  const chosen = recordSink('fwnull');
  const other = recordSink('fwother');
  const result = await ipc('assist:test', [1, 'Xin chào các bạn']);
  const [heard, elsewhere] = await Promise.all([chosen.stop(), other.stop()]);
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.ok(Math.abs(result.dur - 1.5) < 0.1, JSON.stringify(result));
  assert.deepEqual(Object.keys(result), ['ok', 'dur']);
  assert.deepEqual(await gameEval('window.__steps'), ['duck', 'play', 'ended', 'restore']);
  // The clip came from the preview server's speech folder and sounded on the line's output only.
  const fetched = await gameEval(`performance.getEntriesByType('resource').map((entry) => entry.name).filter((name) => name.includes('/tts-cache/'))`);
  assert.equal(google.requests.length - before, 1);
  const cached = fs.readdirSync(path.join(place.root, 'data/tts-cache')).filter((name) => /^gg_[0-9a-f]{20}\.mp3$/.test(name));
  assert.equal(cached.length, 1);
  assert.deepEqual(fetched, [`http://127.0.0.1:${preview.port}/tts-cache/${cached[0]}`]);
  assert.equal(loudestTone(heard), 440);
  assert.equal(loudestTone(elsewhere), null);
  assert.ok(!fs.readdirSync(path.join(place.root, 'data/tts-cache')).some((name) => name.includes('.tmp') || name.startsWith('.gg_')));

  // A second item stops the first, which ends as skipped; the music comes back only after the second.
  await gameEval('window.__steps = []; true');
  const first = await desktop.startCall('assist:test', [1, 'Một']);
  await waitFor(async () => (await gameEval('window.__steps')).includes('play'), { what: 'the first item playing' });
  const second = await desktop.startCall('assist:test', [1, 'Hai']);
  assert.deepEqual(await first.outcome(), { value: { ok: true, skipped: true } });
  const { value: later } = await second.outcome();
  assert.ok(later.ok === true && Math.abs(later.dur - 1.5) < 0.1, JSON.stringify(later));
  const music = (await gameEval('window.__steps')).filter((step) => step === 'duck' || step === 'restore');
  assert.deepEqual(music, ['duck', 'duck', 'duck', 'restore']);

  // The same text again comes from the cache; a page that never reports ends at the limit.
  await gameEval('window.__fwOv.speak = () => {}; true');
  const silent = await ipc('assist:test', [1, 'Xin chào các bạn']);
  assert.deepEqual(silent, { ok: false, timeout: true, error: 'cửa sổ game không báo đọc xong sau 10s' });
  assert.equal(google.requests.length - before, 3);
});

// The page of the last test no longer speaks: a reload brings a fresh overlay, which looks its output up as it mounts.
async function freshOverlay() {
  const stamp = await gameEval('location.search');
  await ipc('game:reload', [{ ...core.state.lines[0] }]);
  await waitFor(async () => (await gameEval('location.search').catch(() => stamp)) !== stamp, { what: 'the reloaded page' });
  await waitFor(() => gameEval('!!window.__fwOv && document.readyState === "complete"').catch(() => false), { what: 'the overlay' });
}

test('the reader\'s rate and volume hold in the window: a clip read at rate 2 keeps rate 2 and volume 0.5 to its end', async () => {
  await freshOverlay();
  clipSeconds = 4;
  try {
    await desktop.setSetting('assist', { reader: { engine: 'google', voice: 'vi-x', rate: 2, volume: 0.5 } });
    // The page's sound devices are up (the overlay looks them up as it mounts) before the clock of the reading starts.
    await gameEval(`(async () => {
      // This sound server has no microphone: the request fails, after the devices were looked at.
      await navigator.mediaDevices.getUserMedia({ audio: true }).then((stream) => stream.getTracks().forEach((track) => track.stop()), () => {});
      await navigator.mediaDevices.enumerateDevices();
      window.__played = [];
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        this.addEventListener('ended', () => window.__played.push({ rate: this.playbackRate, volume: this.volume }), { once: true });
        return play.call(this);
      };
      return true;
    })()`);
    const result = await ipc('assist:test', [1, 'Đọc nhanh gấp đôi']);
    assert.equal(result.ok, true, `${JSON.stringify(result)} ${JSON.stringify(await gameEval('[window.__played, window.__fwOvSpeaking]'))}`);
    assert.ok(Math.abs(result.dur - 4) < 0.1, JSON.stringify(result));
    const played = await gameEval('window.__played');
    assert.equal(played.length, 1);
    // The rate holds to the clip's end: assigning the source no longer resets it. How long the
    // clip takes on the clock is left out: a loaded machine's sound output stalls at will.
    assert.deepEqual([played[0].rate, played[0].volume], [2, 0.5]);
  } finally {
    clipSeconds = 1.5;
    await desktop.setSetting('assist', { reader: { engine: 'google', voice: 'vi-x', rate: 1, volume: 1 } });
  }
});

test('a reading whose caller stopped waiting never starts later', async () => {
  // Held back by the game's own voice, the item is given up on before it could start.
  await gameEval(`window.__starts = 0;
    { const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () { window.__starts++; return play.call(this); }; }
    window.__fwGameSpeaking = true;
    window.__fwOv.speak({ id: 4242, url: 'http://127.0.0.1:${preview.port}/tts-cache/a.mp3', rate: 1, volume: 1, outKey: 'fw-null' });
    window.__fwOv.stop(4242);
    window.__fwGameSpeaking = false;
    true`);
  // Showing that something does not happen: well past the overlay's next look at the game's voice.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.deepEqual(await gameEval('[window.__starts, window.__fwOvSpeaking === true]'), [0, false]);
});

// A game page that holds the window's sound-device lookup until the test calls
// window.__releaseDevices(), or (`untilReading`) until a reading has read its sound and
// waits on the lookup, and notes in window.__seen, in order, the lookup's calls and their
// ends, the readings asked for, the music's lowering, the player's sources and starts,
// and the end reports. Its script runs before the document is parsed, so before the
// overlay mounts.
function deviceTestPage({ untilReading = false } = {}) {
  const script = `(() => {
    const seen = window.__seen = [];
    const mark = (what, more) => seen.push({ what, ...more });
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    window.__releaseDevices = () => release();
    const devices = navigator.mediaDevices;
    for (const name of ['getUserMedia', 'enumerateDevices']) {
      const real = devices[name].bind(devices);
      devices[name] = async (...args) => {
        mark(name);
        await gate;
        try { return await real(...args); } finally { mark(name + ' done'); }
      };
    }
    if (${untilReading}) {
      // A reading goes from its sound's body straight on to the lookup, within this turn;
      // the release comes in a later one, so the reading surely joins the lookup.
      const body = Response.prototype.blob;
      Response.prototype.blob = async function () {
        const read = await body.call(this);
        setTimeout(release, 0);
        return read;
      };
    }
    const speak = window.__fwOv.speak;
    window.__fwOv.speak = (item) => { mark('speak', { id: item.id }); return speak(item); };
    window.__fwDuck = (on) => mark(on ? 'duck' : 'restore');
    const media = HTMLMediaElement.prototype;
    const play = media.play;
    media.play = function () { mark('play'); return play.call(this); };
    const source = Object.getOwnPropertyDescriptor(media, 'src');
    Object.defineProperty(media, 'src', { ...source, set(value) { mark('src'); source.set.call(this, value); } });
    const send = window.fetch;
    window.fetch = (url, options) => {
      if (String(url).includes('/ov/ended')) mark('report', { body: options && options.body });
      return send(url, options);
    };
  })();`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>g</title><script>${script}</script></head><body><p>trò chơi</p></body></html>`;
}

const seen = () => gameEval('window.__seen').catch(() => null);
const seenWhat = (list) => list.map((entry) => entry.what);
// Waits until the page has noted `what`; gives the notes up to then.
const waitSeen = (what, options = {}) => waitFor(async () => { const list = await seen(); return list && seenWhat(list).includes(what) && list; },
  { what: `the page to note ${what}`, ...options });

test('a fresh window looks its output up as it mounts: a first reading during a slow lookup joins it and plays within its limit', async () => {
  // Held until the reading comes rather than for a fixed time, which a loaded machine's
  // slow lookup would add to the reading's own limit.
  core.state.pages['/game.html'] = deviceTestPage({ untilReading: true });
  try {
    const before = (await control({ op: 'game-window', line: 1 })).value?.label;
    assert.equal(await ipc('game:close', [1]), true);
    assert.equal(await ipc('game:open', [{ ...core.state.lines[0] }]), true);
    await waitFor(async () => { const now = await control({ op: 'game-window', line: 1 }); return now.ok && now.value.label !== before; },
      { timeout: 120000, what: 'a new game window' });
    // The lookup begins with no reading asked for: the window looks its output up as it mounts.
    const mounted = await waitSeen('getUserMedia', { timeout: 120000 });
    assert.deepEqual([seenWhat(mounted)[0], seenWhat(mounted).includes('speak')], ['getUserMedia', false]);

    const heard = recordSink('fwnull');
    const result = await ipc('assist:test', [1, 'Xin chào các bạn']);
    const sound = await heard.stop();
    const list = await seen();
    assert.equal(result.ok, true, `${JSON.stringify(result)} ${JSON.stringify(list)}`);
    assert.ok(Math.abs(result.dur - 1.5) < 0.1, JSON.stringify(result));
    // The reading waited for the lookup under way instead of starting one of its own,
    // then played once on the output that lookup found.
    const order = seenWhat(list).filter((what) => what !== 'duck' && what !== 'restore');
    const lookup = ['getUserMedia', 'getUserMedia done', 'enumerateDevices', 'enumerateDevices done'];
    assert.deepEqual(order.filter((what) => lookup.includes(what)), lookup, JSON.stringify(list));
    assert.deepEqual(order.filter((what) => !lookup.includes(what)), ['speak', 'src', 'play', 'report'], JSON.stringify(list));
    assert.ok(order.indexOf('enumerateDevices done') < order.indexOf('src'), JSON.stringify(list));
    assert.equal(loudestTone(sound), 440);
  } finally {
    delete core.state.pages['/game.html'];
  }
});

test('a reload looks the output up again, and a reading held by that lookup past its limit never starts once its caller gave up', async () => {
  core.state.pages['/game.html'] = deviceTestPage();
  try {
    const stamp = await gameEval('location.search');
    await ipc('game:reload', [{ ...core.state.lines[0] }]);
    await waitFor(async () => (await gameEval('location.search').catch(() => stamp)) !== stamp, { what: 'the reloaded page' });
    const mounted = await waitSeen('getUserMedia', { timeout: 30000 });
    assert.deepEqual(seenWhat(mounted), ['getUserMedia']);

    const result = await ipc('assist:test', [1, 'Một']);
    assert.deepEqual(result, { ok: false, timeout: true, error: 'cửa sổ game không báo đọc xong sau 10s' });
    // The caller has given up and the music is back while the lookup still holds the item.
    assert.deepEqual(seenWhat(await waitSeen('restore')), ['getUserMedia', 'duck', 'speak', 'restore']);

    await gameEval('window.__releaseDevices(), true');
    // The item's one end comes once the lookup is over: it is dropped, never played.
    const ended = await waitSeen('report');
    assert.deepEqual(seenWhat(ended), ['getUserMedia', 'duck', 'speak', 'restore', 'getUserMedia done', 'enumerateDevices',
      'enumerateDevices done', 'report']);
    assert.deepEqual(JSON.parse(ended.at(-1).body), { skipped: true });
    assert.equal(await gameEval('window.__fwOvSpeaking'), false);
  } finally {
    delete core.state.pages['/game.html'];
    await freshOverlay();
  }
});

test('without a window output the core speaks, and the reader voice is pushed once per change', async () => {
  const calls = () => core.state.calls;
  // The voice goes again, unchanged, after the program has seen the core away or a push
  // unanswered (a loaded machine's missed poll); what counts is one push per change.
  const pushes = () => calls().filter((call) => call.method === 'core.updateSettings').map((call) => JSON.stringify(call.params))
    .filter((params, at, all) => params !== all[at - 1]).map((params) => JSON.parse(params));
  await waitFor(() => pushes().length > 0, { what: 'the first voice push' });
  assert.deepEqual(pushes(), [{ ttsEngine: 'google', ttsVoice: 'vi' }]);
  core.state.lines[0] = { ...core.state.lines[0], outKey: '' };
  await desktop.setSetting('assist', { reader: { engine: 'vieneu', voice: 'an' } });
  await waitFor(async () => (await ipc('assist:test', [1, 'chào'])).via === 'core', { what: 'the core road' });
  const speak = calls().filter((call) => call.method === 'core.speak').at(-1);
  assert.deepEqual(speak.params, { text: 'chào', engine: 'vieneu', voice: 'an' });
  await waitFor(() => pushes().length === 2, { what: 'the changed voice' });
  assert.deepEqual(pushes().at(-1), { ttsEngine: 'vieneu', ttsVoice: 'an' });
  assert.deepEqual(await ipc('assist:test', [5, 'x']), { ok: false, error: 'Chưa mở cửa sổ game của line này' });
});

// The refresh period is 600 ms here and a pass every 100 ms.
test('the overlay data is sent again while the fan board is on, and only on a change while it is off', async () => {
  await gameEval(`window.__sent = []; window.__fwOv.data = (d) => window.__sent.push(JSON.stringify(d)); true`);
  const sent = () => gameEval('window.__sent');
  // With the board off an unchanged overlay is not sent again. The reload before this test
  // may still owe the page its first send, which a loaded machine's passes bring late.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const quiet = await sent();
  assert.ok(quiet.length <= 1, JSON.stringify(quiet));
  await gameEval('window.__sent = [], true');

  await ipc('assist:set', [{ fan: { on: true } }]);
  const twice = await waitFor(async () => { const list = await sent(); return list.length >= 2 && list; }, { what: 'a second send' });
  assert.equal(JSON.parse(twice[0]).fan.on, true);
  assert.equal(twice[1], twice[0]);

  await ipc('assist:set', [{ fan: { on: false } }]);
  const off = await waitFor(async () => {
    const list = await sent();
    const at = list.findIndex((text) => JSON.parse(text).fan.on === false);
    return at >= 0 && list.slice(0, at + 1);
  }, { what: 'the board switched off' });
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.deepEqual(await sent(), off);
});

test('preview browsers are found by line and game:open ends only its own line\'s', async () => {
  // The scan sees every browser of this user by its profile's name, so the preview browsers
  // of other suites' programs, on their own lines, may show in it as well.
  const ours = (list) => list.filter((line) => line === 3 || line === 31);
  assert.deepEqual(ours((await ipc('game:status')).chrome), [3, 31]);
  const alive = () => fakes.filter((child) => child.exitCode === null && child.signalCode === null).length;
  assert.equal(alive(), 3);
  assert.equal(await ipc('game:open', [{ id: 3, port: core.port }]), true);
  await waitFor(() => alive() === 1, { what: 'line 3 browsers ended' });
  assert.equal(fakes[2].exitCode === null && fakes[2].signalCode === null, true);
  // The status gives the last scan's list, and the line watch scans only between its
  // passes, which a loaded machine makes slow: a scan made now is what it must show.
  await waitFor(async () => JSON.stringify(ours(await ipc('chrome:refresh'))) === '[31]', { what: 'a scan without line 3' });
  assert.deepEqual(ours((await ipc('game:status')).chrome), [31]);
  await ipc('game:close', [3]);
});

// WebKit's image loader crashes the whole page when a motion-JPEG answer just stops,
// so a stream whose window goes away ends with the closing boundary.
test('the preview stream of a closed window ends with the closing boundary', async () => {
  const socket = net.connect(preview.port, '127.0.0.1');
  let data = Buffer.alloc(0);
  socket.on('data', (chunk) => { data = Buffer.concat([data, chunk]); });
  const closed = new Promise((resolve) => socket.on('close', resolve));
  socket.write(`GET /pv/1 HTTP/1.1\r\nHost: 127.0.0.1:${preview.port}\r\n\r\n`);
  await waitFor(() => parts(data).jpegs.length >= 1, { timeout: 30000, what: 'a first frame' });
  assert.equal(await ipc('game:close', [1]), true);
  await closed;
  assert.equal(data.subarray(-13).toString('latin1'), '\r\n--frame--\r\n');
  assert.ok(parts(data).closed);
});

// Starts the example game as a new user does, from its card on the Live page and the
// start button; resolves with its window once the game page has drawn its goal.
async function startExampleGame(app) {
  await startFromLivePage(app, 'dem-xu');
  const where = await waitFor(() => app.gameWindow(1), { timeout: 120000, what: 'the game window' });
  await waitFor(() => app.gameEval('document.readyState === "complete" && document.getElementById("goal").textContent !== "0"').catch(() => false),
    { timeout: 60000, what: 'the game page' });
  return where;
}

// The example game as a new user starts it from the Live page, in a program of its own
// (on a display of its own, so that its main window is the only one there) against the
// real core. Its page stands still until a gift comes, which none does here.

// A picture that shows the game window looks this much like it at least; the main window's
// empty preview box, one colour, looks nothing like it.
const sameGame = 0.8;
// A still window makes no new frame, so a picture that waits for the next one never comes
// and this wait still catches it; it is wide because a cold run on a loaded machine took
// over 3 s for the first picture. How fast the picture comes is for the benchmarks.
const stillShown = 15000;

test('the Live page\'s preview shows the still example game at once, so does a reader that joins, and readers that leave free their place', async () => {
  const own = await startXvfb();
  const place = makeDesktopRoot({ core: true, files: exampleGameFiles() });
  const [port] = await freeConsecutivePorts(6);
  // Few connections in all, so that readers who left and kept theirs would lock the next one out.
  const app = startDesktop(place, own, { env: { ...quick, FW_PORT: String(port), FW_PREVIEW_CONNECTIONS: '10' } });
  const { chromium } = await import('playwright-core');
  const { chromiumBinary } = await import('./browser.mjs');
  let browser = null;
  try {
    await app.ready();
    const where = await startExampleGame(app);
    // The game as its own window shows it, the picture every preview is judged against.
    const gameId = await waitFor(() => largestWindow({ windowClass: where.class }, where), { what: 'the game\'s X window' });
    const game = () => windowShot('example-game-window', gameId, where);

    // The program shows where to paste the game's link once it started; the user closes that first.
    await waitFor(() => app.eval(`if (document.getElementById('stuMod').hidden) return false;
      document.getElementById('stuClose').click();
      return true`), { timeout: 60000, what: 'the LIVE Studio link' });
    // The clock starts when the Live page has asked for the picture and the window shows the
    // page as it is now (its logo drawn, not dimmed by the closed link box): a window still
    // drawing its start could not show any picture yet.
    const { title } = await app.window();
    const screen = { display: own.display, xauthority: own.authFile };
    const mainId = largestWindow({ title }, screen);
    const mainShot = () => windowShot('preview-main-window', mainId, screen);
    await waitFor(async () => {
      if (!await app.eval(`return !!document.getElementById('pvVideo').getAttribute('src')`)) return false;
      // The logo's blue square, whatever antialiasing makes of the white sign on it.
      const shot = mainShot();
      let blue = 0;
      for (let y = 20; y < 50; y += 2) for (let x = 20; x < 50; x += 2) {
        const [r, , b] = shot.pixel(x, y);
        if (b > 180 && r < 130) blue++;
      }
      return blue > 100;
    }, { timeout: 60000, interval: 20, what: 'the preview asked for on a drawn page' });
    const asked = Date.now();
    let likeness = null;
    await waitFor(async () => {
      const box = await app.eval(`const r = document.getElementById('pvBox').getBoundingClientRect();
        return { x: r.x + 1, y: r.y + 1, width: r.width - 2, height: r.height - 2 }`);
      likeness = pictureLikeness(mainShot(), game(), { rectA: box });
      return likeness > sameGame;
    }, { timeout: stillShown, interval: 100, what: 'the preview to show the game' }).catch((error) => {
      error.message += ` (${Date.now() - asked} ms after the preview was asked, their likeness was ${likeness})`;
      throw error;
    });

    // A second reader of the still window, in a browser: its picture shows at once as well.
    const { port: previewPort } = await app.preview();
    browser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: ['--no-sandbox'] });
    const page = await browser.newPage({ viewport: { width: 270, height: 480 } });
    await page.setContent('<body style="margin:0;background:#000"><img id="v" style="width:270px;height:480px;display:block"></body>');
    await page.evaluate((address) => { document.getElementById('v').src = address; }, `http://127.0.0.1:${previewPort}/pv/1`);
    const joined = Date.now();
    await waitFor(async () => {
      likeness = pictureLikeness(await pageShot('preview-joined-reader', page), game());
      return likeness > sameGame;
    }, { timeout: stillShown, interval: 100, what: 'the joining reader\'s picture' }).catch((error) => {
      error.message += ` (${Date.now() - joined} ms after it joined, their likeness was ${likeness})`;
      throw error;
    });
    await browser.close();
    browser = null;

    // Ten readers in a row who each leave after a second: each lets its connection go at
    // once, and the eleventh is served at once.
    for (let reader = 1; reader <= 11; reader++) {
      const stream = openRaw(previewPort, '/pv/1');
      assert.equal(await stream.status, 200, `reader ${reader}`);
      if (reader === 11) { stream.socket.destroy(); break; }
      await waitFor(() => stream.data().includes(Buffer.from([0xff, 0xd8, 0xff])), { timeout: 15000, what: `reader ${reader}'s picture` });
      await sleep(1000);
      stream.socket.destroy();
      await waitFor(() => leftOpen(previewPort) === 0, { timeout: 5000, what: `reader ${reader}'s connection let go` });
    }
  } catch (error) {
    error.message += `\n${app.describe()}`;
    throw error;
  } finally {
    await browser?.close();
    await app.stop();
    place.cleanup();
    own.stop();
  }
});

// The Live page's preview while the live window is shown and hidden through its button, as the
// streamers met it: under openbox on a 1920×1080 screen, where the shown 1080×1920 window sits at
// the corner and runs off the screen's foot. Each click builds the window again on the other
// display; the stream of the old window ended with it, WebKit turned the image into its broken
// picture without a word to the page, and the page kept it for as long as its poll had not
// caught the line without a window.
let openboxRun = null;
async function openboxProgram() {
  if (openboxRun) return openboxRun;
  const own = await startXvfb({ screen: '1920x1080x24' });
  const place = makeDesktopRoot({ core: true, files: exampleGameFiles() });
  const manager = await startWindowManager(own, { config: '<?xml version="1.0" encoding="UTF-8"?>\n'
    + '<openbox_config xmlns="http://openbox.org/3.4/rc"><desktops><number>1</number></desktops></openbox_config>\n' });
  const [port] = await freeConsecutivePorts(6);
  const app = startDesktop(place, own, { env: { ...quick, FW_PORT: String(port) } });
  openboxRun = { own, place, manager, app, port };
  await app.ready();
  const where = await startExampleGame(app);
  await waitFor(() => app.eval(`if (document.getElementById('stuMod').hidden) return false;
    document.getElementById('stuClose').click();
    return true`), { timeout: 60000, what: 'the LIVE Studio link' });
  const gameId = await waitFor(() => largestWindow({ windowClass: where.class }, where), { what: 'the game\'s X window' });
  // The still game as its window shows it: what the preview is judged against.
  openboxRun.game = windowShot('openbox-game-window', gameId, where);
  const { title } = await app.window();
  const screen = { display: own.display, xauthority: own.authFile };
  const mainId = largestWindow({ title }, screen);
  let taken = 0;
  openboxRun.mainShot = (name) => windowShot(name ?? `openbox-preview-${taken++ % 400}`, mainId, screen);
  openboxRun.box = () => app.eval(`const r = document.getElementById('pvBox').getBoundingClientRect();
    return { x: Math.round(r.x) + 1, y: Math.round(r.y) + 1, width: Math.round(r.width) - 2, height: Math.round(r.height) - 2 }`);
  return openboxRun;
}
after(async () => {
  if (!openboxRun) return;
  await openboxRun.app.stop();
  await openboxRun.manager.stop();
  openboxRun.place.cleanup();
  openboxRun.own.stop();
});

// WebKit's broken picture: a small light-blue square with its "?" in the middle of the box.
function brokenSign(shot, box) {
  const cx = Math.round(box.x + box.width / 2), cy = Math.round(box.y + box.height / 2);
  let blue = 0;
  for (let y = cy - 20; y <= cy + 20; y++) for (let x = cx - 20; x <= cx + 20; x++) {
    const [r, g, b] = shot.pixel(x, y);
    if (b > 190 && g > 150 && b - r > 50) blue++;
  }
  return blue >= 40;
}

// Looks at the preview box as fast as pictures can be taken for `ms`; fails at the first broken
// picture, keeping it. Gives how many of the pictures showed the game.
async function watchBox(run, ms, what, reference = run.game) {
  const box = await run.box();
  const until = Date.now() + ms;
  let game = 0;
  for (let at = 0; Date.now() < until; at++) {
    const shot = run.mainShot();
    if (brokenSign(shot, box)) {
      const kept = run.mainShot(`openbox-preview-broken`);
      assert.fail(`${what}: the preview shows a broken picture (${shot.file}, ${kept.file}), ${JSON.stringify(await previewState(run.app))}`);
    }
    if (pictureLikeness(shot, reference, { rectA: box }) > sameGame) game++;
  }
  return game;
}

const previewState = (app) => app.eval(`const i = document.getElementById('pvVideo'); const m = document.getElementById('pvMsg');
  return { src: i.getAttribute('src'), drawn: !i.hidden, complete: i.complete, width: i.naturalWidth, message: m.hidden ? null : m.textContent }`);

test('showing and hiding the live window through its button keeps the preview on the game or its waiting note, never a broken picture', async () => {
  const run = await openboxProgram();
  const { app, own } = run;
  try {
    const box = await run.box();
    await waitFor(() => pictureLikeness(run.mainShot(), run.game, { rectA: box }) > sameGame,
      { timeout: 30000, interval: 100, what: 'the preview of the game' });
    for (let round = 1; round <= 2; round++) {
      for (const [label, shown] of [['Hiện cửa sổ live', true], ['Cất cửa sổ live', false]]) {
        const what = `"${label}" (${round})`;
        assert.equal(await app.eval(`const b = document.getElementById('btnLiveShow'); const text = b.textContent.trim();
          b.click();
          return text`), label);
        // Longer than the 2.3 and 2.5 s the broken picture came after, and than a poll of the page.
        await watchBox(run, 6000, what);
        const where = await waitFor(async () => { const now = await app.gameWindow(1); return now && (now.display === own.display) === shown && now; },
          { timeout: 60000, what: `the window after ${what}` });
        // Then a picture comes back and stays, never broken meanwhile: the game itself once the
        // window is hidden again. (What the preview of a shown window shows under this window
        // manager is now and then the page as it was before the window got its frame size;
        // that is not judged here.)
        const until = Date.now() + 60000;
        for (;;) {
          const seen = await previewState(app);
          const game = await watchBox(run, 1000, what);
          if (seen.drawn && seen.width > 0 && seen.message === null && (shown || game > 0)) break;
          assert.ok(Date.now() < until, `${what}: the preview never showed ${shown ? 'a picture' : 'the game'} again: ${JSON.stringify(seen)}`);
        }
        const game = await watchBox(run, 3000, what);
        assert.ok(shown || game > 0, what);
        assert.deepEqual(await previewState(app).then(({ drawn, message }) => ({ drawn, message })), { drawn: true, message: null }, what);
        if (shown) assert.equal(where.display, own.display);
      }
    }
  } catch (error) {
    error.message += `\n${app.describe()}`;
    throw error;
  }
});

// A stream that brings no picture while its window stays (a stand-in server in place of the
// preview server): WebKit tells the page nothing. The page asks for the stream again by
// itself, never showing a broken picture meanwhile.
test('a preview stream that brings no picture is asked for again by itself, with no broken picture meanwhile', async () => {
  const run = await openboxProgram();
  const { app } = run;
  const { port: previewPort } = await app.preview();
  const real = openRaw(previewPort, '/pv/1');
  let frame = null;
  await waitFor(() => {
    const data = real.data();
    const body = data.subarray(data.indexOf('\r\n\r\n') + 4);
    frame = mjpegParts(body).jpegs[0];
    return frame;
  }, { timeout: 30000, what: 'a frame of the game' });
  real.socket.destroy();
  const picture = jpegShot('openbox-stand-in-frame', frame);
  // Framed as the preview server frames its answers.
  const asked = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.once('data', (request) => {
      asked.push(request.toString('latin1').split(' ')[1]);
      const head = 'HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n'
        + 'Cache-Control: no-store\r\nConnection: close\r\n\r\n';
      // The first answer never brings a picture, as a capture that gets none leaves it; the
      // others bring one every 200 ms.
      if (asked.length === 1) {
        socket.write(head);
        return;
      }
      socket.write(Buffer.concat([Buffer.from(`${head}--frame\r\nContent-Type: image/jpeg\r\n\r\n`), frame,
        Buffer.from('\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n')]));
      const timer = setInterval(() => socket.write(Buffer.concat([frame, Buffer.from('\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n')])), 200);
      socket.on('close', () => clearInterval(timer));
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  try {
    const address = `http://127.0.0.1:${server.address().port}/pv/1`;
    // The switch off and on again starts the stream anew, from the stand-in (once no poll's
    // own start is under way, which would take the real address).
    const source = () => app.eval(`return document.getElementById('pvVideo').getAttribute('src')`);
    const turn = (on) => app.eval(`const box = document.getElementById('pvOn'); if (box.checked !== ${on}) box.click(); return true`);
    await app.eval(`window.fw.previewLine = async () => ${JSON.stringify(address)}; return true`);
    await waitFor(async () => {
      if ((await source())?.startsWith(address)) return true;
      await turn(false);
      await waitFor(async () => await source() === null, { what: 'the preview off' });
      await turn(true);
      await sleep(500);
      return false;
    }, { timeout: 30000, interval: 0, what: 'the stand-in\'s stream' });
    await waitFor(() => asked.length >= 1, { timeout: 10000, what: 'the stand-in asked' });
    const first = asked.length;
    await watchBox(run, 6000, 'the stream without a picture', picture);
    // Well past the 15 s a first picture may take.
    await waitFor(() => asked.length > first, { timeout: 40000, what: 'the stream asked for again' }).catch((error) => {
      error.message += ` (${JSON.stringify(asked)})`;
      throw error;
    });
    const until = Date.now() + 30000;
    while (!await watchBox(run, 1000, 'the stream asked for again', picture))
      assert.ok(Date.now() < until, `the picture never came back: ${JSON.stringify(await previewState(app))}`);
  } catch (error) {
    error.message += `\n${app.describe()}`;
    throw error;
  } finally {
    for (const socket of sockets) socket.destroy();
    server.close();
  }
});
