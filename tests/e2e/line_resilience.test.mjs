// What a busy or hostile game must not do to the core: lose saves under steady
// activity, eat the machine's memory, starve the line's calls with a flood of live
// events; and what a failed write must still tell.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeRoot, useCore, waitFor, rpcOk as ok, rpcFails as fails } from './harness.mjs';

// Changes its state and its coin board every 250 ms, without a pause, until stopped.
const steadyRules = `export default function (ctx) {
  let timer = 0;
  return {
    defaultState: { n: 0, at: 0 },
    onStart() {
      timer = setInterval(() => {
        ctx.state.n += 1;
        ctx.state.at = Date.now();
        ctx.board.add('khach', 'Khách', '', 1);
        ctx.save();
      }, 250);
    },
    onStop() { clearInterval(timer); },
    rpc: { count: () => ({ n: ctx.state.n, at: ctx.state.at }) },
  };
}`;

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

describe('saves under steady activity', () => {
  test('a game that never pauses still has its state and board on disk within seconds when the core is killed', async (t) => {
    const root = makeRoot({ files: { 'games/steady/rules.js': steadyRules } });
    const core = await useCore(t, { root });
    await ok(core, 'core.start', { game: 'steady' });
    // Longer than the latest wait of a save, twice over.
    await waitFor(async () => (await ok(core, 'game.count')).n >= 40, { timeout: 30000, what: '40 changes' });
    const last = await ok(core, 'game.count');
    core.child.kill('SIGKILL');
    await core.exited;

    const state = readJson(path.join(core.dataDir, 'steady', 'state.json'));
    assert.ok(last.at - state.at <= 6500, `state.json is ${last.at - state.at} ms behind (n ${state.n} of ${last.n})`);
    const board = readJson(path.join(core.dataDir, 'steady', 'core-state.json')).board;
    assert.ok(board.khach, JSON.stringify(board));
    assert.ok(last.n - board.khach.score <= 26, `the board holds ${board.khach.score} of ${last.n} coins`);
  });
});

describe('failed writes are told', () => {
  test('a setting that cannot be saved is answered with an error and logged with the file name', async (t) => {
    const root = makeRoot({ files: { 'games/plain/rules.js': 'export default {};' } });
    const core = await useCore(t, { root });
    await ok(core, 'core.start', { game: 'plain' });
    // A folder where the file belongs cannot be replaced by a file, not even by root.
    fs.mkdirSync(path.join(core.dataDir, 'plain', 'music-cfg.json', 'inside'), { recursive: true });
    const error = await fails(core, 'music.set', { vol: 40 });
    assert.match(error, /^Không lưu được cài đặt nhạc: .*music-cfg\.json/);
    await waitFor(() => /\[Lưu file\] Không ghi được .*music-cfg\.json/.test(core.log), { what: 'the log line' });

    fs.writeFileSync(path.join(core.dataDir, 'line-2'), 'a file where the folder goes');
    assert.match(await fails(core, 'lines.add'), /^Không tạo được thư mục của line mới: .*line-2/);
    assert.equal((await ok(core, 'lines.list')).length, 1);
  });
});
