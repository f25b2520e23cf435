// The game page and the running game's files: the waiting page, the composed entry
// page with its head scripts, the caching and confinement of the game's files, names
// in any case, and a game whose entry climbs out of its folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freePort, httpRequest, makeRoot, portAnswers, startCore, useCore, waitFor, rpcOk as ok } from './harness.mjs';

const waitingPage = '<!doctype html><meta charset="utf-8"><body style="background:#111;color:#ddd;font:20px sans-serif;display:grid;place-items:center;height:100vh;margin:0">'
  + 'Chưa chọn game — mở Fernwick và bấm Start'
  + "<script>(()=>{const w=new WebSocket((location.protocol==='https:'?'wss':'ws')+'://'+location.host+'/ws');w.onmessage=m=>{try{const d=JSON.parse(m.data);if((d.method==='live.reload'||d.method==='live.state')&&d.params&&d.params.game)location.reload()}catch(e){}};w.onclose=()=>setTimeout(()=>location.reload(),3000)})()</script></body>";

const toggler = (literal, shown) => `(()=>{const S=${literal};const st=document.createElement('style');const set=v=>{st.textContent=v?'':S+'{display:none!important}'};set(${shown});document.head.appendChild(st);const go=()=>{try{const w=new WebSocket((location.protocol==='https:'?'wss':'ws')+'://'+location.host+'/ws');w.onmessage=m=>{try{const d=JSON.parse(m.data);if(d.method==='live.giftBoard')set(d.params.show)}catch(e){}};w.onclose=()=>setTimeout(go,3000)}catch(e){}};go()})()`;

// headScript answers whatever the last game.head call set.
const pageRules = `export default function (ctx) {
  return {
    defaultState: { head: '' },
    headScript: (state) => state.head,
    rpc: { head: (params) => { ctx.state.head = params.text; return true; } },
  };
}`;

const fixturePage = '<!doctype html><html><head><title>x</title>'
  + '<script src="app.js?v=abc123"></script><link href="s.css?v=12.5"><img src="a.png?v=ABC&v=1"></head>'
  + '<body><head>second</head></body></html>';

const stampOf = async (core) => {
  await core.waitForOutput(/phiên bản v=\d{8}/);
  return /phiên bản v=(\d{8})/.exec(core.stdout)[1];
};

describe('without a game', () => {
  let core;
  before(async () => { core = await startCore(); });
  after(() => core.cleanup());

  test('the root sends to the chooser, the page waits, music is not shared, the state answers', async () => {
    const root = await httpRequest(core.port, { path: '/?x=1' });
    assert.equal(root.status, 303);
    assert.equal(root.headers.location, '/launcher');

    const page = await httpRequest(core.port, { path: '/game.html?obs=1' });
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(page.headers['cache-control'], 'no-store, must-revalidate');
    assert.equal(page.text, waitingPage);

    const music = await httpRequest(core.port, { path: '/api/music' });
    assert.equal(music.status, 200);
    assert.equal(music.headers['cache-control'], 'no-store, must-revalidate');
    assert.equal(music.text, '{"shared":false}');

    const state = await httpRequest(core.port, { path: '/api/state' });
    assert.equal(state.status, 200);
    assert.equal(state.headers['content-type'], 'application/json');
    const snapshot = JSON.parse(state.text);
    assert.deepEqual(snapshot.line, { id: 1, port: core.port });
    assert.equal(snapshot.game, null);

    const debug = JSON.parse((await httpRequest(core.port, { path: '/api/debug' })).text);
    assert.equal(debug.tiktok.connected, false);
    assert.equal(debug.desiredChannel, '');

    for (const target of ['/img/a.png', '/rules.js']) assert.equal((await httpRequest(core.port, { path: target })).status, 404);
  });
});

describe('with a game', () => {
  let core;
  let stamp;
  before(async () => {
    const root = makeRoot({
      files: {
        'games/pg/game.json': JSON.stringify({ name: 'Trang', giftBoard: ' #gifts </script> ' }),
        'games/pg/rules.js': pageRules,
        'games/pg/public/game.html': fixturePage,
        'games/pg/public/js/app.js': 'app()',
        'games/pg/public/img/a.png': 'png',
        'games/pg/public/page.htm': 'htm',
        'games/pg/public/data.json': '{}',
        'games/pg/public/sub/index.html': '<p>sub</p>',
        'games/pg/public/twice/Dup.txt': 'upper',
        'games/pg/public/twice/dup.txt': 'lower',
        'games/pg/public/Mixed/Deep/File.TXT': 'deep',
        'games/pg/secret.txt': 'outside',
        'data/pg/music/song.mp3': '0123456789',
      },
    });
    fs.symlinkSync(path.join(root, 'games/pg/secret.txt'), path.join(root, 'data/pg/music/out.mp3'));
    const publicDir = path.join(root, 'games/pg/public');
    fs.symlinkSync('../rules.js', path.join(publicDir, 'out.js'));
    fs.symlinkSync('../../pg', path.join(publicDir, 'up'));
    fs.symlinkSync('img/a.png', path.join(publicDir, 'in.png'));
    core = await startCore({ root });
    stamp = await stampOf(core);
    await ok(core, 'core.start', { game: 'pg' });
  });
  after(() => core.cleanup());

  test('the root sends to the game page with the query as sent', async () => {
    for (const [target, location] of [['/?obs=1&v=3', '/game.html?obs=1&v=3'], ['/?', '/game.html?'], ['/', '/game.html'], ['/?a=%20b', '/game.html?a=%20b']]) {
      const answer = await httpRequest(core.port, { path: target });
      assert.equal(answer.status, 303, target);
      assert.equal(answer.headers.location, location, target);
    }
  });

  test('the page gets its version marks renewed and both scripts at the first head, toggler first', async () => {
    await ok(core, 'game.head', { text: 'window.h=1' });
    const page = await httpRequest(core.port, { path: '/game.html?obs=1' });
    assert.equal(page.status, 200);
    assert.equal(page.headers['cache-control'], 'no-store, must-revalidate');
    const literal = JSON.stringify(' #gifts </script> ').replace('</', '<\\/');
    const expected = '<!doctype html><html><head>'
      + `<script>${toggler(literal, true)}</script><script>window.h=1</script>`
      + `<title>x</title><script src="app.js?v=${stamp}"></script><link href="s.css?v=${stamp}.5"><img src="a.png?v=ABC&v=1"></head>`
      + '<body><head>second</head></body></html>';
    assert.equal(page.text, expected);
  });

  test('a head script cannot close its own element', async () => {
    for (const text of ['</script><script>alert(1)', '</SCRIPT ><script>alert(1)', '</ScRiPt\n>alert(1)']) {
      await ok(core, 'game.head', { text });
      const page = (await httpRequest(core.port, { path: '/game.html' })).text;
      const head = page.slice(page.indexOf('</script><script>') + '</script><script>'.length);
      assert.equal(head.slice(0, text.length + 1), text.replace('</', '<\\/'), text);
      // The page's own head content follows right after the one closing tag.
      assert.ok(head.slice(text.length + 1).startsWith('</script><title>x</title>'), head);
    }
    // A falsy answer leaves only the toggler.
    await ok(core, 'game.head', { text: '' });
    const page = (await httpRequest(core.port, { path: '/game.html' })).text;
    assert.equal(page.split('<script>').length - 1, 1, page);
  });

  test('code and data files are never cached and carry no validators', async () => {
    const cases = [
      ['/js/app.js', 200, 'no-store, must-revalidate'],
      ['/js/App.JS', 200, 'no-store, must-revalidate'],
      ['/data.json?x=1', 200, 'no-store, must-revalidate'],
      ['/img/a.png', 200, undefined],
      ['/page.htm', 200, undefined],
      ['/sub/', 200, undefined],
      ['/missing.js', 404, 'no-store, must-revalidate'],
    ];
    for (const [target, status, cache] of cases) {
      const answer = await httpRequest(core.port, { path: target });
      assert.equal(answer.status, status, target);
      assert.equal(answer.headers['cache-control'], cache, target);
      assert.equal(answer.headers.etag, undefined, target);
      assert.equal(answer.headers['last-modified'], undefined, target);
    }
    const ranged = await httpRequest(core.port, { path: '/js/App.JS', headers: { range: 'bytes=0-2' } });
    assert.equal(ranged.status, 206);
    assert.equal(ranged.text, 'app');
  });

  test('names match in any case after an exact miss; two candidates match none', async () => {
    const cases = [
      ['/js/App.JS', 200, 'app()'],
      ['/MIXED/deep/file.txt', 200, 'deep'],
      ['/twice/Dup.txt', 200, 'upper'],
      ['/twice/dup.txt', 200, 'lower'],
      ['/twice/DUP.txt', 404, ''],
      ['/SUB/', 200, '<p>sub</p>'],
      ['/In.PNG', 200, 'png'],
    ];
    for (const [target, status, text] of cases) {
      const answer = await httpRequest(core.port, { path: target });
      assert.equal(answer.status, status, target);
      assert.equal(answer.text, text, target);
    }
  });

  test('nothing outside the public folder is served, whatever the case', async () => {
    for (const target of ['/%2e%2e/rules.js', '/../rules.js', '/..%2fsecret.txt', '/out.js', '/OUT.JS', '/up/secret.txt', '/Up/rules.js', '/..%5crules.js']) {
      const answer = await httpRequest(core.port, { path: target });
      assert.equal(answer.status, 404, target);
      assert.equal(answer.body.length, 0, target);
    }
  });

  test('methods, folders without a slash', async () => {
    const post = await httpRequest(core.port, { method: 'POST', path: '/img/a.png' });
    assert.equal(post.status, 405);
    assert.equal(post.headers.allow, 'GET,HEAD');
    const folder = await httpRequest(core.port, { path: '/sub?x=1' });
    assert.equal(folder.status, 307);
    assert.equal(folder.headers.location, '/sub/?x=1');
    const head = await httpRequest(core.port, { method: 'HEAD', path: '/js/app.js' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], '5');
  });

  test('the line music store of the game: its files, never one outside, and its status', async () => {
    const cases = [
      ['/_music/song.mp3', 200, '0123456789'],
      ['/_music/out.mp3', 404, ''],
      ['/_music/%2e%2e/config.json', 404, ''],
      ['/_music/yt/..%2f..%2fcore-state.json', 404, ''],
    ];
    for (const [target, status, text] of cases) {
      const answer = await httpRequest(core.port, { path: target });
      assert.equal(answer.status, status, target);
      assert.equal(answer.text, text, target);
    }
    const ranged = await httpRequest(core.port, { path: '/_music/song.mp3', headers: { range: 'bytes=4-' } });
    assert.equal(ranged.status, 206);
    assert.equal(ranged.text, '456789');
    const music = JSON.parse((await httpRequest(core.port, { path: '/api/music' })).text);
    assert.equal(music.shared, true);
    assert.ok(music.files.includes('/_music/song.mp3'), JSON.stringify(music));
  });
});

describe('entry files', () => {
  test('the entry is read under public only; a refusal names the file inside the game, a link out of public answers 404 and logs why', async (t) => {
    const page = '<html><head></head><body>ok</body></html>';
    const files = {
      'games/deep/game.json': JSON.stringify({ entry: 'screens\\Main.html' }),
      'games/deep/public/screens/main.html': page,
      'games/climb/game.json': JSON.stringify({ entry: '../rules.js' }),
      'games/absolute/game.json': JSON.stringify({ entry: '/etc/hostname' }),
      'games/linked/game.json': JSON.stringify({ entry: 'link.html' }),
      'games/missing/game.json': JSON.stringify({ entry: 0 }),
      'games/binary/game.json': '{}',
      'games/binary/public/game.html': Buffer.from([0x3c, 0xff, 0xfe, 0x3e]),
      'elsewhere/page.html': page,
    };
    const ids = ['deep', 'climb', 'absolute', 'linked', 'outpage', 'rulespage', 'missing', 'binary'];
    for (const id of ids) files[`games/${id}/rules.js`] = 'export default {};';
    const root = makeRoot({ files });
    for (const id of ['linked', 'outpage', 'rulespage']) fs.mkdirSync(path.join(root, `games/${id}/public`));
    fs.symlinkSync(path.join(root, 'elsewhere/page.html'), path.join(root, 'games/linked/public/link.html'));
    fs.symlinkSync(path.join(root, 'elsewhere/page.html'), path.join(root, 'games/outpage/public/game.html'));
    fs.symlinkSync('../rules.js', path.join(root, 'games/rulespage/public/game.html'));
    const core = await useCore(t, { root });
    const outOfPublic = (entry) => `[Game] Không đọc được public/${entry}: tệp trỏ ra ngoài thư mục public của game\n`;
    // A link out of public is refused as the game's other files are; the log says why.
    const cases = [
      ['deep', 200, page],
      ['climb', 500, 'Không đọc được public/../rules.js'],
      ['absolute', 500, 'Không đọc được public//etc/hostname'],
      ['linked', 404, '', outOfPublic('link.html')],
      ['outpage', 404, '', outOfPublic('game.html')],
      ['rulespage', 404, '', outOfPublic('game.html')],
      ['missing', 500, 'Không đọc được public/game.html'],
      ['binary', 500, 'Không đọc được public/game.html'],
    ];
    for (const [id, status, text, logLine] of cases) {
      await ok(core, 'core.start', { game: id });
      const before = core.log.length;
      const answer = await httpRequest(core.port, { path: '/game.html' });
      assert.equal(answer.status, status, id);
      assert.equal(answer.text, text, id);
      assert.ok(!answer.text.includes(root), id);
      if (status === 500) assert.equal(answer.headers['content-type'], 'text/plain; charset=utf-8', id);
      if (logLine) await waitFor(() => core.log.slice(before).includes(logLine), { what: `${id}: ${logLine}` });
    }
    // After the game stops, the page waits again and no file is served.
    await ok(core, 'core.stopGame');
    assert.equal((await httpRequest(core.port, { path: '/game.html' })).text, waitingPage);
    assert.equal((await httpRequest(core.port, { path: '/screens/main.html' })).status, 404);
  });

  test('a board hidden by the settings is written hidden into the page', async (t) => {
    const core = await useCore(t, {
      files: {
        'games/gb/game.json': JSON.stringify({ giftBoard: '#b' }),
        'games/gb/rules.js': 'export default {};',
        'games/gb/public/game.html': '<head></head>',
        'data/gb/config.json': JSON.stringify({ showGifts: false }),
        'games/blank/game.json': JSON.stringify({ giftBoard: ' \t ' }),
        'games/blank/rules.js': 'export default {};',
        'games/blank/public/game.html': '<head></head>',
      },
    });
    await ok(core, 'core.start', { game: 'gb' });
    assert.equal((await httpRequest(core.port, { path: '/game.html' })).text, `<head><script>${toggler('"#b"', false)}</script></head>`);
    await ok(core, 'core.start', { game: 'blank' });
    assert.equal((await httpRequest(core.port, { path: '/game.html' })).text, '<head></head>');
  });
});

describe('thumbnails', () => {
  test('jpg before png before webp, games before the catalog, ids that name one folder only', async (t) => {
    const long41 = 'a'.repeat(41);
    const long42 = 'a'.repeat(42);
    const files = {
      'games/all/thumb.jpg': 'jpg', 'games/all/thumb.png': 'png', 'games/all/thumb.webp': 'webp',
      'games/pw/thumb.png': 'png', 'games/pw/thumb.webp': 'webp',
      'games/w-1_x/thumb.webp': 'webp',
      'data/catalog/only/thumb.png': 'catalog png',
      'games/none/rules.js': '',
      'data/catalog/none/thumb.jpg': 'catalog jpg',
      'data/catalog/all/thumb.jpg': 'catalog jpg',
      [`games/${long41}/thumb.png`]: 'long',
      [`games/${long42}/thumb.png`]: 'long',
      'games/Alpha/thumb.png': 'upper',
      'games/a.b/thumb.png': 'dot',
      'outside.png': 'outside',
    };
    const root = makeRoot({ files });
    fs.mkdirSync(path.join(root, 'games/linked'));
    fs.symlinkSync(path.join(root, 'outside.png'), path.join(root, 'games/linked/thumb.png'));
    fs.mkdirSync(path.join(root, 'games/folder/thumb.jpg'), { recursive: true });
    fs.writeFileSync(path.join(root, 'games/folder/thumb.png'), 'png after a folder');
    const core = await useCore(t, { root });
    const cases = [
      ['all', 200, 'image/jpeg', 'jpg'],
      ['pw', 200, 'image/png', 'png'],
      ['w-1_x', 200, 'image/webp', 'webp'],
      ['only', 200, 'image/png', 'catalog png'],
      ['none', 200, 'image/jpeg', 'catalog jpg'],
      ['folder', 200, 'image/png', 'png after a folder'],
      [long41, 200, 'image/png', 'long'],
      [long42, 404],
      ['Alpha', 404],
      ['a.b', 404],
      ['-a', 404],
      ['a%2F..%2Fall', 404],
      ['linked', 404],
      ['missing', 404],
    ];
    for (const [id, status, type, text] of cases) {
      const answer = await httpRequest(core.port, { path: `/api/thumb/${id}` });
      assert.equal(answer.status, status, id);
      if (status !== 200) {
        assert.equal(answer.body.length, 0, id);
        continue;
      }
      assert.equal(answer.headers['content-type'], type, id);
      assert.equal(answer.headers['cache-control'], 'no-cache', id);
      assert.equal(answer.text, text, id);
    }
  });
});

// The game a root's line 1 remembers, once its settings file is written.
const rememberedGame = (root) => {
  try { return JSON.parse(fs.readFileSync(path.join(root, 'data', 'core.json'), 'utf8')).lastGame; } catch { return undefined; }
};

describe('resuming', () => {
  test('after a restart with lastGame set, the game runs again', async (t) => {
    const files = {
      'games/back/game.json': '{"name": "Trở lại"}',
      'games/back/rules.js': 'export default {};',
      'games/back/public/game.html': '<head></head>back',
    };
    const root = makeRoot({ files });
    const first = await startCore({ root });
    t.after(() => { if (!first.exit) first.child.kill('SIGKILL'); });
    await ok(first, 'core.start', { game: 'back' });
    await waitFor(() => rememberedGame(root) === 'back', { what: 'lastGame in core.json' });
    await first.stop();
    const second = await useCore(t, { root });
    const state = await waitFor(async () => {
      const answer = await httpRequest(second.port, { path: '/api/state' });
      return answer.status === 200 && JSON.parse(answer.text).game?.id === 'back' && JSON.parse(answer.text);
    }, { what: 'the game to resume' });
    assert.equal(state.game.name, 'Trở lại');
    assert.equal((await httpRequest(second.port, { path: '/game.html' })).text, '<head></head>back');
  });

  test('a game started while the core comes up is not started again by the resume', async (t) => {
    const files = { 'data/core.json': '{"lastGame": "back"}' };
    for (const id of ['back', 'now']) {
      files[`games/${id}/game.json`] = `{"name": "${id}"}`;
      files[`games/${id}/rules.js`] = 'export default {};';
    }
    const root = makeRoot({ files });
    const port = await freePort();
    // The core's console is a full pipe, so the core stops at its banner, after line 1
    // listens and before it posts the resume; the game is started in that moment.
    const fifo = path.join(root, 'console');
    execFileSync('mkfifo', [fifo]);
    const consoleEnd = fs.openSync(fifo, 'r+');
    fs.writeSync(consoleEnd, Buffer.alloc(65536, 'x'));
    const child = spawn(path.join(root, 'FernwickCore'), [], {
      cwd: root, env: { ...process.env, PORT: String(port), NO_BROWSER: '1', FW_PREVIEW_BROWSER: '/bin/true' }, stdio: ['ignore', consoleEnd, 'ignore'],
    });
    let drain;
    t.after(() => {
      child.kill('SIGKILL');
      drain?.kill('SIGKILL');
      fs.closeSync(consoleEnd);
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
    });
    await waitFor(() => portAnswers(port), { what: 'line 1' });
    const started = httpRequest(port, { method: 'POST', path: '/rpc', body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'core.start', params: { game: 'now' } }) });
    // The start has reached the line once it saves its choice (it then waits to log, on
    // the full console too).
    await waitFor(() => rememberedGame(root) === 'now', { what: 'the start on the line' });
    drain = spawn('cat', [], { stdio: [consoleEnd, 'ignore', 'ignore'] });
    assert.equal(JSON.parse((await started).text).result.game.id, 'now');
    const log = () => { try { return fs.readFileSync(path.join(root, 'data', 'fernwick.log'), 'utf8'); } catch { return ''; } };
    await waitFor(() => log().split(`] ${'='.repeat(60)}\n`).length > 2, { what: 'the banner' });
    // Answered on the line after the resume job, which was posted before this call.
    const state = JSON.parse((await httpRequest(port, { path: '/api/state' })).text);
    assert.equal(state.game.id, 'now');
    assert.equal(log().split('[Game] Đã nạp:').length - 1, 1, log());
  });
});
