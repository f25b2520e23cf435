// What a line does with speech: core.speak, tts.play to its pages, the speech status
// in its state, and the texts other machines may then ask for.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, test } from 'node:test';
import { httpRequest, useCore, waitFor } from './harness.mjs';
import { fakeGoogle, fakeLocal } from './speech_fakes.mjs';

const digest = (key) => crypto.createHash('sha1').update(`fw1::${key}`).digest('hex').slice(0, 20);
const key = '0123456789abcdef01234567';

let google;
let vieneu;
before(async () => {
  google = await fakeGoogle();
  vieneu = await fakeLocal();
});
after(async () => {
  await google.close();
  await vieneu.close();
});

const startLine = (t, settings = {}) => useCore(t, {
  env: { FW_TTS_GOOGLE_SITE: google.url, FW_TTS_VIENEU_URL: `${vieneu.url}/tts`, FW_TTS_OMNI_URL: `${vieneu.url}/tts` },
  files: { 'data/view_key.txt': key, 'data/core.json': JSON.stringify(settings) },
});

const firstState = async (socket) => {
  const message = await socket.next();
  assert.equal(message.method, 'live.state');
  return message.params;
};

test('core.speak answers the speech result, tells the pages, and lets other machines fetch it', async (t) => {
  const core = await startLine(t, { ttsEnabled: false, ttsEngine: 'vieneu', ttsVoice: 'Ngọc' });
  const page = await core.socket();
  t.after(() => page.close());
  assert.deepEqual((await firstState(page)).tts, { ready: true, status: 'ready', voice: 'Ngọc', voices: [], queued: 0 });

  // No engine: the line's engine and voice, even with reading aloud off.
  const spoken = await core.rpc('core.speak', { text: 'Cảm ơn bạn' });
  const url = `/tts-cache/vn_${digest('vn::Ngọc::Cảm ơn bạn')}.ogg`;
  assert.deepEqual(spoken.body.result, { ok: true, voice: 'Ngọc', url });
  assert.deepEqual(await page.next(), { jsonrpc: '2.0', method: 'tts.play', params: { text: 'Cảm ơn bạn', voice: 'Ngọc', url } });

  // An engine given, without a voice: that engine with an empty voice.
  const google_ = await core.rpc('core.speak', { text: 'xin chào', engine: 'google' });
  assert.deepEqual(google_.body.result, { ok: true, voice: 'vi', url: `/tts-cache/gg_${digest('gg::vi::xin chào')}.mp3` });
  assert.equal((await page.next()).params.text, 'xin chào');

  // A failure is the result, not an error, and tells no page.
  const empty = await core.rpc('core.speak', { text: '***' });
  assert.deepEqual(empty.body.result, { ok: false, error: 'Empty text' });
  assert.ok(await page.nothing(300));

  // Another machine: a text the line has spoken is served with the line's engine; others are refused.
  const viewer = { 'x-forwarded-for': '10.0.0.9', 'content-type': 'application/json' };
  const allowed = await httpRequest(core.port, {
    method: 'POST', path: `/api/tts?k=${key}`, headers: viewer, body: JSON.stringify({ text: 'Cảm ơn bạn', engine: 'google' }),
  });
  assert.equal(allowed.status, 200);
  assert.deepEqual(JSON.parse(allowed.text), { ok: true, cached: true, voice: 'Ngọc', url });
  const english = await httpRequest(core.port, {
    method: 'POST', path: `/api/tts?k=${key}`, headers: viewer, body: JSON.stringify({ text: 'xin chào', voice: 'en' }),
  });
  assert.equal(JSON.parse(english.text).voice, 'en');
  const refused = await httpRequest(core.port, {
    method: 'POST', path: `/api/tts?k=${key}`, headers: viewer, body: JSON.stringify({ text: 'Cảm ơn' }),
  });
  assert.equal(refused.status, 403);
  assert.equal(refused.text, '{"ok":false}');
});

test('the speech status counts the syntheses in flight', async (t) => {
  const core = await startLine(t);
  const release = vieneu.hold();
  t.after(release);
  const sent = vieneu.requests.length;
  const speaking = core.rpc('core.speak', { text: 'đang đọc', engine: 'vieneu' });
  await waitFor(() => vieneu.requests.length > sent, { what: 'the synthesis' });
  const page = await core.socket();
  assert.equal((await firstState(page)).tts.queued, 1);
  release();
  assert.equal((await speaking).body.result.ok, true);
  await page.close();
  const later = await core.socket();
  assert.equal((await firstState(later)).tts.queued, 0);
  await later.close();
});
