// Pruning of the speech cache folder by the real core, started at once through its setting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeRoot, useCore, waitFor } from './harness.mjs';

test('pruning keeps the newest 6000, removes old temporary and tiny files, keeps folders', async (t) => {
  const root = makeRoot();
  const cache = path.join(root, 'data', 'tts-cache');
  fs.mkdirSync(cache, { recursive: true });
  const hourAgo = Date.now() / 1000 - 3600;
  const names = [];
  for (let i = 0; i < 8001; i++) {
    const name = `gg_${String(i).padStart(20, '0')}.mp3`;
    fs.writeFileSync(path.join(cache, name), Buffer.alloc(200, 1));
    fs.utimesSync(path.join(cache, name), hourAgo + i, hourAgo + i);
    names.push(name);
  }
  const twoMinutesAgo = Date.now() / 1000 - 120;
  const put = (name, bytes, at) => {
    fs.writeFileSync(path.join(cache, name), Buffer.alloc(bytes, 2));
    if (at) fs.utimesSync(path.join(cache, name), at, at);
  };
  put('old.mp3.tmp', 5000, twoMinutesAgo);
  put('young.mp3.tmp', 5000);
  put('tiny-old.mp3', 50, twoMinutesAgo);
  put('tiny-young.mp3', 50);
  fs.mkdirSync(path.join(cache, 'folder.tmp'));
  fs.mkdirSync(path.join(cache, 'folder'));
  fs.writeFileSync(path.join(cache, 'folder', 'inside.mp3'), 'x');
  fs.utimesSync(path.join(cache, 'folder.tmp'), twoMinutesAgo, twoMinutesAgo);

  const core = await useCore(t, { root, env: { FW_TTS_PRUNE_DELAY_MS: '0' } });
  await core.waitForOutput(/Đã dọn/, { timeout: 60000 });

  // 8001 files and the young tiny one take part: 2002 go, 6000 stay. Freed 2002 x 200 bytes,
  // left 5999 x 200 + 50 bytes.
  const rows = core.stdout.split('\n').filter((row) => row.includes('Đã dọn'));
  assert.deepEqual(rows, ['[Giọng đọc] Đã dọn 2002 file cache cũ (0.4 MB), còn 1.1 MB']);
  // The console line can come before the log file has its copy.
  await waitFor(() => core.log.includes('] [Giọng đọc] Đã dọn 2002 file cache cũ (0.4 MB), còn 1.1 MB\n'), { what: 'the log line' });

  const left = new Set(fs.readdirSync(cache));
  for (const name of names.slice(0, 2002)) assert.equal(left.has(name), false, name);
  for (const name of names.slice(2002)) assert.equal(left.has(name), true, name);
  for (const name of ['young.mp3.tmp', 'tiny-young.mp3', 'folder.tmp', 'folder']) assert.equal(left.has(name), true, name);
  for (const name of ['old.mp3.tmp', 'tiny-old.mp3']) assert.equal(left.has(name), false, name);
  assert.ok(fs.existsSync(path.join(cache, 'folder', 'inside.mp3')));
  assert.equal(left.size, 6000 + 3);
});
