// The two local speech server scripts, run on the system Python with stand-in model
// packages: routing, limits, error texts, clone checks, the prompt cache, seeds,
// output formats and the refusal of requests that do not come from this machine.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { freePort, httpRequest, waitFor } from './harness.mjs';

const python = '/usr/bin/python3';
const repo = path.resolve(import.meta.dirname, '../..');
const standIns = path.join(repo, 'tests/fixtures/tts_stand_ins');
const children = [];
after(() => { for (const child of children) child.kill('SIGKILL'); });

// A PCM16 WAV file of a tone: `seconds` long, `channels` channels.
function wavSample(seconds, { channels = 1, rate = 16000 } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; i++) {
    const value = Math.round(8000 * Math.sin((2 * Math.PI * 220 * i) / rate));
    for (let c = 0; c < channels; c++) data.writeInt16LE(value, (i * channels + c) * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22); header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28); header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34); header.write('data', 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

async function startScript(script, args, { cwd, env = {} } = {}) {
  const port = await freePort();
  const folder = cwd ?? fs.mkdtempSync(path.join(os.tmpdir(), 'fw-tts-'));
  const log = path.join(folder, 'stand-in.log');
  const child = spawn(python, [path.join(repo, 'app/tts', script), String(port), ...args], {
    cwd: folder,
    env: { ...process.env, PYTHONPATH: standIns, FW_STANDIN_LOG: log, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const server = {
    port, folder, child, exited,
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    request: (options) => httpRequest(port, options),
    post: (route, body, headers = {}) => httpRequest(port, {
      method: 'POST', path: route, body: typeof body === 'string' ? body : JSON.stringify(body),
      headers: { 'content-type': 'application/json', ...headers },
    }),
    json: async (route, body) => {
      const answer = await server.post(route, body);
      return { status: answer.status, body: JSON.parse(answer.text), type: answer.headers['content-type'] };
    },
  };
  return server;
}

async function ready(server) {
  await waitFor(() => server.stdout.includes('\n') || server.child.exitCode !== null, { what: 'the first line', timeout: 20000 });
  await waitFor(async () => { try { return (await server.request({ path: '/health' })).status === 200; } catch { return false; } },
    { what: 'health', timeout: 20000 });
  return JSON.parse(server.stdout.split('\n')[0]);
}

const seedOf = (id) => crypto.createHash('sha256').update(id, 'utf8').digest().readUInt32BE(0) & 0x7fffffff;
const wavRate = (buffer) => buffer.readUInt32LE(24);
const b64 = (buffer) => buffer.toString('base64');

test('OmniVoice: without CUDA it says so and ends with code 3', async () => {
  const server = await startScript('omni_server.py', [], { env: { FW_STANDIN_CUDA: '0' } });
  assert.equal(await server.exited, 3);
  assert.deepEqual(JSON.parse(server.stdout), { type: 'error', error: 'Không thấy card NVIDIA (CUDA)' });
});

test('OmniVoice: health, routes, synthesis, seeds and formats', async () => {
  const server = await startScript('omni_server.py', ['model', 'voices']);
  const first = await ready(server);
  assert.equal(first.type, 'ready');
  assert.equal(first.opus, true);
  assert.equal(typeof first.loadSec, 'number');
  const load = server.calls().find((c) => c.kind === 'load');
  assert.deepEqual(load, { kind: 'load', path: 'model', options: { device_map: 'cuda:0', dtype: 'float16', low_cpu_mem_usage: 'True' }, tf32: true });
  assert.ok(fs.statSync(path.join(server.folder, 'voices/_game_refs')).isDirectory());

  for (const route of ['/health', '/health?x=1', '/healthz']) {
    const answer = await server.request({ path: route });
    assert.equal(answer.status, 200, route);
    assert.equal(answer.headers['content-type'], 'application/json; charset=utf-8');
    assert.deepEqual(JSON.parse(answer.text), { ok: true, ready: true, opus: true });
  }
  assert.deepEqual(JSON.parse((await server.request({ path: '/nothing' })).text), { ok: false });
  const postVoices = await server.json('/voices', {});
  assert.deepEqual([postVoices.status, postVoices.body], [404, { ok: false }]);

  const voices = JSON.parse((await server.request({ path: '/voices' })).text);
  assert.deepEqual(voices.map((v) => v.id), ['nu', 'nu-cao', 'nu-tram', 'nam', 'nam-tram', 'ba', 'ong']);
  assert.deepEqual(voices[1], { id: 'nu-cao', label: 'Nữ trẻ – giọng cao', kind: 'preset' });

  for (const text of ['', '   ', null]) {
    const empty = await server.json('/tts', { text, voice: 'nu' });
    assert.deepEqual([empty.status, empty.body], [400, { ok: false, error: 'Thiếu text' }]);
  }

  const cases = [
    { format: 'OPUS', type: 'audio/ogg', magic: 'OggS' },
    { format: 'wav', type: 'audio/wav', magic: 'RIFF' },
    { format: 'mp3', type: 'audio/wav', magic: 'RIFF' },
    { format: undefined, type: 'audio/wav', magic: 'RIFF' },
  ];
  for (const { format, type, magic } of cases) {
    const answer = await server.post('/tts', { text: 'xin chào', voice: 'nam', format });
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['content-type'], type, String(format));
    assert.equal(answer.body.subarray(0, 4).toString(), magic);
    assert.equal(Number(answer.headers['content-length']), answer.body.length);
    if (magic === 'RIFF') assert.equal(wavRate(answer.body), 24000);
  }

  // A voice that is no preset reads with the first preset's words but its own seed,
  // and reads the same text the same way each time.
  const abc1 = await server.post('/tts', { text: 'một hai', voice: 'abc' });
  const abc2 = await server.post('/tts', { text: 'một hai', voice: 'abc' });
  assert.deepEqual(abc1.body, abc2.body);
  await server.post('/tts', { text: 'x'.repeat(401) });
  const generated = server.calls().filter((c) => c.kind === 'generate');
  const abc = generated.at(-2);
  assert.equal(abc.instruct, 'female, young adult, moderate pitch');
  assert.equal(abc.seed, seedOf('abc'));
  assert.equal(abc.seed, 980948671);
  assert.equal(seedOf('nu'), 814141254);
  assert.deepEqual([abc.language, abc.num_step], ['vi', 32]);
  const long = generated.at(-1);
  assert.equal(long.text.length, 400);
  assert.equal(long.seed, seedOf('nu'));

  const missing = await server.json('/tts', { text: 'a', voice: 'clone:0123456789' });
  assert.deepEqual([missing.status, missing.body], [404, { ok: false, error: "'Không có giọng clone:0123456789'" }]);
  const bad = await server.post('/tts', '{not json');
  assert.equal(bad.status, 500);
  assert.equal(JSON.parse(bad.text).ok, false);
});

test('OmniVoice: clone checks, prompt cache and deleting', async () => {
  const server = await startScript('omni_server.py', ['model', 'voices']);
  await ready(server);
  const voicesDir = path.join(server.folder, 'voices');
  const folders = () => fs.readdirSync(voicesDir).filter((n) => n !== '_game_refs');
  const refusals = [
    [{ name: '  ', text: 'lời', audio_b64: b64(wavSample(4)) }, 'Cần tên giọng và lời đúng trong file mẫu'],
    [{ name: 'A', text: '', audio_b64: b64(wavSample(4)) }, 'Cần tên giọng và lời đúng trong file mẫu'],
    [{ name: 'A', text: 'lời', audio_b64: b64(Buffer.alloc(999, 1)) }, 'File mẫu rỗng hoặc quá lớn (tối đa 25 MB)'],
    [{ name: 'A', text: 'lời', audio_b64: b64(Buffer.alloc(26214401, 1)) }, 'File mẫu rỗng hoặc quá lớn (tối đa 25 MB)'],
    [{ name: 'A', text: 'lời', audio_b64: b64(Buffer.alloc(5000, 7)) }, 'Không đọc được file (dùng mp3 / wav / ogg / flac)'],
    [{ name: 'A', text: 'lời', audio_b64: b64(wavSample(2.9)) }, 'File mẫu quá ngắn, cần ít nhất 3 giây'],
    [{ name: 'A', text: 'hỏng', audio_b64: b64(wavSample(4)) }, 'Clone lỗi: mẫu không dùng được'],
  ];
  for (const [body, error] of refusals) {
    const answer = await server.json('/clone', body);
    assert.deepEqual([answer.status, answer.body], [400, { ok: false, error }]);
  }
  assert.deepEqual(folders(), []);
  const malformed = await server.json('/clone', { name: 'A', text: 'b', audio_b64: 'abc' });
  assert.equal(malformed.status, 500);

  // Stereo is mixed to mono and a long sample is cut to 20 seconds.
  const made = await server.json('/clone', { name: '  Giọng   của\ttôi ', text: ' lời  mẫu ', audio_b64: b64(wavSample(25, { channels: 2 })) });
  assert.equal(made.status, 200);
  assert.match(made.body.id, /^clone:[0-9a-f]{10}$/);
  const folder = path.join(voicesDir, made.body.id.slice(6));
  const meta = JSON.parse(fs.readFileSync(path.join(folder, 'meta.json'), 'utf8'));
  assert.deepEqual([meta.name, meta.text], ['Giọng của tôi', 'lời mẫu']);
  assert.ok(fs.readFileSync(path.join(folder, 'meta.json'), 'utf8').includes('Giọng'));
  const prompt = server.calls().filter((c) => c.kind === 'prompt').at(-1);
  assert.deepEqual([prompt.channels, prompt.seconds], [1, 20]);

  const listed = JSON.parse((await server.request({ path: '/voices' })).text).at(-1);
  assert.deepEqual(listed, { id: made.body.id, label: 'Giọng của tôi', kind: 'clone' });

  // The clone's prompt was built while cloning: reading with it builds none again.
  const before = server.calls().filter((c) => c.kind === 'prompt').length;
  const spoken = await server.post('/tts', { text: 'chào', voice: made.body.id });
  assert.equal(spoken.status, 200);
  assert.equal(server.calls().filter((c) => c.kind === 'prompt').length, before);
  assert.equal(server.calls().filter((c) => c.kind === 'generate').at(-1).seed, seedOf(made.body.id));

  // The id in other letter case, when its random hex has letters at all (all digits: about 1 in 100).
  const otherCase = made.body.id.toUpperCase().replace('CLONE', 'clone');
  const others = otherCase === made.body.id ? [] : [[otherCase, 400]];
  for (const [id, status] of [...others, ['game:x:y', 400], ['nu', 400], ['clone:0123456789', 200]]) {
    const answer = await server.json('/voice/delete', { id });
    assert.equal(answer.status, status, id);
    if (status === 400) assert.equal(answer.body.error, 'Chỉ xoá được giọng đã clone');
  }
  assert.equal((await server.json('/voice/delete', { id: made.body.id })).status, 200);
  assert.equal(fs.existsSync(folder), false);
  assert.equal((await server.json('/tts', { text: 'a', voice: made.body.id })).status, 404);
});

test('OmniVoice: game voices stay inside their game folder and are read afresh', async () => {
  const place = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-tts-'));
  const games = path.join(place, 'games');
  fs.mkdirSync(path.join(games, 'quiz/sound'), { recursive: true });
  fs.writeFileSync(path.join(games, 'quiz/sound/host.wav'), wavSample(4));
  fs.writeFileSync(path.join(place, 'outside.wav'), wavSample(4));
  const entries = [
    { name: 'host', ref: 'sound/host.wav', text: 'chào cả nhà', label: 'MC' },
    { name: 'escape', ref: '../../outside.wav', text: 'x' },
    { name: 'absent', ref: 'sound/none.wav', text: 'x' },
  ];
  fs.writeFileSync(path.join(games, 'quiz/omni_voices.json'), JSON.stringify(entries));
  const server = await startScript('omni_server.py', ['model', 'voices', games], { cwd: place });
  await ready(server);
  const gameVoices = async () => JSON.parse((await server.request({ path: '/voices' })).text).filter((v) => v.kind === 'game');
  assert.deepEqual(await gameVoices(), [{ id: 'game:quiz:host', label: 'MC', kind: 'game' }]);
  assert.equal((await server.json('/tts', { text: 'a', voice: 'game:quiz:escape' })).status, 404);
  assert.equal((await server.post('/tts', { text: 'a', voice: 'game:quiz:host' })).status, 200);
  const prompt = server.calls().filter((c) => c.kind === 'prompt').at(-1);
  assert.equal(prompt.ref_text, 'chào cả nhà');

  // A non-WAV reference is converted once into the reference cache.
  const ogg = await server.post('/tts', { text: 'a', voice: 'nu', format: 'opus' });
  fs.writeFileSync(path.join(games, 'quiz/sound/guest.ogg'), ogg.body);
  fs.writeFileSync(path.join(games, 'quiz/omni_voices.json'), JSON.stringify([...entries, { name: 'guest', ref: 'sound/guest.ogg', text: 'khách' }]));
  assert.deepEqual((await gameVoices()).map((v) => v.label), ['MC', 'guest']);
  assert.equal((await server.post('/tts', { text: 'a', voice: 'game:quiz:guest' })).status, 200);
  const converted = fs.readdirSync(path.join(place, 'voices/_game_refs'));
  const digest = crypto.createHash('sha1').update(fs.realpathSync(path.join(games, 'quiz/sound/guest.ogg'))).digest('hex').slice(0, 16);
  assert.deepEqual(converted, [`${digest}.wav`]);
});

test('VieNeu: health, voices, synthesis, clone and delete', async () => {
  const server = await startScript('vieneu_server_opus.py', []);
  const first = await ready(server);
  assert.deepEqual([first.type, first.voices, first.opus], ['ready', 2, true]);
  assert.deepEqual(JSON.parse((await server.request({ path: '/health' })).text), { ok: true, ram: true, opus: true, clone: true });
  assert.deepEqual(JSON.parse((await server.request({ path: '/voices' })).text),
    [{ id: 'huyen', label: 'Ngọc Huyền' }, { id: 'an', label: 'Bình An' }]);

  const empty = await server.json('/tts', { text: '  ' });
  assert.deepEqual([empty.status, empty.body], [400, { ok: false, error: 'Thiếu text' }]);
  const wav = await server.post('/tts', { text: 'x'.repeat(401) });
  assert.equal(wav.headers['content-type'], 'audio/wav');
  assert.equal(wavRate(wav.body), 48000);
  const ogg = await server.post('/tts', { text: 'chào', voice: 'huyen', format: 'Opus' });
  assert.equal(ogg.headers['content-type'], 'audio/ogg');
  assert.equal(ogg.body.subarray(0, 4).toString(), 'OggS');
  const infers = server.calls().filter((c) => c.kind === 'infer');
  assert.deepEqual([infers[0].text.length, infers[0].voice, infers[0].ref_audio], [400, null, null]);
  assert.equal(infers[1].voice, 'huyen');
  const refused = await server.json('/tts', { text: 'a', voice: 'hỏng' });
  assert.deepEqual([refused.status, refused.body], [500, { ok: false, error: 'giọng không dùng được' }]);

  const unrouted = await server.json('/nothing', {});
  assert.deepEqual([unrouted.status, unrouted.body], [404, { ok: false }]);
  assert.equal((await server.post('/nothing', '{bad')).status, 500);

  const refusals = [
    [{ audio_b64: b64(wavSample(4)) }, 'Cần tên giọng'],
    [{ name: 'A', audio_b64: b64(Buffer.alloc(10)) }, 'File mẫu rỗng hoặc quá lớn (tối đa 25 MB)'],
    [{ name: 'A', audio_b64: b64(Buffer.alloc(4000, 3)) }, 'Không đọc được file (dùng mp3 / wav / ogg / flac)'],
    [{ name: 'A', audio_b64: b64(wavSample(2.9)) }, 'File mẫu quá ngắn, cần ít nhất 3 giây'],
  ];
  for (const [body, error] of refusals) {
    const answer = await server.json('/clone', body);
    assert.deepEqual([answer.status, answer.body], [400, { ok: false, error }]);
  }
  const voicesDir = path.join(server.folder, 'voices');
  assert.deepEqual(fs.readdirSync(voicesDir), []);

  const made = await server.json('/clone', { name: 'Tôi', audio_b64: b64(wavSample(22, { channels: 2 })) });
  assert.equal(made.status, 200);
  const test = server.calls().filter((c) => c.kind === 'infer').at(-1);
  assert.deepEqual([test.text, test.channels, test.seconds], ['Xin chào.', 1, 20]);
  assert.deepEqual(JSON.parse((await server.request({ path: '/voices' })).text).at(-1), { id: made.body.id, label: 'Tôi', kind: 'clone' });
  assert.equal((await server.post('/tts', { text: 'a', voice: made.body.id })).status, 200);
  assert.equal(server.calls().filter((c) => c.kind === 'infer').at(-1).ref_audio, `voices/${made.body.id.slice(6)}/ref.wav`);
  const missing = await server.json('/tts', { text: 'a', voice: 'clone:abcdefabcd' });
  assert.deepEqual([missing.status, missing.body.error], [404, "'Không có giọng clone:abcdefabcd'"]);
  assert.equal((await server.json('/voice/delete', { id: 'clone:ABCDEFABCD' })).status, 400);
  assert.equal((await server.json('/voice/delete', { id: made.body.id })).status, 200);
  assert.deepEqual(fs.readdirSync(voicesDir), []);
});

test('VieNeu: a sample the engine rejects leaves no folder', async () => {
  const server = await startScript('vieneu_server_opus.py', [], { env: { FW_STANDIN_REJECT: '1' } });
  await ready(server);
  const answer = await server.json('/clone', { name: 'A', audio_b64: b64(wavSample(4)) });
  assert.deepEqual([answer.status, answer.body], [400, { ok: false, error: 'Clone lỗi: giọng không dùng được' }]);
  assert.deepEqual(fs.readdirSync(path.join(server.folder, 'voices')), []);
  assert.match(server.stderr, /Traceback/);
});

test('both servers refuse requests that do not come from this machine, and bad bodies', async () => {
  for (const script of ['omni_server.py', 'vieneu_server_opus.py']) {
    const server = await startScript(script, []);
    await ready(server);
    const host = `127.0.0.1:${server.port}`;
    const refused = [
      { path: '/voices', headers: { origin: 'http://evil.example' }, status: 403 },
      { path: '/voices', headers: { host: `evil.example:${server.port}` }, status: 403 },
      { path: '/voices', headers: { host: '127.0.0.1' }, status: 403 },
      { method: 'POST', path: '/voice/delete', headers: { host, 'content-type': 'text/plain' }, body: '{"id":"clone:0123456789"}', status: 415 },
      { method: 'POST', path: '/tts', headers: { host, 'content-type': 'application/json', 'content-length': '-5' }, status: 400 },
    ];
    for (const { status, ...request } of refused) {
      const answer = await server.request(request);
      assert.equal(answer.status, status, `${script} ${JSON.stringify(request)}`);
      assert.equal(JSON.parse(answer.text).ok, false);
    }
    assert.equal((await server.request({ path: '/health', headers: { host: `localhost:${server.port}` } })).status, 200);
    // A body over the limit is refused unread, and the connection is closed.
    const big = await server.request({ method: 'POST', path: '/tts', headers: { host, 'content-type': 'application/json', 'content-length': '41943041' } });
    assert.equal(big.status, script.startsWith('omni') ? 500 : 413);
    assert.equal(big.headers.connection, 'close');
    assert.equal(JSON.parse(big.text).error, 'Yêu cầu quá lớn');
    if (script.startsWith('omni')) {
      const overTts = await server.request({ method: 'POST', path: '/tts', headers: { host, 'content-type': 'application/json', 'content-length': '1048577' } });
      assert.equal(overTts.status, 500);
    }
  }
});
