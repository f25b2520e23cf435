// A game's own music stores through the host functions, reached with game.* calls
// on the music fixture game: handles, store calls and their failure texts, links
// added in the background, and the link parser as scripts see it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { useCore, waitFor } from './harness.mjs';
import { FakeTool, listTree, musicEnv, musicRoot, ok } from './music_fixtures.mjs';

const video = (id) => ({ kind: 'video', id });
const list = (id) => ({ kind: 'list', id });

// One row per text: what parseLinks finds in it and how many pieces it could not use.
const parserRows = [
  ['', [], 0],
  [' ,\n\t,, ', [], 0],
  ['https://www.youtube.com/watch?v=dQw4w9WgXcQ', [video('dQw4w9WgXcQ')], 0],
  ['https://m.youtube.com/watch?v=dQw4w9WgXcQ&list=PLAAAAAAAAAA', [video('dQw4w9WgXcQ')], 0],
  ['https://music.youtube.com/watch?v=AAAAAAAAAAA', [video('AAAAAAAAAAA')], 0],
  ['https://www.m.music.youtube.com/watch?v=AAAAAAAAAAA', [video('AAAAAAAAAAA')], 0],
  ['https://youtube.com/watch?v=dQw4w9WgXcQ&v=BBBBBBBBBBB', [video('BBBBBBBBBBB')], 0],
  ['https://youtube.com/watch?v=%41AAAAAAAAAA', [video('AAAAAAAAAAA')], 0],
  ['youtube.com/watch?v=CCCCCCCCCCC', [video('CCCCCCCCCCC')], 0],
  ['HTTPS://WWW.YOUTUBE.COM/watch?v=GgGgGgGgGgG', [video('GgGgGgGgGgG')], 0],
  ['https://youtu.be/dQw4w9WgXcQ', [video('dQw4w9WgXcQ')], 0],
  ['youtu.be/dQw4w9WgXcQ?list=PLAAAAAAAAAA', [video('dQw4w9WgXcQ')], 0],
  ['https://www.youtu.be//dQw4w9WgXcQxyz', [video('dQw4w9WgXcQ')], 0],
  ['https://youtube.com/shorts/DDDDDDDDDDDx', [video('DDDDDDDDDDD')], 0],
  ['https://youtube.com/embed/EEEEEEEEEEE?start=5', [video('EEEEEEEEEEE')], 0],
  ['https://youtube.com/live/FFFFFFFFFFF', [video('FFFFFFFFFFF')], 0],
  ['https://youtube.com/Shorts/DDDDDDDDDDD', [], 1],
  ['https://youtube.com/shorts/ab.cdefghijk?list=PLBBBBBBBBBB', [list('PLBBBBBBBBBB')], 0],
  ['https://www.youtube.com/playlist?list=PLAAAAAAAAAA', [list('PLAAAAAAAAAA')], 0],
  ['https://www.youtube.com/watch?v=&list=PLAAAAAAAAAA', [list('PLAAAAAAAAAA')], 0],
  [`https://www.youtube.com/playlist?list=${'P'.repeat(64)}`, [list('P'.repeat(64))], 0],
  [`https://www.youtube.com/playlist?list=${'P'.repeat(65)}`, [], 1],
  ['https://www.youtube.com/playlist?list=PLAAAAAAA', [], 1],
  ['https://www.youtube.com/watch?v=dQw4w9WgXcQx', [], 1],
  ['https://www.youtube.com/watch?v=dQw4w9WgXc!&list=PLAAAAAAAAAA', [], 1],
  ['https://youtu.be/short', [], 1],
  ['dQw4w9WgXcQ', [], 1],
  ['https://example.com/watch?v=dQw4w9WgXcQ', [], 1],
  ['https://youtube.com.evil.example/watch?v=dQw4w9WgXcQ', [], 1],
  ['http://[::1', [], 1],
  ['a,b c', [], 3],
  ['https://youtu.be/dQw4w9WgXcQ,https://www.youtube.com/watch?v=dQw4w9WgXcQ youtu.be/dQw4w9WgXcQ', [video('dQw4w9WgXcQ')], 0],
  ['https://youtu.be/PLAAAAAAAAA https://www.youtube.com/playlist?list=PLAAAAAAAAA https://youtube.com/watch?list=PLAAAAAAAAA',
    [video('PLAAAAAAAAA'), list('PLAAAAAAAAA')], 0],
  ['ý\u3000https://youtu.be/AAAAAAAAAAA\u00a0https://youtu.be/BBBBBBBBBBB\u2028x\r\nhttps://youtu.be/CCCCCCCCCCC',
    [video('AAAAAAAAAAA'), video('BBBBBBBBBBB'), video('CCCCCCCCCCC')], 2],
];

describe('parseLinks in a game script', () => {
  test('the parser table, and AUDIO_EXT', async (t) => {
    const core = await useCore(t, { root: musicRoot(), env: await musicEnv() });
    await ok(core, 'core.start', { game: 'musical' });
    for (const [text, items, bad] of parserRows) {
      const answer = await ok(core, 'game.parse', { text });
      assert.deepEqual(answer, { items, bad }, JSON.stringify(text));
      assert.deepEqual(Object.keys(answer), ['items', 'bad']);
    }
    assert.deepEqual(await ok(core, 'game.audioExt'), ['.mp3', '.wav', '.m4a', '.aac', '.flac', '.ogg', '.opus', '.webm']);
  });
});

describe('a game\'s own stores', () => {
  test('handles, calls and their failure texts, uploads, and handles that outlive the game', async (t) => {
    // Relative store paths hang off the installation, not the folder the core was started in.
    const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-cwd-'));
    t.after(() => fs.rmSync(elsewhere, { recursive: true, force: true }));
    const root = musicRoot();
    const core = await useCore(t, { root, cwd: elsewhere, env: await musicEnv() });
    await ok(core, 'core.start', { game: 'musical' });
    const own = { dir: 'data/own/music', planFile: 'data/own/plan.json', binDir: 'data/bin', urlBase: '/own///' };
    const one = await ok(core, 'game.open', own);
    const two = await ok(core, 'game.open', { dir: core.file('data/two'), planFile: core.file('data/two.json'), binDir: 'data/bin' });
    assert.deepEqual([one, two], [1, 2]);
    assert.ok(fs.statSync(core.file('data/own/music/yt')).isDirectory());
    assert.deepEqual(fs.readdirSync(elsewhere), []);

    const uploads = [
      ['Bài ca.MP3', [1, 2, 3], { value: true }],
      ['Bài ca.mp3', [4, 5, 6], { value: false }],
      ['Bài ca.mp3', [1, 2], { value: true }],
      ['notes.txt', [1], { error: 'Không phải file nhạc (mp3, m4a, wav, ogg, flac…).' }],
      ['x.mp3', [], { error: 'File rỗng.' }],
    ];
    for (const [name, bytes, answer] of uploads) assert.deepEqual(await ok(core, 'game.addData', { h: one, name, bytes }), answer, name);

    const call = (h, name, ...args) => ok(core, 'game.call', { h, name, args });
    const state = (await call(one, 'state')).value;
    assert.equal(state.folder, core.file('data/own/music'));
    // The first song was saved in the plan's order before the second came.
    assert.deepEqual(state.items.map((entry) => [entry.key, entry.url]), [
      ['f:Bài ca.mp3', '/own/B%C3%A0i%20ca.mp3'], ['f:Bài ca (2).mp3', '/own/B%C3%A0i%20ca%20%282%29.mp3']]);
    assert.deepEqual(await call(one, 'toggle', 'f:Bài ca.mp3', 0), { value: null });
    assert.deepEqual((await call(one, 'playable')).value.map((entry) => [entry.key, entry.n]), [['f:Bài ca (2).mp3', 2]]);
    assert.deepEqual(await call(one, 'setOrder', ['f:Bài ca (2).mp3', 'f:nope.mp3', 'f:Bài ca (2).mp3']), { value: null });
    assert.deepEqual(await call(one, 'keys'), { value: ['f:Bài ca (2).mp3', 'f:Bài ca.mp3'] });
    assert.equal(fs.readFileSync(core.file('data/own/plan.json'), 'utf8'),
      '{"order":["f:Bài ca (2).mp3","f:Bài ca.mp3"],"off":["f:Bài ca.mp3"],"yt":{}}');
    assert.deepEqual(await call(one, 'remove', 'f:../plan.json'), { error: 'Không tìm thấy file nhạc.' });
    assert.deepEqual(await call(one, 'scan'), { value: false });
    assert.deepEqual(await call(two, 'keys'), { value: [] });

    // The host functions themselves: unknown names, unknown and stopped handles, handle 0.
    const raw = (h, name, args = []) => ok(core, 'game.raw', { h, name, args });
    assert.deepEqual(await raw(one, 'Scan'), { __err: 'Kho nhạc không có lệnh Scan' });
    assert.deepEqual(await raw(one, 'parseLinks', ['https://youtu.be/dQw4w9WgXcQ x']), { items: [video('dQw4w9WgXcQ')], bad: 1 });
    assert.deepEqual(await raw(0, 'parseLinks', ['youtu.be/AAAAAAAAAAA']), { items: [video('AAAAAAAAAAA')], bad: 0 });
    assert.deepEqual(await raw(0, 'keys'), { __err: 'Kho nhạc đã đóng' });
    assert.deepEqual(await raw(99, 'nope'), { __err: 'Kho nhạc đã đóng' });
    assert.deepEqual(await call(two, 'stop'), { value: null });
    assert.deepEqual(await call(two, 'keys'), { error: 'Kho nhạc đã đóng' });
    assert.deepEqual(await call(two, 'stop'), { error: 'Kho nhạc đã đóng' });
    assert.deepEqual(await ok(core, 'game.addData', { h: two, name: 'a.mp3', bytes: [1] }), { error: 'Kho nhạc đã đóng' });
    assert.deepEqual(await ok(core, 'game.rawAdd', { h: two, text: 'https://youtu.be/dQw4w9WgXcQ' }), { error: 'Kho nhạc đã đóng' });

    // A store's change reaches the load that opened it.
    const changes = await ok(core, 'game.changes');
    assert.deepEqual(await raw(one, 'toggle', ['f:Bài ca.mp3', true]), null);
    await waitFor(async () => (await ok(core, 'game.changes')) > changes, { what: 'the change of store one' });

    // A new start of the game keeps the line's stores and their handles; a new one gets the next number.
    await ok(core, 'core.stopGame');
    await ok(core, 'core.start', { game: 'musical' });
    assert.deepEqual(await raw(one, 'keys'), ['f:Bài ca (2).mp3', 'f:Bài ca.mp3']);
    assert.deepEqual(await raw(two, 'keys'), { __err: 'Kho nhạc đã đóng' });
    assert.equal(await ok(core, 'game.open', own), 3);
    // A store outlives the load that opened it, but its events no longer run that load's
    // code: of the two changes below, in this order, only the new store's is heard.
    const before = await ok(core, 'game.changes');
    await raw(one, 'toggle', ['f:Bài ca.mp3', false]);
    await raw(3, 'toggle', ['f:Bài ca.mp3', true]);
    await waitFor(async () => (await ok(core, 'game.changes')) > before, { what: 'the change of store three' });
    assert.equal(await ok(core, 'game.changes'), before + 1);
  });

  test('links added in the background download into a folder whose name holds %', async (t) => {
    const root = musicRoot();
    const tool = new FakeTool(path.join(root, 'data/bin'));
    const core = await useCore(t, { root, env: await musicEnv() });
    await ok(core, 'core.start', { game: 'musical' });
    const h = await ok(core, 'game.open', { dir: 'data/lib 100%/music', planFile: 'data/lib 100%/plan.json', binDir: 'data/bin', urlBase: '/lib' });
    const id = 'dQw4w9WgXcQ';

    const adds = [
      ['', { error: 'Dán link YouTube vào ô trước.' }],
      ['chỉ chữ', { error: 'Link không phải YouTube. Dán link bài hát hoặc playlist YouTube.' }],
      [`x https://youtu.be/${id}`, { value: { added: 1, dup: 0, errors: [] } }],
      [`https://www.youtube.com/watch?v=${id}`, { value: { added: 0, dup: 1, errors: [] } }],
    ];
    for (const [text, answer] of adds) assert.deepEqual(await ok(core, 'game.add', { h, text }), answer, text);

    const ready = await waitFor(async () => {
      const entries = (await ok(core, 'game.call', { h, name: 'entries' })).value;
      return entries[0]?.state === 'ready' && entries[0].pct === 0 ? entries[0] : null;
    }, { timeout: 20000, what: 'download ready' });
    assert.equal(ready.url, `/lib/yt/${id}.m4a`);
    assert.equal(ready.title, `Bài hát ${id}`);
    assert.equal(fs.readFileSync(core.file(`data/lib 100%/music/yt/${id}.m4a`), 'utf8'), `audio-${id}`);
    assert.deepEqual(listTree(core.file('data')).filter((name) => name.includes('%%')), []);
    const [download] = tool.calls();
    // yt-dlp writes into a folder of its run's own; the song is renamed into yt/ when whole.
    const template = download.argv[download.argv.indexOf('-o') + 1];
    assert.equal(path.dirname(path.dirname(template)), core.file('data/lib 100%%/music/yt'));
    assert.match(path.basename(path.dirname(template)), /^\.dang-luu-[0-9a-z]{16}\.tmp$/);
    assert.equal(path.basename(template), '%(id)s.%(ext)s');
    assert.deepEqual(listTree(core.file('data/lib 100%/music/yt')), [`${id}.m4a`], 'the run\'s folder is gone');

    // The store's events reach the script: its log function, and change events.
    const heard = await waitFor(async () => {
      const value = await ok(core, 'game.heard');
      return value.logs.length ? value : null;
    }, { what: 'log event' });
    assert.deepEqual(heard.logs, [`ok:Đã tải nhạc: Bài hát ${id}`]);
    assert.ok(heard.changes > 0);
    await waitFor(() => fs.existsSync(core.file('data/lib 100%/plan.json'))
      && fs.readFileSync(core.file('data/lib 100%/plan.json'), 'utf8').includes('"author":"Kênh Nhạc"'), { what: 'plan saved' });
    // A script store's log goes to the script, not to the line's log.
    assert.ok(!core.log.includes('[Nhạc] Đã tải nhạc'));
  });
});
