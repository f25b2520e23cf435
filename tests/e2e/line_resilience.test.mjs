// What a busy or hostile game must not do to the core: lose saves under steady
// activity, eat the machine's memory, starve the line's calls with a flood of live
// events; and what a failed write must still tell.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeRoot, useCore, waitFor, sleep, rpcOk as ok, rpcFails as fails } from './harness.mjs';
import { chatMessage, startTiktok } from './tiktok_fakes.mjs';
import { apiKey, connectRoom } from './live_fixture.mjs';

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

// Keeps everything each call allocates, the way a leaking game does. It stops by itself
// at about 2 GiB, so that a core without a bound does not take the test machine down.
const hogRules = `const kept = [];
export default function () {
  return {
    rpc: {
      eat() {
        while (kept.length < 300) kept.push(new Array(1 << 20).fill(kept.length));
      },
      held: () => kept.length,
    },
  };
}`;

// Holds 2 MiB at a time and drops it, the way a game builds a table for each event: what
// it leaves is garbage, many times the limit over the call, but never held.
const churnRules = `export default () => ({
  rpc: {
    churn() {
      let sum = 0;
      for (let i = 0; i < 400; i += 1) sum += new Array(1 << 18).fill(i)[7];
      return sum;
    },
  },
});`;

// Counts on a module-level interval; one call runs for ever, one goes on taking memory
// after it is told that it holds too much. The core cuts both off.
const cutRules = `let t = 0;
setInterval(() => t++, 50);
export default () => ({
  rpc: {
    t: () => t,
    spin() { for (;;) {} },
    eat() {
      const taken = [];
      while (taken.length < 60) {
        try {
          taken.push(new Array(1 << 20).fill(taken.length));
        } catch {}
      }
      return 'never cut';
    },
  },
});`;

// Spends a little time on every comment, so a flood takes the line seconds to work off.
const slowTallyRules = `export default function () {
  let seen = 0;
  return {
    onComment() {
      seen += 1;
      const until = Date.now() + 1;
      while (Date.now() < until) {}
      return null;
    },
    rpc: { seen: () => seen },
  };
}`;

// Keeps 24 MiB from the evaluation of its modules on, half in a module of its own, the
// way a game keeps its tables; each evaluation draws a mark of its own.
const bigRules = `import { table } from './table.js';
const kept = new Array(3 << 19).fill(0.5);
const mark = Math.random();
export default () => ({ rpc: { size: () => kept.length + table.length, mark: () => mark } });`;
const bigTable = 'export const table = new Array(3 << 19).fill(1.5);';
const grabRules = 'export default () => ({ rpc: { grab: () => new Array(3 << 20).fill(2.5).length } });';

// Loops on a host promise, credits the board on every turn and emits from a timer,
// catching whatever fails, as a careless game does; every turn is counted on the
// machine's global, where the next game reads it. Its onStop, the last call its load
// gets, notes the count.
const ghostRules = `export default function (ctx) {
  const bump = () => { globalThis.ghostRuns = (globalThis.ghostRuns || 0) + 1; };
  return {
    onStart() {
      (async () => {
        for (;;) {
          try { await ctx.say('xin chao'); } catch (e) {}
          bump();
          try { ctx.board.add('ghost', 'Ghost', '', 1); } catch (e) {}
        }
      })();
      setInterval(() => { bump(); try { ctx.emit('ghost', {}); } catch (e) {} }, 20);
    },
    onStop() { globalThis.ghostAtStop = globalThis.ghostRuns; },
    rpc: { runs: () => globalThis.ghostRuns || 0 },
  };
}`;
const quietRules = 'export default () => ({ rpc: { runs: () => globalThis.ghostRuns || 0, atStop: () => globalThis.ghostAtStop } });';

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

// The process's processor time so far, in clock ticks (a hundredth of a second here).
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function rssBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

async function timed(run) {
  const started = performance.now();
  const value = await run();
  return { value, ms: performance.now() - started };
}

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

describe('a game that eats memory', () => {
  test('runs out of its own heap, is stopped, and the core and its other line go on', async (t) => {
    const root = makeRoot({ files: { 'games/hog/rules.js': hogRules } });
    const core = await useCore(t, { root, env: { FW_SCRIPT_HEAP_LIMIT_MB: '64', FW_SCRIPT_CALL_LIMIT_MS: '60000' } });
    const added = await ok(core, 'lines.add');
    await waitFor(async () => (await core.rpc('lines.list', {}, { port: added.port })).status === 200, { what: 'line 2' });
    await ok(core, 'core.start', { game: 'hog' });

    let slowest = 0;
    let peak = 0;
    const answers = [];
    for (let call = 0; call < 8; call += 1) {
      const eating = core.rpc('game.eat');
      let done = false;
      eating.finally(() => { done = true; });
      while (!done) {
        const { ms } = await timed(() => ok(core, 'lines.list', {}, { port: added.port }));
        slowest = Math.max(slowest, ms);
        peak = Math.max(peak, rssBytes(core.child.pid));
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      answers.push((await eating).body);
    }
    assert.equal(core.exit, null, core.describe());
    assert.ok(peak < 1.5 * 2 ** 30, `RSS reached ${peak} bytes`);
    // Generous for a loaded machine; an unbounded game takes seconds per call here.
    assert.ok(slowest < 1000, `line 2 took ${slowest} ms`);
    assert.equal(answers[0].error.message, 'Mã JS dùng hết 64 MiB bộ nhớ được phép nên lệnh đã bị dừng', JSON.stringify(answers[0]));
    await waitFor(() => /Game hog cứ dùng hết bộ nhớ JS nên đã bị dừng/.test(core.log), { what: 'the stop line' });
    assert.match(core.log, /dùng hết 64 MiB bộ nhớ được phép/);
    // The line and the game's calls say why the game is gone.
    const stopped = 'Game hog đã bị dừng vì mã JS của game cứ dùng hết 64 MiB bộ nhớ được phép';
    const state = await ok(core, 'core.getState');
    assert.equal(state.game, null);
    assert.deepEqual(state.gameStopped, { id: 'hog', reason: stopped });
    assert.equal(await fails(core, 'game.eat'), stopped);
    // The line itself still runs games.
    await ok(core, 'core.start', { game: 'hog' });
    assert.equal(await ok(core, 'game.held'), 0);
    assert.equal((await ok(core, 'core.getState')).gameStopped, undefined);
  });

  test('only counts what it holds: garbage many times the limit is no fault', async (t) => {
    const root = makeRoot({ files: { 'games/churn/rules.js': churnRules } });
    const core = await useCore(t, { root, env: { FW_SCRIPT_HEAP_LIMIT_MB: '16' } });
    await ok(core, 'core.start', { game: 'churn' });
    for (let call = 0; call < 5; call += 1) assert.equal(await ok(core, 'game.churn'), 79800);
    assert.doesNotMatch(core.log, /bộ nhớ/);
  });
});

describe("a game's memory", () => {
  // The unit tests read the engine's own figure of what each way of ending a load leaves;
  // the process's memory, part of which the C library keeps for later use, could not tell
  // a load that stayed.
  test('comes back at every stop and every reload, a hundred of each under the default heap limit', { timeout: 300000 }, async (t) => {
    const root = makeRoot({ files: { 'games/big/rules.js': bigRules, 'games/big/table.js': bigTable, 'games/grab/rules.js': grabRules } });
    const core = await useCore(t, { root });
    const held = 3 << 20;
    for (let start = 0; start < 100; start += 1) {
      await ok(core, 'core.start', { game: 'big' });
      assert.equal(await ok(core, 'game.size'), held);
      await ok(core, 'core.stopGame');
    }
    await ok(core, 'core.start', { game: 'big' });
    const marks = new Set([await ok(core, 'game.mark')]);
    for (let reload = 0; reload < 100; reload += 1) {
      assert.deepEqual(await ok(core, 'core.reloadRules'), { ok: true });
      assert.equal(await ok(core, 'game.size'), held);
      marks.add(await ok(core, 'game.mark'));
    }
    // Every reload evaluated the modules afresh.
    assert.equal(marks.size, 101);
    await ok(core, 'core.stopGame');
    await ok(core, 'core.start', { game: 'grab' });
    assert.equal(await ok(core, 'game.grab'), held);
  });
});

describe("a game's code once its load has ended", () => {
  test('runs no more after a switch, a stop or a reload: no turn, no credit on the board, and the line at rest', { timeout: 120000 }, async (t) => {
    const root = makeRoot({
      files: {
        // Every speech is answered on the line's next turn, so the loop runs as fast as the line does.
        'data/core.json': JSON.stringify({ ttsEnabled: false }),
        'games/ghost/rules.js': ghostRules,
        'games/quiet/rules.js': quietRules,
      },
    });
    const core = await useCore(t, { root });
    const ghostRow = async () => (await ok(core, 'core.getState')).board.find((row) => row.key === 'ghost');
    const endings = [
      { name: 'a switch', end: () => ok(core, 'core.start', { game: 'quiet' }) },
      { name: 'a stop', end: () => ok(core, 'core.stopGame'), then: () => ok(core, 'core.start', { game: 'quiet' }) },
      {
        name: 'a reload',
        end: async () => {
          fs.writeFileSync(core.file('games/ghost/rules.js'), quietRules);
          assert.deepEqual(await ok(core, 'core.reloadRules'), { ok: true });
        },
      },
    ];
    for (const ending of endings) {
      fs.writeFileSync(core.file('games/ghost/rules.js'), ghostRules);
      await ok(core, 'core.start', { game: 'ghost' });
      const from = await ok(core, 'game.runs');
      await waitFor(async () => (await ok(core, 'game.runs')) > from + 50, { what: `the ghost running before ${ending.name}` });
      await waitFor(async () => (await ghostRow()) !== undefined, { what: 'the ghost on its board' });

      await ending.end();
      const row = await ghostRow();
      // Long enough for thousands of the loop's turns and dozens of its timer's.
      const ticks = cpuTicks(core.child.pid);
      await sleep(1000);
      const busy = cpuTicks(core.child.pid) - ticks;
      assert.ok(busy < 40, `after ${ending.name} the core took ${busy} of 100 ticks in a second`);
      if (ending.then) await ending.then();

      const atStop = await ok(core, 'game.atStop');
      assert.equal(await ok(core, 'game.runs'), atStop, `turns of the ghost after ${ending.name}`);
      // A new game's board has no row of it; a reloaded game's row has no credit since.
      assert.deepEqual(await ghostRow(), ending.name === 'a reload' ? row : undefined, ending.name);
    }
    assert.equal(core.exit, null, core.describe());
  });
});

describe('a call cut off', () => {
  const cuts = [
    { kind: 'for time', env: { FW_SCRIPT_CALL_LIMIT_MS: '2000' }, call: 'game.spin', answer: 'Mã JS của game chạy quá 2000 ms nên đã bị ngắt' },
    {
      kind: 'for memory',
      env: { FW_SCRIPT_HEAP_LIMIT_MB: '64', FW_SCRIPT_CALL_LIMIT_MS: '30000' },
      call: 'game.eat',
      answer: 'Mã JS dùng hết 64 MiB bộ nhớ được phép nên lệnh đã bị dừng',
    },
  ];
  for (const cut of cuts) {
    test(`${cut.kind} leaves module-level timers running after a reload, a new start and another game`, { timeout: 120000 }, async (t) => {
      const root = makeRoot({ files: { 'games/tick/rules.js': cutRules, 'games/tock/rules.js': cutRules } });
      const core = await useCore(t, { root, env: cut.env });
      const ticking = (what) => waitFor(async () => (await ok(core, 'game.t')) >= 3, { what });
      await ok(core, 'core.start', { game: 'tick' });
      await ticking('ticks at the start');
      const next = [
        ['a reload', async () => assert.deepEqual(await ok(core, 'core.reloadRules'), { ok: true })],
        ['a stop and a new start', async () => {
          await ok(core, 'core.stopGame');
          await ok(core, 'core.start', { game: 'tick' });
        }],
        ['another game', () => ok(core, 'core.start', { game: 'tock' })],
      ];
      for (const [what, step] of next) {
        assert.equal(await fails(core, cut.call), cut.answer);
        await step();
        await ticking(`ticks after ${what}`);
      }
      assert.doesNotMatch(core.log, /Không dọn lại được/);
    });
  }
});

describe('calls while the line is flooded', () => {
  test('a call waits for the event being handled, not for the whole backlog', async (t) => {
    const tiktok = await startTiktok();
    t.after(() => tiktok.close());
    const root = makeRoot({ files: { 'games/tally/rules.js': slowTallyRules } });
    const core = await useCore(t, {
      root,
      env: { ...tiktok.env, EULER_API_KEY: apiKey, XDG_CONFIG_HOME: path.join(root, 'user-config'), FW_TIKTOK_HEARTBEAT_MS: '60000' },
    });
    await ok(core, 'core.start', { game: 'tally' });
    await connectRoom(core, tiktok);
    const total = 6000;
    for (let sent = 0; sent < total; sent += 500) {
      const batch = [];
      for (let i = 0; i < 500; i += 1) batch.push(chatMessage({ nickname: `K${i}`, uniqueId: `k${i}` }, `xin chào ${sent + i}`));
      tiktok.push.send(batch);
    }
    await waitFor(async () => (await ok(core, 'game.seen')) > 0, { timeout: 20000, what: 'the first comment' });

    const calls = [];
    for (let i = 0; i < 10; i += 1) calls.push(await timed(() => ok(core, 'lines.list')));
    const seen = await ok(core, 'game.seen');
    const slowest = Math.max(...calls.map((call) => call.ms));
    // Each comment costs the line 1 ms: waiting behind the backlog would take seconds.
    assert.ok(slowest < 500, `lines.list took ${slowest} ms (${seen} of ${total} comments handled by then)`);
    assert.ok(seen < total, 'the calls were answered while comments still waited');
    await waitFor(async () => (await ok(core, 'game.seen')) === total, { timeout: 60000, what: 'every comment handled' });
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
