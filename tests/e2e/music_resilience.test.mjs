// The line's music store after a crash: a song whose write a SIGKILL cut short is
// neither listed nor served after the restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { httpRequest, startCore, useCore } from './harness.mjs';
import { musicEnv, musicRoot, ok } from './music_fixtures.mjs';

const musicDir = (root) => path.join(root, 'data/musical/music');

// Starts `write` and SIGKILLs the core the moment a new entry appears in the store
// folder (the file being written, under whatever name the core writes it). Gives that
// entry's name and its size once the core is gone, or null when it was gone already.
async function killOnFirstWrite(core, folder, write) {
  const before = new Set(fs.readdirSync(folder));
  const watcher = fs.watch(folder);
  let timer;
  try {
    const created = new Promise((resolve, reject) => {
      watcher.on('change', (_, name) => {
        if (!name || before.has(String(name))) return;
        core.child.kill('SIGKILL');
        resolve(String(name));
      });
      watcher.on('error', reject);
      timer = setTimeout(() => reject(new Error(`nothing was written\n${core.describe()}`)), 60000);
    });
    // The answer never comes: the core dies while it writes.
    write().catch(() => {});
    const name = await created;
    await core.exited;
    try {
      return { name, size: fs.statSync(path.join(folder, name)).size };
    } catch {
      return { name, size: null };
    }
  } finally {
    clearTimeout(timer);
    watcher.close();
  }
}

// Rounds of: a core with the musical game, a write of `bytes` bytes named `name(round)`
// killed mid-way, and a restart that must neither list nor serve a cut file, nor keep the
// leftover. A round whose kill came only after the write ended proves nothing, so rounds
// go on until one cut a write short.
async function crashRounds(t, { bytes, name, write }) {
  const root = musicRoot();
  const env = await musicEnv();
  let cut = null;
  for (let round = 1; round <= 5 && !cut; round += 1) {
    const core = await startCore({ root, env });
    t.after(() => core.exit || core.child.kill('SIGKILL'));
    await ok(core, 'core.start', { game: 'musical' });
    const song = name(round);
    const written = await killOnFirstWrite(core, musicDir(root), () => write(core, song));
    if (written.size !== null && written.size < bytes) cut = { ...written, song };

    const again = round === 5 || cut ? await useCore(t, { root, env }) : await startCore({ root, env });
    await ok(again, 'core.start', { game: 'musical' });
    const items = (await ok(again, 'music.state')).items.filter((entry) => entry.key === `f:${song}`);
    const served = await httpRequest(again.port, { path: `/_music/${encodeURIComponent(song)}` });
    if (cut) {
      assert.deepEqual(items, [], `a cut ${song} is listed: ${JSON.stringify(items)}`);
      assert.equal(served.status, 404, `a cut ${song} is served`);
    } else {
      // The kill came late: the song is whole or absent, never short.
      for (const entry of items) assert.equal(entry.size, bytes, song);
      if (served.status === 200) assert.equal(served.text.length, bytes, song);
    }
    assert.deepEqual(fs.readdirSync(musicDir(root)).filter((entry) => entry.startsWith('.dang-luu-')), [],
      'the leftover is removed at the opening');
    if (!cut) await again.stop({ signal: 'SIGKILL' });
  }
  assert.ok(cut, 'no kill landed in the middle of a write in five rounds');
  return cut;
}

describe('a SIGKILL while a song is written', () => {
  test('an upload cut short is neither listed nor served after the restart', async (t) => {
    const bytes = 50 * 1024 * 1024;
    const body = Buffer.alloc(bytes, 7);
    const cut = await crashRounds(t, {
      bytes,
      name: (round) => `k${round}.mp3`,
      write: (core, song) => httpRequest(core.port, {
        method: 'POST', path: `/api/music/upload?name=${song}`, headers: { 'content-type': 'application/octet-stream' }, body,
      }),
    });
    assert.match(cut.name, /^\.dang-luu-[0-9a-z]{16}\.tmp$/, 'the song is written under a temporary name');
  });

  test('a copy of a local file cut short is neither listed nor served after the restart', async (t) => {
    // A sparse source: large enough that the copy takes a while, free to make.
    const bytes = 512 * 1024 * 1024;
    const sources = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-music-source-'));
    t.after(() => fs.rmSync(sources, { recursive: true, force: true }));
    const cut = await crashRounds(t, {
      bytes,
      name: (round) => `Bài ${round}.mp3`,
      write: async (core, song) => {
        const source = path.join(sources, song);
        fs.closeSync(fs.openSync(source, 'w'));
        fs.truncateSync(source, bytes);
        // The game's own store on the line store's folder, so that the line lists and serves its files.
        const h = await ok(core, 'game.open', { dir: 'data/musical/music', planFile: 'data/musical/own-plan.json', binDir: 'data/bin' });
        return core.rpc('game.call', { h, name: 'addFiles', args: [[source]] });
      },
    });
    assert.match(cut.name, /^\.dang-luu-[0-9a-z]{16}\.tmp$/, 'the copy is written under a temporary name');
  });
});
