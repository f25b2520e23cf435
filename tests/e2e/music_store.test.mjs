// The line's shared music store with a game running: pasted links, downloads with the
// stand-in yt-dlp, uploads, removal, the clean-up at open and the files under /_music/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { httpRequest, sleep, useCore, waitFor } from './harness.mjs';
import { FakeTool, fails, listTree, musicEnv, musicRoot, ok, processGone } from './music_fixtures.mjs';

const fetchFailure = /^Không tải được công cụ YouTube \(.+\)\. Kiểm tra mạng rồi bấm Thử lại\.$/;

async function startMusical(t, { root = musicRoot(), env = {} } = {}) {
  const core = await useCore(t, { root, env: await musicEnv(env) });
  await ok(core, 'core.start', { game: 'musical' });
  return core;
}

const item = async (core, key) => (await ok(core, 'music.state')).items.find((entry) => entry.key === key);

async function itemReaches(core, key, check, what) {
  return waitFor(async () => {
    const found = await item(core, key);
    return found && check(found) ? found : null;
  }, { timeout: 20000, what: `${key} ${what}` });
}

const logged = (core, text) => waitFor(() => core.log.includes(text), { what: `log ${text}` });

describe('music.add', () => {
  test('texts for nothing usable, counts, the plan file, and a tool that cannot be fetched', async (t) => {
    const core = await startMusical(t);
    const planFile = core.file('data/musical/music-plan.json');
    const refusals = [
      ['', 'Dán link YouTube vào ô trước.'],
      [' ,\n\t, ', 'Dán link YouTube vào ô trước.'],
      ['hello world', 'Link không phải YouTube. Dán link bài hát hoặc playlist YouTube.'],
      ['https://example.com/watch?v=dQw4w9WgXcQ', 'Link không phải YouTube. Dán link bài hát hoặc playlist YouTube.'],
    ];
    for (const [text, message] of refusals) assert.equal(await fails(core, 'music.add', { text }), message, JSON.stringify(text));
    assert.ok(!fs.existsSync(planFile), 'nothing added, nothing saved');

    const before = Date.now();
    const rows = [
      ['word https://youtu.be/dQw4w9WgXcQ', { added: 1, dup: 0, errors: [] }],
      ['https://www.youtube.com/watch?v=dQw4w9WgXcQ,https://m.youtube.com/watch?v=AAAAAAAAAAA', { added: 1, dup: 1, errors: [] }],
      ['youtu.be/AAAAAAAAAAA https://youtu.be/AAAAAAAAAAA', { added: 0, dup: 1, errors: [] }],
    ];
    for (const [text, counts] of rows) {
      const answer = await ok(core, 'music.add', { text });
      // The music state first, the outcome's keys last.
      assert.deepEqual(Object.keys(answer).slice(0, 2), ['ok', 'game'], text);
      assert.deepEqual(Object.keys(answer).slice(-3), ['added', 'dup', 'errors'], text);
      assert.deepEqual({ added: answer.added, dup: answer.dup, errors: answer.errors }, counts, text);
      assert.equal(answer.game, 'Nhạc nền');
      // No yt-dlp here and none to be fetched: each new song fails at once, which ends the chain.
      await waitFor(async () => (await ok(core, 'music.state')).items.every((entry) => entry.state === 'error'),
        { what: 'downloads failed' });
    }
    const after = Date.now();

    const planText = fs.readFileSync(planFile, 'utf8');
    assert.doesNotMatch(planText, /\s/);
    const plan = JSON.parse(planText);
    assert.deepEqual(Object.keys(plan), ['order', 'off', 'yt']);
    assert.deepEqual(plan.order, ['yt:dQw4w9WgXcQ', 'yt:AAAAAAAAAAA']);
    assert.deepEqual(plan.off, []);
    assert.deepEqual(Object.keys(plan.yt), ['dQw4w9WgXcQ', 'AAAAAAAAAAA']);
    for (const meta of Object.values(plan.yt)) {
      assert.deepEqual(Object.keys(meta), ['title', 'author', 'duration', 'added']);
      assert.deepEqual({ ...meta, added: 0 }, { title: '', author: '', duration: 0, added: 0 });
      assert.ok(meta.added >= before - 1000 && meta.added <= after + 1000, `added ${meta.added}`);
    }

    const state = await ok(core, 'music.state');
    for (const entry of state.items) assert.match(entry.error, fetchFailure);
    assert.equal(state.tool.state, 'error');
    assert.match(state.tool.error, fetchFailure);
    await logged(core, '[Nhạc] Đang tải công cụ YouTube (yt-dlp) lần đầu…');
    await logged(core, '[Nhạc] Tải nhạc YouTube lỗi (dQw4w9WgXcQ): Không tải được công cụ YouTube (');

    // An empty key retries the tool: its failure is cleared, the songs stay failed.
    const retried = await ok(core, 'music.retry', { key: '' });
    assert.deepEqual(retried.tool, { state: 'none', pct: 0, error: '' });
    assert.deepEqual(retried.items.map((entry) => entry.state), ['error', 'error']);
  });
});

describe('downloads with yt-dlp', () => {
  test('the command line, progress, metadata, failure texts and retry', async (t) => {
    const root = musicRoot();
    const tool = new FakeTool(path.join(root, 'data/bin'), 'gate');
    const core = await startMusical(t, { root });
    const store = core.file('data/musical/music');
    const id = 'dQw4w9WgXcQ';
    const key = `yt:${id}`;

    assert.equal((await ok(core, 'music.add', { text: `https://youtu.be/${id}` })).added, 1);
    const running = await itemReaches(core, key, (entry) => entry.state === 'downloading' && entry.pct === 46, 'at 46%');
    assert.equal(running.error, '');
    assert.equal(running.author, 'Kênh Nhạc', 'the META line is read as it comes');

    const [call] = tool.calls();
    const tmp = core.file('data/bin/tmp');
    assert.deepEqual(call.argv, ['--no-warnings', '--no-color', '--encoding', 'utf-8', '--no-playlist', '--no-part', '--newline',
      '--progress', '--no-simulate', '-f', 'bestaudio[ext=m4a]/bestaudio[ext=webm]/bestaudio', '--print',
      'before_dl:META\t%(title)s\t%(channel)s\t%(duration)s', '-o', call.argv[14],
      `https://www.youtube.com/watch?v=${id}`]);
    // The song is written in a folder of the run's own and renamed into yt/ only once whole.
    const runFolder = path.dirname(call.argv[14]);
    assert.equal(path.dirname(runFolder), `${store}/yt`);
    assert.match(path.basename(runFolder), /^\.dang-luu-[0-9a-z]{16}\.tmp$/);
    assert.equal(path.basename(call.argv[14]), '%(id)s.%(ext)s');
    assert.deepEqual(call.env, { TEMP: tmp, TMP: tmp, TMPDIR: tmp });
    assert.equal(call.stdin, '');
    assert.equal(call.pgid_is_pid, true);
    for (const [fd, target] of Object.entries(call.fds)) {
      assert.ok(!target.includes(core.root) && !target.startsWith('socket:'), `inherited ${fd} -> ${target}`);
    }

    tool.release();
    // The song counts once its record is gone too, which the log line follows.
    await logged(core, `[Nhạc] Đã tải nhạc: Bài hát ${id}`);
    assert.deepEqual(await item(core, key), {
      key, n: 1, kind: 'yt', id, title: `Bài hát ${id}`, author: 'Kênh Nhạc', duration: 213, on: true, state: 'ready',
      pct: 0, error: '', size: `audio-${id}`.length, url: `/_music/yt/${id}.m4a`,
    });
    assert.deepEqual((await ok(core, 'music.state')).files, [`/_music/yt/${id}.m4a`]);
    assert.equal((await httpRequest(core.port, { path: `/_music/yt/${id}.m4a` })).text, `audio-${id}`);
    await waitFor(() => fs.readFileSync(core.file('data/musical/music-plan.json'), 'utf8')
      .includes(`"${id}":{"title":"Bài hát ${id}","author":"Kênh Nhạc","duration":213,`), { what: 'metadata saved' });

    const failures = [
      { mode: 'fail', id: 'failAAAAAAA', error: '[youtube] failAAAAAAA: Video unavailable', shown: 'failAAAAAAA' },
      { mode: 'silent2', id: 'silentBBBBB', error: 'mã 2', shown: 'silentBBBBB' },
      { mode: 'nofile', id: 'nofileCCCCC', error: 'Không thấy file nhạc sau khi tải.', shown: 'Bài hát nofileCCCCC' },
    ];
    for (const failure of failures) {
      tool.mode(failure.mode);
      await ok(core, 'music.add', { text: `https://www.youtube.com/watch?v=${failure.id}` });
      const failed = await itemReaches(core, `yt:${failure.id}`, (entry) => entry.state === 'error', 'error');
      assert.equal(failed.error, failure.error, failure.mode);
      assert.equal(failed.url, '', failure.mode);
      await logged(core, `[Nhạc] Tải nhạc YouTube lỗi (${failure.shown}): ${failure.error}`);
    }
    assert.deepEqual(fs.readdirSync(path.join(store, 'yt')), [`${id}.m4a`], 'no song is left by a failed run');

    tool.mode('ok');
    for (const failure of failures) {
      const answer = await ok(core, 'music.retry', { key: `yt:${failure.id}` });
      const retried = answer.items.find((entry) => entry.key === `yt:${failure.id}`);
      assert.ok(['queued', 'downloading'].includes(retried.state), `${failure.mode}: ${retried.state}`);
      assert.equal(retried.error, '', failure.mode);
      await itemReaches(core, `yt:${failure.id}`, (entry) => entry.state === 'ready', 'ready after retry');
    }
  });

  test('stopping the game cancels the download: no partial song, no process, no new run', async (t) => {
    const root = musicRoot();
    const tool = new FakeTool(path.join(root, 'data/bin'), 'hang');
    const core = await startMusical(t, { root });
    const yt = core.file('data/musical/music/yt');

    await ok(core, 'music.add', { text: 'https://youtu.be/AAAAAAAAAAA https://youtu.be/BBBBBBBBBBB' });
    await itemReaches(core, 'yt:AAAAAAAAAAA', (entry) => entry.pct === 12, 'at 12%');
    const [{ pid, argv }] = tool.calls();
    const partial = path.join(path.dirname(argv[argv.indexOf('-o') + 1]), 'AAAAAAAAAAA.m4a');
    assert.ok(fs.existsSync(partial));
    assert.equal((await item(core, 'yt:AAAAAAAAAAA')).state, 'downloading', 'a partial song is not ready');

    await ok(core, 'core.stopGame');
    await waitFor(() => listTree(yt).length === 0, { what: 'partial file and its folder removed' });
    await waitFor(() => processGone(pid), { what: 'yt-dlp killed and reaped' });
    assert.equal(await fails(core, 'music.state'), 'Chưa mở game, hoặc game này có kho nhạc riêng');
    // Longer than the pause before the next download.
    await sleep(600);
    assert.equal(tool.calls().length, 1, 'a stopped store starts yt-dlp no more');
  });
});

describe('playlists', () => {
  const playlist = 'https://www.youtube.com/playlist?list=PLAAAAAAAAAA';

  test('a listing that never ends is killed at its time limit', async (t) => {
    const root = musicRoot();
    new FakeTool(path.join(root, 'data/bin'), 'hang');
    const core = await startMusical(t, { root, env: { FW_YTDLP_LISTING_MS: '500' } });
    assert.equal(await fails(core, 'music.add', { text: playlist }), 'mã -9');
  });

  test('a listing\'s command line, its failure text, and the songs it gives', async (t) => {
    const root = musicRoot();
    // Downloads of listed songs fail at once here: only the listing is looked at.
    const tool = new FakeTool(path.join(root, 'data/bin'), 'fail');
    const core = await startMusical(t, { root });
    assert.equal(await fails(core, 'music.add', { text: playlist }), '[youtube:tab] This playlist does not exist');
    assert.deepEqual(tool.calls()[0].argv, ['--no-warnings', '--no-color', '--encoding', 'utf-8', '--flat-playlist',
      '--dump-single-json', 'https://www.youtube.com/playlist?list=PLAAAAAAAAAA']);
    tool.listing({ entries: [{ id: 'CCCCCCCCCCC', title: 'Một', channel: 'Kênh', duration: 212.5 }, { id: 'short' }, { id: 'DDDDDDDDDDD' }] });
    const answer = await ok(core, 'music.add', { text: `https://youtu.be/DDDDDDDDDDD ${playlist}` });
    assert.deepEqual([answer.added, answer.dup, answer.errors], [2, 1, []]);
    const listed = answer.items.find((entry) => entry.key === 'yt:CCCCCCCCCCC');
    assert.deepEqual([listed.title, listed.author, listed.duration], ['Một', 'Kênh', 213]);
    assert.deepEqual(answer.items.map((entry) => entry.key), ['yt:DDDDDDDDDDD', 'yt:CCCCCCCCCCC']);
  });
});

describe('uploads', () => {
  test('names, candidates, duplicates and refusals', async (t) => {
    const root = musicRoot({ 'outside/linked.mp3': 'kept' });
    fs.mkdirSync(path.join(root, 'data/musical/music'), { recursive: true });
    fs.symlinkSync(path.join(root, 'outside/linked.mp3'), path.join(root, 'data/musical/music/linked.mp3'));
    const core = await startMusical(t, { root });
    const store = core.file('data/musical/music');
    const base64 = (length, fill = 1) => Buffer.alloc(length, fill).toString('base64');
    const rows = [
      { name: 'Song.MP3', data: base64(3), added: true },
      { name: 'Song.mp3', data: base64(3, 7), added: false },
      { name: 'song.mp3', data: base64(4), added: true },
      { name: 'Song.mp3', data: base64(4), added: true },
      { name: 'Song.Mp3', data: base64(5), added: true },
      { name: 'a<b>:c?|d.flac', data: base64(2), added: true },
      { name: '***.ogg', data: base64(2), added: true },
      { name: '   .wav', data: base64(2), added: true },
      { name: '../../../up.m4a', data: `\n ${base64(2)} \n`, added: true },
      { name: 'C:\\Nhạc\\Bài 1.opus', data: base64(2), added: true },
      { name: 'linked.mp3', data: base64(4), added: true },
      { name: 'x.mp3', data: '', error: 'File rỗng.' },
      { name: 'x.mp3', data: 'not base64!', error: 'File rỗng.' },
      { name: 'notes.txt', data: base64(2), error: 'Không phải file nhạc (mp3, m4a, wav, ogg, flac…).' },
      { name: 'notes.txt', data: '', error: 'Không phải file nhạc (mp3, m4a, wav, ogg, flac…).' },
      { name: 'song.mp3.part', data: base64(2), error: 'Không phải file nhạc (mp3, m4a, wav, ogg, flac…).' },
    ];
    for (const row of rows) {
      const { body } = await core.rpc('music.upload', { name: row.name, data: row.data });
      if (row.error) {
        assert.equal(body.error?.message, row.error, row.name);
      } else {
        assert.equal(body.result?.added, row.added, `${row.name}: ${JSON.stringify(body)}`);
        assert.equal(Object.keys(body.result).at(-1), 'added');
      }
    }
    const expected = ['_.ogg', 'Bài 1.opus', 'Song (2).mp3', 'Song (3).mp3', 'Song.mp3', 'a_b_c_d.flac',
      'bai-hat.wav', 'linked (2).mp3', 'linked.mp3', 'song.mp3', 'up.m4a', 'yt'];
    assert.deepEqual(fs.readdirSync(store).sort(), expected.sort());
    assert.deepEqual(listTree(core.file('data')).filter((name) => name.includes('up.m4a')), ['musical/music/up.m4a']);
    assert.equal(fs.readFileSync(path.join(store, 'Song.mp3')).length, 3);
    assert.equal(fs.readFileSync(core.file('outside/linked.mp3'), 'utf8'), 'kept', 'an upload never writes through a link');

    // Past the method's own bound, the body is refused before any call is made.
    const huge = JSON.stringify({ id: 1, method: 'music.upload', params: { name: 'big.mp3', data: 'A'.repeat(41943040) } });
    const refused = await httpRequest(core.port, { method: 'POST', path: '/rpc', headers: { 'content-type': 'application/json' }, body: huge });
    assert.equal(refused.status, 413);
    assert.ok(!fs.existsSync(path.join(store, 'big.mp3')));
  });

  test('a song of 60 MiB goes as its own bytes; one byte more, and other refusals, answer as calls do', async (t) => {
    const core = await startMusical(t);
    const store = core.file('data/musical/music');
    const send = async (name, bytes) => {
      const answer = await httpRequest(core.port, {
        method: 'POST', path: `/api/music/upload?name=${encodeURIComponent(name)}`, headers: { 'content-type': 'application/octet-stream' }, body: bytes,
      });
      return { status: answer.status, body: JSON.parse(answer.text) };
    };
    const largest = 62914560;
    const accepted = await send('Bài lớn.mp3', Buffer.alloc(largest, 3));
    assert.equal(accepted.status, 200);
    assert.equal(accepted.body.result?.added, true, JSON.stringify(accepted.body).slice(0, 200));
    assert.equal(fs.statSync(path.join(store, 'Bài lớn.mp3')).size, largest);
    const rows = [
      ['over.mp3', Buffer.alloc(largest + 1), 413, 'File quá lớn (tối đa 60 MB).'],
      ['notes.txt', Buffer.alloc(2), 200, 'Không phải file nhạc (mp3, m4a, wav, ogg, flac…).'],
      ['empty.mp3', Buffer.alloc(0), 200, 'File rỗng.'],
    ];
    for (const [name, bytes, status, message] of rows) {
      const refused = await send(name, bytes);
      assert.deepEqual([refused.status, refused.body.error?.message], [status, message], name);
    }
    assert.ok(!fs.existsSync(path.join(store, 'over.mp3')));
    await ok(core, 'core.stopGame');
    assert.equal((await send('late.mp3', Buffer.alloc(2))).body.error?.message, 'Chưa mở game, hoặc game này có kho nhạc riêng');
  });
});

describe('opening the store', () => {
  test('leftovers go; orphans go only when the plan is read; a damaged plan gives the songs of yt/ back', async (t) => {
    const root = musicRoot();
    const core = await startMusical(t, { root });
    const music = core.file('data/musical/music');
    const planFile = core.file('data/musical/music-plan.json');
    // Ids that are no video ids never become items (they would name files and addresses).
    const goodPlan = JSON.stringify({ order: [], off: [], yt: { dQw4w9WgXcQ: { title: 'Có', author: '', duration: 1, added: 1 },
      '../../orphan00000': {}, orphan: {} } });
    const seeded = ['.dang-luu-0123456789abcdef.tmp/AAAAAAAAAAA.m4a', '.keep', 'abc.m4a.part', 'dQw4w9WgXcQ.m4a',
      'frag.part/piece', 'mine/song.mp3', 'orphan.m4a', 'orphan00000.m4a', 'v.m4a.part-Frag3', 'x.ytdl', 'y.TMP'];
    // A write cut short in the store folder itself; a name that only looks alike is the user's.
    const staged = ['.dang-luu-abcdefghij012345.tmp', '.dang-luu-mine.tmp'];
    const keptNote = 'music-plan.json bị hỏng, không đọc được; đã giữ bản sao';
    const leftoversGone = ['.keep', 'dQw4w9WgXcQ.m4a', 'mine', 'mine/song.mp3', 'orphan.m4a', 'orphan00000.m4a'];
    const cases = [
      { plan: goodPlan, kept: ['.keep', 'dQw4w9WgXcQ.m4a', 'mine', 'mine/song.mp3'], warned: false, items: ['yt:dQw4w9WgXcQ'] },
      { plan: null, kept: ['.keep', 'mine', 'mine/song.mp3'], warned: false, items: [] },
      { plan: '{"order": [', kept: leftoversGone, warned: true, items: ['yt:dQw4w9WgXcQ', 'yt:orphan00000'] },
      { plan: '{"order": [1], "yt": {"dQw4w9WgXcQ": {}}}', kept: leftoversGone, warned: true, items: ['yt:dQw4w9WgXcQ', 'yt:orphan00000'] },
    ];
    for (const [index, c] of cases.entries()) {
      await ok(core, 'core.stopGame');
      fs.rmSync(path.join(music, 'yt'), { recursive: true, force: true });
      for (const name of seeded) {
        fs.mkdirSync(path.dirname(path.join(music, 'yt', name)), { recursive: true });
        fs.writeFileSync(path.join(music, 'yt', name), 'x');
      }
      for (const name of staged) fs.writeFileSync(path.join(music, name), 'cut');
      if (c.plan === null) fs.rmSync(planFile, { force: true });
      else fs.writeFileSync(planFile, c.plan);
      const warnings = core.log.split(keptNote).length;
      await ok(core, 'core.start', { game: 'musical' });
      assert.deepEqual(listTree(path.join(music, 'yt')), c.kept, `case ${index}`);
      assert.deepEqual(fs.readdirSync(music).filter((name) => name.startsWith('.dang-luu-')), ['.dang-luu-mine.tmp'], `case ${index}`);
      const warned = core.log.split(keptNote).length > warnings;
      assert.equal(warned, c.warned, `case ${index} warning`);
      const { items } = await ok(core, 'music.state');
      assert.deepEqual(items.map((entry) => entry.key), c.items, `case ${index} items`);
      if (c.warned) assert.deepEqual(items.map((entry) => [entry.title, entry.state]), [['dQw4w9WgXcQ', 'ready'], ['orphan00000', 'ready']]);
      // Opening never writes the plan.
      if (c.plan === null) assert.ok(!fs.existsSync(planFile), `case ${index} plan`);
      else assert.equal(fs.readFileSync(planFile, 'utf8'), c.plan, `case ${index} plan`);
    }
  });
});

describe('music.remove', () => {
  test('only an audio file of the store itself', async (t) => {
    const root = musicRoot({ 'data/x.mp3': 'a', 'data/musical/x.mp3': 'b', 'data/musical/music/x.mp3': 'c',
      'data/musical/music/keep.txt': 'd', 'outside/target.mp3': 'e' });
    fs.symlinkSync(path.join(root, 'outside/target.mp3'), path.join(root, 'data/musical/music/link.mp3'));
    const core = await startMusical(t, { root });
    const notFound = 'Không tìm thấy file nhạc.';
    const rows = [
      ['f:..\\..\\x.mp3', notFound],
      ['f:../../x.mp3', notFound],
      ['f:../x.mp3', notFound],
      ['f:./x.mp3', notFound],
      [`f:${core.file('data/x.mp3')}`, notFound],
      ['f:yt', notFound],
      ['f:keep.txt', notFound],
      ['f:missing.mp3', notFound],
      ['f:', notFound],
      ['f:link.mp3', null],
      ['f:x.mp3', null],
      ['yt:nothing', null],
    ];
    for (const [key, message] of rows) {
      const { body } = await core.rpc('music.remove', { key });
      if (message) assert.equal(body.error?.message, message, key);
      else assert.ok(Array.isArray(body.result?.items), `${key}: ${JSON.stringify(body)}`);
    }
    assert.deepEqual(listTree(core.file('data/musical/music')), ['keep.txt', 'yt']);
    assert.equal(fs.readFileSync(core.file('data/x.mp3'), 'utf8'), 'a');
    assert.equal(fs.readFileSync(core.file('data/musical/x.mp3'), 'utf8'), 'b');
    assert.equal(fs.readFileSync(core.file('outside/target.mp3'), 'utf8'), 'e', 'a link goes, its target stays');
  });
});

describe('/_music/', () => {
  test('the store\'s files with ranges while the game runs, 404 once it stops', async (t) => {
    const root = musicRoot({ 'data/musical/music/song.mp3': '0123456789', 'data/musical/secret.mp3': 'secret',
      'data/musical/music/yt/dQw4w9WgXcQ.m4a': 'abc', 'data/musical/music-plan.json': '{"yt":{"dQw4w9WgXcQ":{}}}' });
    fs.symlinkSync(path.join(root, 'data/musical/secret.mp3'), path.join(root, 'data/musical/music/out.mp3'));
    const core = await startMusical(t, { root });
    const whole = await httpRequest(core.port, { path: '/_music/song.mp3' });
    assert.equal(whole.status, 200);
    assert.equal(whole.text, '0123456789');
    const part = await httpRequest(core.port, { path: '/_music/song.mp3', headers: { range: 'bytes=2-5' } });
    assert.equal(part.status, 206);
    assert.equal(part.text, '2345');
    assert.equal(part.headers['content-range'], 'bytes 2-5/10');
    assert.equal((await httpRequest(core.port, { path: '/_music/yt/dQw4w9WgXcQ.m4a' })).text, 'abc');
    for (const target of ['/_music/../secret.mp3', '/_music/%2e%2e/secret.mp3', '/_music/..%2fsecret.mp3', '/_music/out.mp3']) {
      const answer = await httpRequest(core.port, { path: target });
      assert.notEqual(answer.status, 200, target);
      assert.ok(!answer.text.includes('secret'), target);
    }
    await ok(core, 'core.stopGame');
    const gone = await httpRequest(core.port, { path: '/_music/song.mp3' });
    assert.equal(gone.status, 404);
    assert.equal(gone.text, '');
  });
});

describe('music.folder', () => {
  test('hands the folder to the file browser as one argument', async (t) => {
    const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-open-'));
    t.after(() => fs.rmSync(tools, { recursive: true, force: true }));
    fs.writeFileSync(path.join(tools, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > "${tools}/opened"\n`, { mode: 0o755 });
    const core = await startMusical(t, { env: { PATH: `${tools}:${process.env.PATH}` } });
    const folder = core.file('data/musical/music');
    assert.deepEqual(await ok(core, 'music.folder'), { ok: true, folder });
    await waitFor(() => fs.existsSync(path.join(tools, 'opened')), { what: 'xdg-open run' });
    await waitFor(() => fs.readFileSync(path.join(tools, 'opened'), 'utf8') === `1\n${folder}\n`, { what: 'xdg-open arguments' });
  });
});
