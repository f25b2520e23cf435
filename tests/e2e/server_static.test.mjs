// The static-file service, mounted on /tts-cache: confinement, folders, ranges,
// conditional requests and content types, each for files read from disk and for
// small files answered from memory; and a file kept in memory that changes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { httpRequest, makeRoot, rpcOk, startCore, useCore } from './harness.mjs';

// Files stand unchanged for FW_FILE_SETTLE_MS before they are kept in memory: an hour
// keeps every file on disk here, a millisecond keeps each from its first answer on.
const ways = [['read from disk', '3600000'], ['kept in memory', '1']];

for (const [way, settle] of ways) describe(`static files under /tts-cache, ${way}`, () => {
  let core;
  before(async () => {
    const root = makeRoot({
      files: {
        'data/tts-cache/a.mp3': '0123456789',
        'data/tts-cache/a b.wav': 'space',
        'data/tts-cache/x.unknownext': 'x',
        'data/tts-cache/sub/index.html': '<p>sub</p>',
        'data/tts-cache/bare/readme.txt': 'no index here',
        'data/tts-cache/changing.txt': 'first',
        'data/tts-cache/other.txt': 'the other file',
        'data/secret.txt': 'outside',
      },
    });
    const cache = path.join(root, 'data/tts-cache');
    fs.symlinkSync('../secret.txt', path.join(cache, 'out-link'));
    fs.symlinkSync(path.join(root, 'data'), path.join(cache, 'out-folder'));
    fs.symlinkSync('a.mp3', path.join(cache, 'in-link.mp3'));
    fs.symlinkSync('changing.txt', path.join(cache, 'moving-link.txt'));
    core = await startCore({ root, env: { FW_FILE_SETTLE_MS: settle } });
  });
  after(() => core.cleanup());

  const get = (target, headers = {}) => httpRequest(core.port, { path: target, headers });

  test('nothing outside the folder is ever served', async () => {
    const escapes = [
      '/tts-cache/../x',
      '/tts-cache/../secret.txt',
      '/tts-cache/%2e%2e/secret.txt',
      '/tts-cache/%2E%2E%2fsecret.txt',
      '/tts-cache/sub/..%2f..%2fsecret.txt',
      '/tts-cache/..%5csecret.txt',
      '/tts-cache/out-link',
      '/tts-cache/out-folder/secret.txt',
      '/tts-cache/C:/secret.txt',
      '/tts-cache/a.mp3%00',
      '/tts-cache/%ff.mp3',
    ];
    for (const target of escapes) {
      const answer = await get(target);
      assert.equal(answer.status, 404, target);
      assert.equal(answer.body.length, 0, target);
    }
    const inside = await get('/tts-cache/in-link.mp3');
    assert.equal(inside.status, 200);
    assert.equal(inside.text, '0123456789');
  });

  test('paths are percent-decoded and typed by their extension', async () => {
    const cases = [
      ['/tts-cache/a.mp3', 'audio/mpeg', '0123456789'],
      ['/tts-cache/a%20b.wav', 'audio/wav', 'space'],
      ['/tts-cache/./a.mp3', 'audio/mpeg', '0123456789'],
      ['/tts-cache/x.unknownext', 'application/octet-stream', 'x'],
      ['/tts-cache/sub/', 'text/html; charset=utf-8', '<p>sub</p>'],
    ];
    for (const [target, type, text] of cases) {
      const answer = await get(target);
      assert.equal(answer.status, 200, target);
      assert.equal(answer.headers['content-type'], type, target);
      assert.equal(answer.text, text, target);
    }
  });

  test('a folder without its slash is redirected; one without index.html is 404', async () => {
    for (const [target, location] of [['/tts-cache/sub', '/tts-cache/sub/'], ['/tts-cache/sub?v=2', '/tts-cache/sub/?v=2']]) {
      const answer = await get(target);
      assert.equal(answer.status, 307, target);
      assert.equal(answer.headers.location, location);
    }
    assert.equal((await get('/tts-cache/bare/')).status, 404);
    assert.equal((await get('/tts-cache/a.mp3/')).status, 404);
  });

  test('single byte ranges', async () => {
    const cases = [
      ['bytes=0-3', 206, '0123', 'bytes 0-3/10'],
      ['bytes=8-', 206, '89', 'bytes 8-9/10'],
      ['bytes=-3', 206, '789', 'bytes 7-9/10'],
      ['bytes=5-100', 206, '56789', 'bytes 5-9/10'],
      ['bytes=10-', 416, '', 'bytes */10'],
      ['bytes=0-1,4-5', 200, '0123456789', undefined],
      ['items=0-1', 200, '0123456789', undefined],
    ];
    for (const [range, status, text, contentRange] of cases) {
      const answer = await get('/tts-cache/a.mp3', { range });
      assert.equal(answer.status, status, range);
      assert.equal(answer.text, text, range);
      assert.equal(answer.headers['content-range'], contentRange, range);
    }
  });

  test('conditional requests by modification time', async () => {
    const first = await get('/tts-cache/a.mp3');
    const stamp = first.headers['last-modified'];
    assert.match(stamp, /^\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/);
    const old = 'Sun, 06 Nov 1994 08:49:37 GMT';
    const cases = [
      [{ 'if-modified-since': stamp }, 304],
      [{ 'if-modified-since': old }, 200],
      [{ 'if-unmodified-since': old }, 412],
      [{ 'if-unmodified-since': stamp }, 200],
      [{ range: 'bytes=0-1', 'if-range': stamp }, 206],
      [{ range: 'bytes=0-1', 'if-range': old }, 200],
    ];
    for (const [headers, status] of cases) {
      const answer = await get('/tts-cache/a.mp3', headers);
      assert.equal(answer.status, status, JSON.stringify(headers));
      if (status === 304) assert.equal(answer.body.length, 0);
    }
  });

  test('a file that changes after it was served is served as it is now', async () => {
    const folder = core.file('data/tts-cache');
    const file = path.join(folder, 'changing.txt');
    const link = path.join(folder, 'moving-link.txt');
    const read = async (target) => {
      const answer = await get(target);
      return answer.status === 200 ? answer.text : answer.status;
    };
    // A rewrite of the same length shows only in the file's times, which move in ticks of
    // the system's clock: it comes first, while the file's times are those of the set-up.
    const steps = [
      ['rewritten in place, same length', () => fs.writeFileSync(file, 'FIRST'), '/tts-cache/changing.txt', 'FIRST'],
      ['rewritten in place, longer', () => fs.writeFileSync(file, 'second text'), '/tts-cache/changing.txt', 'second text'],
      ['replaced by a rename', () => {
        fs.writeFileSync(`${file}.new`, 'third text!');
        fs.renameSync(`${file}.new`, file);
      }, '/tts-cache/changing.txt', 'third text!'],
      ['its link pointed elsewhere', () => {
        fs.rmSync(link);
        fs.symlinkSync('other.txt', link);
      }, '/tts-cache/moving-link.txt', 'the other file'],
      ['its link pointed out of the folder', () => {
        fs.rmSync(link);
        fs.symlinkSync('../secret.txt', link);
      }, '/tts-cache/moving-link.txt', 404],
      ['removed', () => fs.rmSync(file), '/tts-cache/changing.txt', 404],
    ];
    assert.equal(await read('/tts-cache/moving-link.txt'), 'first');
    assert.equal(await read('/tts-cache/moving-link.txt'), 'first');
    for (const [change, make, target, expected] of steps) {
      // Twice first, so that the second answer is one that could have come from memory.
      await read(target);
      await read(target);
      make();
      assert.equal(await read(target), expected, change);
    }
  });
});

describe('files of the running game, wherever its links lead', () => {
  test('a file whose real place is outside the game folder is refused, also when public itself is the link', async (t) => {
    const rules = 'export default {};';
    const root = makeRoot({
      files: {
        'games/out/rules.js': rules,
        'games/inner/rules.js': rules,
        'games/inner/web/a.txt': 'inside the game',
        'games/moved/rules.js': rules,
        'games/moved/public/a.txt': 'first public',
        'elsewhere/a.txt': 'outside',
        'elsewhere/game.html': '<html><head></head><body>outside page</body></html>',
      },
    });
    const games = path.join(root, 'games');
    fs.symlinkSync(path.join(root, 'elsewhere'), path.join(games, 'out/public'));
    fs.symlinkSync('web', path.join(games, 'inner/public'));
    // Files stand for a millisecond before they are kept in memory: what was kept must not open the new place either.
    const core = await useCore(t, { root, env: { FW_FILE_SETTLE_MS: '1' } });
    const get = (target) => httpRequest(core.port, { path: target });
    const cases = [
      ['out', '/a.txt', 404, ''],
      ['inner', '/a.txt', 200, 'inside the game'],
    ];
    for (const [game, target, status, text] of cases) {
      await rpcOk(core, 'core.start', { game });
      const answer = await get(target);
      assert.equal(answer.status, status, `${game} ${target}`);
      assert.equal(answer.text, text, `${game} ${target}`);
    }
    // The game's own page is read from the same folder and refused the same way.
    await rpcOk(core, 'core.start', { game: 'out' });
    assert.doesNotMatch((await get('/game.html')).text, /outside page/);
    await rpcOk(core, 'core.start', { game: 'moved' });
    for (let i = 0; i < 3; i++) assert.equal((await get('/a.txt')).text, 'first public');
    fs.renameSync(path.join(games, 'moved/public'), path.join(games, 'moved/old-public'));
    fs.symlinkSync(path.join(root, 'elsewhere'), path.join(games, 'moved/public'));
    const moved = await get('/a.txt');
    assert.equal(moved.status, 404);
    assert.equal(moved.text, '');
  });
});
