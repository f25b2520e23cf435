// Speech synthesis through /api/tts of the real core, with local fakes for Google
// and the two local speech servers.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freePort, httpRequest, sleep, useCore, waitFor } from './harness.mjs';
import { fakeGoogle, fakeLocal, googleAudio, oggAudio } from './speech_fakes.mjs';

const digest = (key) => crypto.createHash('sha1').update(`fw1::${key}`).digest('hex').slice(0, 20);
const googleName = (text, voice = 'vi') => `gg_${digest(`gg::${voice}::${text}`)}.mp3`;

const speak = async (core, body, { headers = {}, raw, target = '/api/tts' } = {}) => {
  const answer = await httpRequest(core.port, {
    method: 'POST', path: target,
    headers: { 'content-type': 'application/json', ...headers },
    body: raw ?? JSON.stringify(body),
  });
  let json = null;
  try { json = JSON.parse(answer.text); } catch { /* not JSON */ }
  return { status: answer.status, json, text: answer.text, headers: answer.headers };
};

const cacheFile = (core, name) => path.join(core.dataDir, 'tts-cache', name);

let google;
let vieneu;
let omni;
let closedPort;
const environment = () => ({
  FW_TTS_GOOGLE_SITE: google.url,
  FW_TTS_VIENEU_URL: `${vieneu.url}/tts`,
  FW_TTS_OMNI_URL: `${omni.url}/tts`,
});

before(async () => {
  google = await fakeGoogle();
  vieneu = await fakeLocal();
  omni = await fakeLocal();
  closedPort = await freePort();
});
after(async () => {
  await google.close();
  await vieneu.close();
  await omni.close();
});

describe('the speech cache', () => {
  test('a file over 100 bytes is a hit, one of exactly 100 is made again', async (t) => {
    const core = await useCore(t, { env: environment() });
    const hit = googleName('xin chào bạn');
    fs.writeFileSync(cacheFile(core, hit), Buffer.alloc(101, 3));
    const sent = google.requests.length;
    const first = await speak(core, { text: '  xin   chào *bạn*  ' });
    assert.equal(first.status, 200);
    assert.equal(first.headers['content-type'], 'application/json');
    assert.equal(first.text, `{"ok":true,"cached":true,"voice":"vi","url":"/tts-cache/${hit}"}`);
    assert.equal(google.requests.length, sent, 'a hit asks no engine');

    const small = googleName('một trăm');
    fs.writeFileSync(cacheFile(core, small), Buffer.alloc(100, 3));
    const made = await speak(core, { text: 'một trăm' });
    assert.equal(made.text, `{"ok":true,"voice":"vi","url":"/tts-cache/${small}"}`);
    assert.deepEqual(fs.readFileSync(cacheFile(core, small)), googleAudio('một trăm'));
    const again = await speak(core, { text: 'một trăm' });
    assert.equal(again.json.cached, true);

    const empty = await speak(core, { text: '*** ###' });
    assert.equal(empty.status, 200);
    assert.equal(empty.text, '{"ok":false,"error":"Empty text"}');
  });
});

describe('Google speech', () => {
  test('the query, the pieces in order, and a refusal', async (t) => {
    const core = await useCore(t, { env: environment() });
    const sent = google.requests.length;
    const answer = await speak(core, { text: 'Xin chào & 100% bạn', voice: 'en' });
    assert.equal(answer.text, `{"ok":true,"voice":"en","url":"/tts-cache/${googleName('Xin chào & 100% bạn', 'en')}"}`);
    const request = google.requests[sent];
    assert.equal(request.method, 'GET');
    assert.equal(request.path, '/translate_tts');
    assert.equal(request.rawQuery, 'ie=UTF-8&client=tw-ob&tl=en&q=Xin+ch%C3%A0o+%26+100%25+b%E1%BA%A1n');
    assert.equal(request.headers['user-agent'], 'Mozilla/5.0');

    // 67 five-letter words make 401 characters: pieces of 31, 31 and 5 words.
    const words = Array.from({ length: 67 }, (_, i) => `w${String(i).padStart(3, '0')}x`);
    const text = words.join(' ');
    const before = google.requests.length;
    const long = await speak(core, { text });
    assert.equal(long.json.ok, true);
    const pieces = google.requests.slice(before).map((r) => new URLSearchParams(r.rawQuery).get('q'));
    assert.deepEqual(pieces, [words.slice(0, 31).join(' '), words.slice(31, 62).join(' '), words.slice(62).join(' ')]);
    for (const r of google.requests.slice(before)) assert.equal(new URLSearchParams(r.rawQuery).get('tl'), 'vi');
    assert.deepEqual(fs.readFileSync(cacheFile(core, googleName(text))), Buffer.concat(pieces.map(googleAudio)));

    // A text of many pieces is read only up to its first eight.
    const many = Array.from({ length: 12 * 31 }, (_, i) => `m${String(i).padStart(3, '0')}x`).join(' ');
    const beforeMany = google.requests.length;
    assert.equal((await speak(core, { text: many })).json.ok, true);
    assert.equal(google.requests.length - beforeMany, 8);

    const answerOf = google.answer;
    google.answer = () => ({ status: 429, body: 'slow down' });
    t.after(() => { google.answer = answerOf; });
    const refused = await speak(core, { text: 'bị từ chối' });
    assert.equal(refused.text, '{"ok":false,"error":"Google từ chối (429)"}');
    assert.equal(fs.existsSync(cacheFile(core, googleName('bị từ chối'))), false);
  });
});

describe('the local speech servers', () => {
  test('the POST body and the file type by content type or by the Ogg mark', async (t) => {
    const core = await useCore(t, { env: environment() });
    const sent = vieneu.requests.length;
    const answer = await speak(core, { text: 'chào Ngọc', engine: 'vieneu', voice: 'Ngọc' });
    const name = `vn_${digest('vn::Ngọc::chào Ngọc')}.ogg`;
    assert.equal(answer.text, `{"ok":true,"voice":"Ngọc","url":"/tts-cache/${name}"}`);
    const request = vieneu.requests[sent];
    assert.equal(request.method, 'POST');
    assert.equal(request.path, '/tts');
    assert.equal(request.headers['content-type'], 'application/json');
    assert.equal(request.body, '{"text":"chào Ngọc","voice":"Ngọc","format":"opus"}');
    assert.deepEqual(fs.readFileSync(cacheFile(core, name)), oggAudio);

    const replies = [
      [{ 'content-type': 'audio/wav' }, Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(200)]), 'wav'],
      [{}, oggAudio, 'ogg'],
      [{ 'content-type': 'Audio/Opus' }, Buffer.alloc(200, 1), 'ogg'],
      [{}, Buffer.alloc(200, 1), 'wav'],
    ];
    const respond = omni.answer;
    t.after(() => { omni.answer = respond; });
    for (const [index, [headers, body, extension]] of replies.entries()) {
      omni.answer = () => ({ headers, body });
      const text = `kiểu ${index}`;
      const made = await speak(core, { text, engine: 'omni', voice: '' });
      assert.equal(made.text, `{"ok":true,"voice":"","url":"/tts-cache/om_${digest(`om::::${text}`)}.${extension}"}`);
      assert.equal(omni.requests.at(-1).body, `{"text":"kiểu ${index}","format":"opus"}`);
    }
  });

  test('a server that is down falls back to Google with one warning, unless forbidden', async (t) => {
    const core = await useCore(t, {
      env: { ...environment(), FW_TTS_VIENEU_URL: `http://127.0.0.1:${closedPort}/tts` },
    });
    const fallback = await speak(core, { text: 'thay bằng Google', engine: 'vieneu', voice: 'Ngọc' });
    assert.equal(fallback.text, `{"ok":true,"voice":"vi","url":"/tts-cache/${googleName('thay bằng Google')}"}`);
    for (let i = 0; i < 20; i++)
      assert.equal((await speak(core, { text: `lần ${i}`, engine: 'vieneu', raw: undefined })).json.ok, true);
    const warnings = core.stderr.split('\n').filter((row) => row.includes('đọc tạm bằng Google'));
    assert.equal(warnings.length, 1, core.describe());
    assert.match(warnings[0], /^\[Giọng đọc\] VieNeu không đọc được \(.+\) -> đọc tạm bằng Google$/);

    for (const raw of ['{"text":"không thay","engine":"vieneu","nofallback":true}', '{"text":"không thay","engine":"vieneu","nofallback":1}']) {
      const refused = await speak(core, null, { raw });
      assert.equal(refused.json.ok, false, raw);
      assert.match(refused.json.error, /connect/i);
      assert.deepEqual(Object.keys(refused.json), ['ok', 'error']);
    }
    for (const raw of ['{"text":"vẫn thay","engine":"vieneu","nofallback":1.0}', '{"text":"vẫn thay","engine":"vieneu","nofallback":"1"}'])
      assert.equal((await speak(core, null, { raw })).json.ok, true, raw);
  });
});

describe('requests in flight', () => {
  test('two identical requests at the same time make one synthesis', async (t) => {
    const core = await useCore(t, { env: environment() });
    const sent = vieneu.requests.length;
    const release = vieneu.hold();
    t.after(release);
    const first = speak(core, { text: 'cùng một câu', engine: 'vieneu', voice: 'a' });
    await waitFor(() => vieneu.requests.length > sent, { what: 'the first synthesis' });
    const second = speak(core, { text: 'cùng  một câu', engine: 'vieneu', voice: 'a' });
    // The second request must be in before the first one ends; it never reaches the engine.
    await sleep(300);
    release();
    const [a, b] = await Promise.all([first, second]);
    assert.equal(a.text, b.text);
    assert.equal(a.json.ok, true);
    assert.equal(a.json.cached, undefined);
    assert.equal(vieneu.requests.length, sent + 1);
    const third = await speak(core, { text: 'cùng một câu', engine: 'vieneu', voice: 'a' });
    assert.equal(third.json.cached, true);
  });

  test('a request whose caller went away still answers the requests that joined it', async (t) => {
    const core = await useCore(t, { env: environment() });
    const sent = vieneu.requests.length;
    const release = vieneu.hold();
    t.after(release);
    const body = JSON.stringify({ text: 'người gọi đã đi', engine: 'vieneu' });
    const leader = http.request({ host: '127.0.0.1', port: core.port, method: 'POST', path: '/api/tts', agent: false });
    leader.on('error', () => {});
    leader.end(body);
    await waitFor(() => vieneu.requests.length > sent, { what: 'the synthesis' });
    leader.destroy();
    const waiter = speak(core, { text: 'người gọi đã đi', engine: 'vieneu' });
    await sleep(300);
    release();
    const answer = await waiter;
    assert.equal(answer.json.ok, true);
    assert.equal(vieneu.requests.length, sent + 1);
    assert.equal((await speak(core, { text: 'người gọi đã đi', engine: 'vieneu' })).json.cached, true);
  });
});

describe('the speech route', () => {
  test('empty text, a body over 2 MiB, another site, GET equals POST, the line settings', async (t) => {
    const core = await useCore(t, {
      env: environment(),
      files: { 'data/core.json': JSON.stringify({ ttsEngine: 'omni', ttsVoice: 'giọng' }) },
    });
    for (const text of ['', '   ', null]) {
      const empty = await speak(core, { text });
      assert.equal(empty.status, 400);
      assert.equal(empty.text, '{"ok":false,"error":"Thiếu text"}');
    }
    const big = await speak(core, null, { raw: JSON.stringify({ text: 'x'.repeat(3 * 1024 * 1024) }) });
    assert.equal(big.status, 413);

    const crossSite = await speak(core, { text: 'ở trang khác' }, { headers: { 'sec-fetch-site': 'cross-site' } });
    assert.equal(crossSite.status, 403);
    assert.equal(crossSite.text, '{"ok":false}');
    for (const site of ['same-origin', 'none'])
      assert.equal((await speak(core, { text: 'trang nhà', engine: 'google' }, { headers: { 'sec-fetch-site': site } })).status, 200);

    // No engine in the request: the line's engine and voice, whatever voice was asked for.
    const sent = omni.requests.length;
    const post = await speak(core, { text: 'cài đặt của line', voice: 'khác', prio: 2 });
    assert.equal(post.json.voice, 'giọng');
    assert.equal(omni.requests[sent].body, '{"text":"cài đặt của line","voice":"giọng","format":"opus"}');
    const get = await httpRequest(core.port, { path: `/api/tts?text=${encodeURIComponent('cài đặt của line')}&voice=kh%C3%A1c&prio=2` });
    assert.equal(get.status, 200);
    assert.deepEqual(JSON.parse(get.text), { ...post.json, cached: true });
    assert.deepEqual(Object.keys(JSON.parse(get.text)), ['ok', 'cached', 'voice', 'url']);
    // A body text that is null falls back to the query; an engine in another case is ignored.
    const mixed = await httpRequest(core.port, {
      method: 'POST', path: `/api/tts?text=${encodeURIComponent('cài đặt của line')}`,
      body: '{"text":null,"engine":"Google"}',
    });
    assert.equal(JSON.parse(mixed.text).voice, 'giọng');
    // A voice of bytes that are no UTF-8 comes back readable.
    const odd = await httpRequest(core.port, { method: 'POST', path: '/api/tts?voice=%FF', body: '{"text":"giọng lạ","engine":"omni"}' });
    assert.equal(odd.status, 200);
    assert.equal(JSON.parse(odd.text).voice, '\uFFFD');
    // "en" in any case is Google English, whatever the engine.
    const english = await speak(core, { text: 'hello there', voice: 'EN', engine: 'omni' });
    assert.equal(english.text, `{"ok":true,"voice":"en","url":"/tts-cache/${googleName('hello there', 'en')}"}`);
  });

  test('another machine may only ask for what the line has recently spoken', async (t) => {
    const key = 'abcdef0123456789abcdef01';
    const core = await useCore(t, { env: environment(), files: { 'data/view_key.txt': key } });
    // Other machines reach the line with its view key (a proxy header marks them).
    const viewer = { headers: { 'x-forwarded-for': '192.168.1.20' }, target: `/api/tts?k=${key}` };
    const refused = await speak(core, { text: 'chưa từng đọc', engine: 'omni' }, viewer);
    assert.equal(refused.status, 403);
    assert.equal(refused.text, '{"ok":false}');
    const empty = await speak(core, { text: '' }, viewer);
    assert.equal(empty.status, 403);
  });
});
