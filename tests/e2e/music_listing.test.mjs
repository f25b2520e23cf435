// A playlist listing that is larger than the core reads fails at once, not at the
// listing's time limit.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { useCore } from './harness.mjs';
import { FakeTool, fails, musicEnv, musicRoot, ok } from './music_fixtures.mjs';

test('a listing past its size cap fails at once and the tool is stopped', async (t) => {
  const root = musicRoot();
  const tool = new FakeTool(path.join(root, 'data/bin'));
  // The stand-in writes it in one go and is held there once the core stops reading.
  tool.listing({ entries: [{ id: 'CCCCCCCCCCC', title: 't'.repeat(33 << 20) }] });
  const core = await useCore(t, { root, env: await musicEnv({ FW_YTDLP_LISTING_MS: '100000' }) });
  await ok(core, 'core.start', { game: 'musical' });
  const started = Date.now();
  assert.equal(await fails(core, 'music.add', { text: 'https://www.youtube.com/playlist?list=PLAAAAAAAAAA' }),
    'Playlist quá lớn, không đọc hết được.');
  assert.ok(Date.now() - started < 20000, `failed after ${Date.now() - started} ms`);
});
