// The game life cycle through /rpc and /ws: the catalogue, start, prepare, stop,
// configuration, the coin board, game.* calls and the rules reload.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeRoot, sleep, startCore, useCore, waitFor, rpcOk as ok, rpcFails as fails } from './harness.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');

// A root with the fixture games copied into games/ and any further files.
function gameRoot(files = {}, games = ['lifecycle', 'skin']) {
  const root = makeRoot({ files });
  for (const game of games) fs.cpSync(path.join(fixtures, game), path.join(root, 'games', game), { recursive: true });
  return root;
}

// The next notification of one of `methods`, skipping the others.
async function nextOf(socket, ...methods) {
  for (;;) {
    const message = await socket.next();
    if (methods.includes(message.method)) return message;
  }
}

const count = (text, part) => text.split(part).length - 1;

// The state snapshot a new page receives first.
async function stateOf(core) {
  const socket = await core.socket();
  const first = await nextOf(socket, 'live.state');
  await socket.close();
  return first.params;
}

// The state once a core started again has resumed its last game.
function resumedState(core) {
  return waitFor(async () => {
    const state = await stateOf(core);
    return state.game ? state : null;
  }, { what: 'last game resumed' });
}

describe('core.listGames', () => {
  test('order rule, skipped folders, defaults and rules borrowing', async (t) => {
    const rules = 'export default {};';
    const files = {
      'games/neg/game.json': '{"order": -5}', 'games/neg/rules.js': rules,
      'games/one/game.json': '{"order": 1}', 'games/one/rules.js': rules,
      'games/two/game.json': '{"order": "2"}', 'games/two/rules.js': rules,
      'games/zero/game.json': '{"order": 0}', 'games/zero/rules.js': rules,
      'games/none/game.json': '{}', 'games/none/rules.js': rules,
      'games/hundred/game.json': '{"order": 100}', 'games/hundred/rules.js': rules,
      'games/quill-tool/rules.js': rules,
      'games/dotted/game.json': '{"rules": "../lifecycle"}',
      'data/catalog/nomanifest/rules.js': rules,
      'elsewhere/linked/rules.js': rules,
    };
    const root = gameRoot(files);
    fs.symlinkSync(path.join(root, 'elsewhere/linked'), path.join(root, 'games/linked'));
    const core = await useCore(t, { root });
    const games = await ok(core, 'core.listGames');
    assert.deepEqual(games.map((g) => g.id), ['neg', 'lifecycle', 'one', 'two', 'none', 'skin', 'zero', 'hundred']);
    assert.deepEqual(games.find((g) => g.id === 'none'), { name: 'none', description: '', icon: '🎮', music: '_music.html', id: 'none' });
    const skin = games.find((g) => g.id === 'skin');
    assert.deepEqual(skin, { name: 'Áo mới', description: '', icon: '🎮', rules: 'lifecycle', music: 'own.html', id: 'skin' });
    for (const game of games) for (const key of ['rulesFile', 'config', 'voice']) assert.ok(!(key in game), `${game.id} ${key}`);

    // The borrowed rules run, with the lender's configuration.
    const started = await ok(core, 'core.start', { game: 'skin' });
    assert.equal(started.game.id, 'skin');
    assert.equal(started.cfg.rounds, 3);
    assert.deepEqual(await ok(core, 'game.echo', { a: 1 }), { got: { a: 1 } });
  });
});

describe('game start, prepare and stop', () => {
  test('files of the wrong JSON types still list and start with defaults', async (t) => {
    const root = gameRoot({
      'games/odd/game.json': '{"name": 7, "config": 5, "voice": "x", "giftBoard": {}, "order": [1], "icon": null}',
      'games/odd/rules.js': 'export default { defaultState: 5, rpc: { ping: () => "pong" } };',
      'games/odd/voice.json': '[1, 2]',
      'data/odd/config.json': '[1]',
      'data/odd/core-state.json': '{"board": "x", "boardRoomId": {}, "donors": [], "recentEvents": 5}',
      'data/odd/music-cfg.json': '"on"',
      'data/odd/state.json': 'not json',
    });
    const core = await useCore(t, { root });
    const listed = (await ok(core, 'core.listGames')).find((g) => g.id === 'odd');
    assert.equal(listed.name, 7);
    const snapshot = await ok(core, 'core.start', { game: 'odd' });
    assert.deepEqual(snapshot.game, { id: 'odd', name: 7, icon: '' });
    assert.deepEqual(snapshot.board, []);
    assert.deepEqual(snapshot.cfg, { showGifts: true });
    assert.equal(await ok(core, 'game.ping'), 'pong');
  });

  test('start: unknown id, live.reload, lastGame, onStart, game and cfg', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    assert.equal(await fails(core, 'core.start', { game: 'nope' }), 'Không tìm thấy game: nope');
    assert.equal(await fails(core, 'core.start', { game: 'Lifecycle' }), 'Không tìm thấy game: Lifecycle');

    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const snapshot = await ok(core, 'core.start', { game: 'lifecycle' });
    assert.deepEqual((await nextOf(socket, 'live.reload', 'live.state')).params, { game: 'lifecycle' });
    assert.deepEqual(snapshot.game, { id: 'lifecycle', name: 'Vòng đời', icon: '🎯' });
    assert.equal(snapshot.prep, null);
    assert.deepEqual(snapshot.cfg, { rounds: 3, title: 'Chào', mode: 'easy', spiral: 0, showGifts: true });
    // The rules' publicState is merged in: an existing key in its place, a new one at the end.
    assert.equal(snapshot.recentEvents, 'mine');
    assert.equal(Object.keys(snapshot).at(-1), 'starts');
    assert.equal(snapshot.starts, 1);
    await waitFor(() => /\[Game\] Đã nạp: 🎯 Vòng đời \(lifecycle\)/.test(core.log), { what: 'start log' });
    assert.match(core.log, /onStart 1 rounds=3 welcome=true/);
    // The rules factory ran before the welcome items were known.
    assert.ok(!(await ok(core, 'game.factory')).includes('voice.welcome'));
    assert.deepEqual(await ok(core, 'game.lines'), { hello: ['Xin chào'] });
    const info = await ok(core, 'game.game');
    assert.equal(info.id, 'lifecycle');
    assert.ok(!('rulesFile' in info.meta));
    await waitFor(() => fs.existsSync(core.file('data/core.json')) && JSON.parse(core.readData('core.json')).lastGame === 'lifecycle',
      { what: 'lastGame' });
    assert.deepEqual((await ok(core, 'lines.list'))[0].game, { id: 'lifecycle', name: 'Vòng đời', icon: '🎯' });

    // Starting the running game again restarts it from its files.
    await ok(core, 'core.start', { game: 'lifecycle' });
    const state = await ok(core, 'game.state');
    assert.equal(state.starts, 2);
    assert.equal(state.stops, 1);
    await socket.close();
  });

  test('prep with and without an id, and while a game runs', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const prepared = await ok(core, 'core.prep', { game: 'lifecycle' });
    assert.equal(prepared.game, null);
    assert.deepEqual(prepared.prep, { id: 'lifecycle' });
    assert.equal((await nextOf(socket, 'live.reload', 'live.state')).method, 'live.state');
    await waitFor(() => /Mở sẵn để tùy chỉnh \(chưa chạy\): 🎯 Vòng đời \(lifecycle\)/.test(core.log), { what: 'prep log' });
    assert.equal((await ok(core, 'lines.list'))[0].game, null);
    // The same id again does not restart it.
    await ok(core, 'core.prep', { game: 'lifecycle' });
    assert.equal((await ok(core, 'game.state')).starts, 1);
    // Its configuration can be changed while it is only prepared.
    assert.equal((await ok(core, 'core.setConfig', { values: { rounds: 5 } })).values.rounds, 5);
    const closed = await ok(core, 'core.prep', {});
    assert.equal(closed.prep, null);
    assert.equal(await fails(core, 'game.echo'), 'Không có lệnh: game.echo');
    const settings = fs.existsSync(core.file('data/core.json')) ? JSON.parse(core.readData('core.json')) : {};
    assert.equal(settings.lastGame ?? '', '');

    await ok(core, 'core.start', { game: 'lifecycle' });
    const running = await ok(core, 'core.prep', { game: 'skin' });
    assert.equal(running.game.id, 'lifecycle');
    assert.equal(running.cfg.rounds, 5);
    assert.equal((await ok(core, 'core.prep', {})).game.id, 'lifecycle');
    await socket.close();
  });

  test('stopGame: live.reload with null, state.json at once, pending game calls answered', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    await ok(core, 'core.start', { game: 'lifecycle' });
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const waiting = core.rpc('game.never', {});
    await sleep(100);
    const stopped = await ok(core, 'core.stopGame');
    assert.equal(stopped.game, null);
    assert.deepEqual((await nextOf(socket, 'live.reload')).params, { game: null });
    assert.equal((await waiting).body.error.message, 'Không có lệnh: game.never');
    const saved = core.readData('lifecycle/state.json');
    assert.equal(JSON.parse(saved).stops, 1);
    assert.match(saved, /^\{\n "starts": 1,/);
    assert.equal(await fails(core, 'game.echo'), 'Không có lệnh: game.echo');
    assert.deepEqual(await ok(core, 'core.getConfig'), { game: null, schema: [], values: {}, changed: [] });
    await socket.close();
  });
});

test('a state.json that cannot be written when the game stops is logged', async (t) => {
  const core = await useCore(t, { root: gameRoot({ 'data/lifecycle/state.json/blocker': '' }) });
  await ok(core, 'core.start', { game: 'lifecycle' });
  await ok(core, 'core.stopGame');
  await waitFor(() => core.log.includes('[Game] Không lưu được state.json của lifecycle'), { what: 'state warning' });
});

describe('configuration', () => {
  test('coercion, changed, config.json, giftBoard before state, unchanged values, stale game', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    assert.equal(await fails(core, 'core.setConfig', { values: { rounds: 4 } }), 'Chưa mở game');
    assert.equal(await fails(core, 'core.resetConfig', {}), 'Chưa mở game');
    await ok(core, 'core.start', { game: 'lifecycle' });
    const config = await ok(core, 'core.getConfig');
    assert.equal(config.game, 'lifecycle');
    assert.deepEqual(config.schema.map((item) => item.key), ['rounds', 'title', 'mode', 'spiral', 'showGifts',
      'voice.commentEverySec', 'voice.gapSec', 'voice.crowdOnlyGifts', 'voice.welcome', 'voice.welcomeGapSec']);
    assert.deepEqual(config.schema[2].options, [{ value: 'easy', label: 'easy' }, { value: 'hard', label: 'Khó' }]);

    const answer = await ok(core, 'core.setConfig', { values: { rounds: '12', title: 5, mode: 'hard', nope: 1 } });
    assert.deepEqual(answer.changed, ['rounds', 'title', 'mode']);
    assert.equal(answer.values.rounds, 10);
    assert.equal(answer.values.title, '5');
    const file = core.file('data/lifecycle/config.json');
    assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "rounds": 10,\n  "title": "5",\n  "mode": "hard"\n}');
    assert.deepEqual((await ok(core, 'game.cfg')).mode, 'hard');
    assert.equal(await ok(core, 'game.changed', { key: 'mode' }), true);

    const before = fs.statSync(file);
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    await ok(core, 'core.setConfig', { values: { rounds: 10, mode: 'hard' } });
    assert.ok(await socket.nothing(300), 'no state for an unchanged value');
    const after = fs.statSync(file);
    assert.equal(after.ino, before.ino);
    assert.equal(after.mtimeMs, before.mtimeMs);

    await ok(core, 'core.setConfig', { values: { showGifts: false } });
    assert.deepEqual(await socket.next(), { jsonrpc: '2.0', method: 'live.giftBoard', params: { show: false } });
    assert.equal((await socket.next()).method, 'live.state');

    // Back to the default: the key leaves the file, the last key takes its place.
    await ok(core, 'core.setConfig', { values: { rounds: 3 } });
    assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "showGifts": false,\n  "title": "5",\n  "mode": "hard"\n}');
    assert.equal(await fails(core, 'core.setConfig', { game: 'other', values: { rounds: 4 } }), 'Game đã đổi, mở lại phần tùy chỉnh');
    assert.equal((await ok(core, 'core.getConfig')).values.rounds, 3);
    const reset = await ok(core, 'core.resetConfig', { group: 'Luật chơi' });
    assert.deepEqual(reset.changed, ['showGifts']);
    assert.deepEqual(reset.values.mode, 'easy');
    // The rules see the last values, and onConfig was told each change.
    const state = await ok(core, 'game.state');
    assert.deepEqual(state.configs.at(-1), ['title', 'mode']);
    await socket.close();
  });

  test('onConfig that keeps calling setCfg is bounded, and the values still land', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    await ok(core, 'core.start', { game: 'lifecycle' });
    await ok(core, 'core.setConfig', { values: { spiral: 1 } });
    const values = (await ok(core, 'core.getConfig')).values;
    assert.ok(values.spiral > 1);
    const saved = JSON.parse(fs.readFileSync(core.file('data/lifecycle/config.json'), 'utf8'));
    assert.equal(saved.spiral, values.spiral);
    await waitFor(() => /\[Cấu hình\] onConfig/.test(core.log), { what: 'depth warning' });
    assert.equal(count(core.log, '[Cấu hình] onConfig'), 1);
    assert.equal((await ok(core, 'game.cfg')).spiral, values.spiral);
  });
});

describe('coin board', () => {
  test('ctx.board.add, the delayed compact save, and the board after a restart', async (t) => {
    const root = gameRoot();
    let core = await startCore({ root });
    try {
      await ok(core, 'core.start', { game: 'lifecycle' });
      const first = await ok(core, 'game.add', { key: 'u1', name: 'An', coins: 2.5 });
      assert.deepEqual(first.map((e) => [e.key, e.score]), [['u1', 3]]);
      const second = await ok(core, 'game.add', { key: 'u1', name: '', coins: -4 });
      assert.equal(second[0].score, 4);
      assert.equal(second[0].name, 'An');
      await ok(core, 'game.add', { key: '', name: 'Bình', coins: 10 });
      await ok(core, 'game.donor', { key: 'u1' });
      const file = core.file('data/lifecycle/core-state.json');
      assert.ok(!fs.existsSync(file), 'not written at once');
      await waitFor(() => fs.existsSync(file), { what: 'core-state.json' });
      const written = fs.statSync(file);
      await sleep(1500);
      const later = fs.statSync(file);
      assert.deepEqual([later.ino, later.mtimeMs], [written.ino, written.mtimeMs], 'one write for the burst');
      const text = fs.readFileSync(file, 'utf8');
      assert.doesNotMatch(text, /\n|": /);
      const saved = JSON.parse(text);
      assert.deepEqual(Object.keys(saved), ['board', 'boardRoomId', 'donors', 'recentEvents']);
      assert.deepEqual(saved.board.u1, { key: 'u1', name: 'An', avatar: '', score: 4, at: saved.board.u1.at });
      assert.deepEqual(saved.donors, { u1: 1 });
      const snapshot = await stateOf(core);
      assert.deepEqual(snapshot.board.map((e) => e.key), ['Bình', 'u1']);
    } finally {
      await core.stop();
    }
    core = await startCore({ root });
    t.after(() => core.cleanup());
    const resumed = await resumedState(core);
    assert.deepEqual(resumed.board.map((e) => [e.key, e.score]), [['Bình', 10], ['u1', 4]]);
    assert.deepEqual(await ok(core, 'core.resetBoard'), { ok: true });
    assert.deepEqual((await stateOf(core)).board, []);
    await ok(core, 'game.add', { key: 'u2', name: 'C', coins: 1 });
    assert.deepEqual(await ok(core, 'core.resetGame'), { ok: true });
    const after = await stateOf(core);
    assert.deepEqual(after.board, []);
    // The rules' state went back to its defaults.
    assert.equal(after.starts, 0);
  });

  // A credit that no double holds keeps the viewer at the largest score: written as null
  // it read back as 0, and the viewer lost every coin.
  test('a credit past the largest score is held there, in the snapshot, the file and after a restart', async (t) => {
    const largest = Number.MAX_VALUE;
    const cases = [
      { key: 'inf', credits: ['Infinity'], score: largest },
      { key: 'twice', credits: [1e308, 1e308], score: largest },
      { key: 'after', credits: [5, 'Infinity', 3], score: largest },
      { key: 'below', credits: ['-Infinity'], score: 1 },
      { key: 'nan', credits: ['NaN'], score: 1 },
      { key: 'plain', credits: [7], score: 7 },
    ];
    // A saved score that reads as Infinity (a text, as a hand-edited file may hold) is held there too.
    const savedBoard = '{"board":{"saved":{"key":"saved","name":"Lưu","avatar":"","score":"Infinity","at":1}},"boardRoomId":"","donors":{},"recentEvents":[]}';
    const root = gameRoot({ 'data/lifecycle/core-state.json': savedBoard });
    const expected = [{ key: 'saved', score: largest }, ...cases].map(({ key, score }) => [key, score]).sort((a, b) => b[1] - a[1]);
    const scores = (entries) => entries.map((e) => [e.key, e.score]).sort((a, b) => b[1] - a[1]);
    let core = await startCore({ root });
    try {
      await ok(core, 'core.start', { game: 'lifecycle' });
      for (const { key, credits } of cases)
        for (const coins of credits) await ok(core, 'game.add', { key, name: key, coins });
      assert.deepEqual(scores((await stateOf(core)).board), expected);
      await ok(core, 'core.stopGame');
      const file = core.file('data/lifecycle/core-state.json');
      const saved = await waitFor(() => {
        const board = JSON.parse(fs.readFileSync(file, 'utf8')).board;
        return board.plain ? board : null;
      }, { what: 'the save of the stopped game' });
      assert.doesNotMatch(fs.readFileSync(file, 'utf8'), /null/);
      assert.deepEqual(scores(Object.values(saved)), expected);
      await ok(core, 'core.start', { game: 'lifecycle' });
    } finally {
      await core.stop();
    }
    core = await startCore({ root });
    t.after(() => core.cleanup());
    const resumed = await resumedState(core);
    assert.deepEqual(scores(resumed.board), expected);
  });
});

describe('game calls', () => {
  test('a result, a thrown error, a promise, an unknown name, game. alone', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    assert.equal(await fails(core, 'game.echo'), 'Không có lệnh: game.echo');
    await ok(core, 'core.start', { game: 'lifecycle' });
    assert.deepEqual(await ok(core, 'game.echo', { x: [1, 'hai'] }), { got: { x: [1, 'hai'] } });
    assert.equal(await fails(core, 'game.boom'), 'Nổ rồi');
    assert.equal(await ok(core, 'game.later', { v: 'muộn' }), 'muộn');
    assert.equal(await fails(core, 'game.nothing'), 'Không có lệnh: game.nothing');
    assert.equal(await fails(core, 'game.'), 'Không có lệnh: game.');
  });

  test('calls the rules never answer are bounded, and all answered when the game stops', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    await ok(core, 'core.start', { game: 'lifecycle' });
    const socket = await core.socket();
    const limit = 256;
    for (let id = 1; id <= limit + 1; id++) socket.send({ jsonrpc: '2.0', id, method: 'game.never', params: {} });
    const refused = await waitFor(async () => {
      const message = await socket.next();
      return message.id === limit + 1 ? message : null;
    }, { what: 'the call over the bound' });
    assert.equal(refused.error.message, 'Game đang bận, chưa trả lời các lệnh trước');
    await ok(core, 'core.stopGame');
    const answered = new Set();
    while (answered.size < limit) {
      const message = await socket.next();
      if (message.id === undefined) continue;
      assert.equal(message.error.message, 'Không có lệnh: game.never');
      answered.add(message.id);
    }
    await socket.close();
  });

  test('a call the watchdog breaks is answered with the limit, and the game goes on', async (t) => {
    const core = await useCore(t, { root: gameRoot(), env: { FW_SCRIPT_CALL_LIMIT_MS: '2000' } });
    await ok(core, 'core.start', { game: 'lifecycle' });
    assert.equal(await fails(core, 'game.spin'), 'Mã JS của game chạy quá 2000 ms nên đã bị ngắt');
    assert.deepEqual(await ok(core, 'game.echo', { x: 1 }), { got: { x: 1 } });
  });
});

describe('rules reload', () => {
  test('an edited rules.js reloads; a syntax error keeps the old rules and warns once', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    assert.deepEqual(await ok(core, 'core.reloadRules'), { ok: false, error: 'Chưa mở game' });
    await ok(core, 'core.start', { game: 'lifecycle' });
    const rules = core.file('games/lifecycle/rules.js');
    const source = fs.readFileSync(rules, 'utf8');
    fs.writeFileSync(rules, source.replace("echo: (params) => ({ got: params })", "echo: (params) => ({ again: params })"));
    await waitFor(() => /\[Game\] Đã nạp lại luật Vòng đời \(file đổi\)/.test(core.log), { timeout: 4000, what: 'reload' });
    assert.deepEqual(await ok(core, 'game.echo', { a: 1 }), { again: { a: 1 } });
    const state = await ok(core, 'game.state');
    assert.equal(state.starts, 2);

    fs.writeFileSync(rules, 'export default function (ctx) { return { oops( }; }');
    const warning = 'Luật mới của lifecycle bị lỗi, vẫn chạy luật cũ';
    await waitFor(() => core.log.includes(warning), { timeout: 4000, what: 'reload warning' });
    assert.deepEqual(await ok(core, 'game.echo', { a: 2 }), { again: { a: 2 } });
    await sleep(2600);
    assert.equal(count(core.log, warning), 1);
    const answer = await ok(core, 'core.reloadRules');
    assert.equal(answer.ok, false);
    assert.equal(typeof answer.error, 'string');
    fs.writeFileSync(rules, source);
    assert.deepEqual(await ok(core, 'core.reloadRules'), { ok: true });
    assert.match(core.log, /Đã nạp lại luật Vòng đời \(bấm nạp lại\)/);
  });

  test('a pending game call is answered when the rules reload', async (t) => {
    const core = await useCore(t, { root: gameRoot() });
    await ok(core, 'core.start', { game: 'lifecycle' });
    const waiting = core.rpc('game.never', {});
    await sleep(100);
    assert.deepEqual(await ok(core, 'core.reloadRules'), { ok: true });
    assert.equal((await waiting).body.error.message, 'Không có lệnh: game.never');
  });
});
