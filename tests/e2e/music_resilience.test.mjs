// The line's music store after a crash and after damaged files: a song whose write or
// download a SIGKILL cut short is neither listed nor served after the restart, and a
// damaged plan or settings file is kept beside itself and loses no song.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { httpRequest, startCore, useCore, waitFor } from './harness.mjs';
import { FakeTool, listTree, musicEnv, musicRoot, ok } from './music_fixtures.mjs';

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
    const address = `/_music/${encodeURIComponent(song)}`;
    if (cut) {
      assert.deepEqual(items, [], `a cut ${song} is listed: ${JSON.stringify(items)}`);
      assert.equal((await httpRequest(again.port, { path: address })).status, 404, `a cut ${song} is served`);
    } else {
      // The kill came late: the song is whole or absent, never short.
      for (const entry of items) assert.equal(entry.size, bytes, song);
      const served = await httpRequest(again.port, { method: 'HEAD', path: address });
      if (served.status === 200) assert.equal(Number(served.headers['content-length']), bytes, song);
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

  test('a download cut short is neither ready nor served after the restart, and its folder is removed', async (t) => {
    const root = musicRoot();
    const tool = new FakeTool(path.join(root, 'data/bin'), 'hang');
    const env = await musicEnv();
    const core = await startCore({ root, env });
    t.after(() => core.exit || core.child.kill('SIGKILL'));
    await ok(core, 'core.start', { game: 'musical' });
    const key = 'yt:AAAAAAAAAAA';
    await ok(core, 'music.add', { text: 'https://youtu.be/AAAAAAAAAAA' });
    // The stand-in has written part of the song and waits.
    await waitFor(async () => (await ok(core, 'music.state')).items[0]?.pct === 12, { what: 'download at 12%' });
    const [{ pid }] = tool.calls();
    // What the yt-dlp of a killed core started may outlive it; the test ends its group.
    t.after(() => { try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ } });
    core.child.kill('SIGKILL');
    await core.exited;
    assert.equal(listTree(path.join(musicDir(root), 'yt')).filter((name) => name.endsWith('AAAAAAAAAAA.m4a')).length, 1,
      'the partial song is on disk');

    tool.mode('fail');
    const again = await useCore(t, { root, env });
    await ok(again, 'core.start', { game: 'musical' });
    const item = await waitFor(async () => {
      const found = (await ok(again, 'music.state')).items.find((entry) => entry.key === key);
      return found?.state === 'error' ? found : null;
    }, { what: 'the next download failed' });
    assert.deepEqual([item.url, item.size], ['', 0]);
    assert.equal((await httpRequest(again.port, { path: '/_music/yt/AAAAAAAAAAA.m4a' })).status, 404);
    assert.deepEqual(listTree(path.join(musicDir(root), 'yt')), [], 'no partial song, no folder of a run');
  });
});

const keptCopies = (root, file) => fs.readdirSync(path.join(root, 'data/musical'))
  .filter((name) => name.startsWith(`${file}.hong-`)).map((name) => path.join(root, 'data/musical', name));

describe('damaged music files at start', () => {
  test('a plan cut short loses no downloaded song: listed, written back by the next edit, kept at the next start', async (t) => {
    const id = 'dQw4w9WgXcQ';
    const damaged = `{"order":["f:other.mp3","yt:${id}"],"off":[],"yt":{"${id}":{"title":"Bài h`;
    const root = musicRoot({ [`data/musical/music/yt/${id}.m4a`]: 'song', 'data/musical/music/other.mp3': 'other',
      'data/musical/music-plan.json': damaged });
    const core = await useCore(t, { root, env: await musicEnv() });
    await ok(core, 'core.start', { game: 'musical' });
    const song = (state) => state.items.find((entry) => entry.key === `yt:${id}`);
    assert.deepEqual(song(await ok(core, 'music.state')), {
      key: `yt:${id}`, n: 1, kind: 'yt', id, title: id, author: '', duration: 0, on: true, state: 'ready', pct: 0, error: '',
      size: 4, url: `/_music/yt/${id}.m4a`,
    });

    await ok(core, 'music.toggle', { key: 'f:other.mp3', on: false });
    const plan = JSON.parse(fs.readFileSync(core.file('data/musical/music-plan.json'), 'utf8'));
    assert.deepEqual(Object.keys(plan.yt), [id], 'the edit writes the song into the plan');
    assert.deepEqual(plan.off, ['f:other.mp3']);

    await ok(core, 'core.stopGame');
    await ok(core, 'core.start', { game: 'musical' });
    assert.equal(fs.readFileSync(core.file(`data/musical/music/yt/${id}.m4a`), 'utf8'), 'song');
    assert.equal(song(await ok(core, 'music.state')).state, 'ready');
    const copies = keptCopies(root, 'music-plan.json');
    assert.equal(copies.length, 1, 'one copy, made when the damaged plan was read');
    assert.equal(fs.readFileSync(copies[0], 'utf8'), damaged);
  });

  const rows = [
    {
      file: 'music-plan.json', damaged: '{"order":["f:a.mp3"],"off":["f:a.mp3"],"yt":{"AAAAAAA',
      change: (core) => ok(core, 'music.toggle', { key: 'f:a.mp3', on: false }),
      written: (text) => JSON.parse(text).off[0] === 'f:a.mp3',
    },
    {
      file: 'music-cfg.json', damaged: '{"on":false,"vol":33,"url":"http://127.0.0.1/x"',
      change: (core) => ok(core, 'music.set', { vol: 10 }),
      written: (text) => JSON.parse(text).vol === 10,
    },
  ];
  for (const row of rows) {
    test(`a damaged ${row.file} is kept beside itself before a change overwrites it, and the log says where`, async (t) => {
      const root = musicRoot({ 'data/musical/music/a.mp3': 'a', [`data/musical/${row.file}`]: row.damaged });
      const core = await useCore(t, { root, env: await musicEnv() });
      await ok(core, 'core.start', { game: 'musical' });
      await row.change(core);
      const stored = core.file(`data/musical/${row.file}`);
      assert.ok(row.written(fs.readFileSync(stored, 'utf8')), 'the change is saved');
      const copies = keptCopies(root, row.file);
      assert.equal(copies.length, 1, JSON.stringify(copies));
      assert.equal(fs.readFileSync(copies[0], 'utf8'), row.damaged);
      assert.match(path.basename(copies[0]), /\.hong-\d{8}-\d{6}(-\d+)?$/);
      assert.ok(core.log.includes(`[Nhạc] ${stored} bị hỏng, không đọc được; đã giữ bản sao ${copies[0]}`), core.log);
    });
  }
});
