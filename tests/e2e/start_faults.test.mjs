// A start or a reload that fails leaves nothing of the game running, short memory fails
// the work that needed it and not the core, and rules whose top-level code awaits are
// loaded whole before they are given the game.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeRoot, sleep, useCore, waitFor, rpcOk as ok, rpcFails as fails } from './harness.mjs';

// Runs `work` while the core may take only `mb` MiB of address space more than it holds.
async function withLittleMemory(core, mb, work) {
  const pid = core.child.pid;
  const held = Number(/VmSize:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  const before = /Max address space\s+(\S+)/.exec(fs.readFileSync(`/proc/${pid}/limits`, 'utf8'))[1];
  execFileSync('prlimit', ['--pid', String(pid), `--as=${held + mb * 1024 * 1024}:`]);
  try {
    return await work();
  } catch (error) {
    throw new Error(`${error.message}\n${core.describe()}`, { cause: error });
  } finally {
    if (!core.exit) execFileSync('prlimit', ['--pid', String(pid), `--as=${before}:`]);
  }
}

// Sound rules whose calls say which rules answered.
const soundRules = (word) => `export default function (ctx) { return { rpc: { who: () => '${word}' } }; }`;

async function gameOf(core) {
  return (await ok(core, 'core.getState')).game;
}

describe('a start that fails after its rules run', () => {
  // The core-state.json of a busy session, as large as the memory left allows: what the
  // reader makes of it needs many times the text's size.
  const bigCoreState = () => '{"board":{"an":{"key":"an","name":"An","avatar":"","score":5,"at":1}},"boardRoomId":"7",'
    + '"donors":{},"recentEvents":[' + '[],'.repeat(14_000_000) + '[]]}';

  test('a core-state.json the memory cannot hold fails the start, names the file, and ends the game as a stop does', async (t) => {
    const root = makeRoot({ files: {
      'games/tick/game.json': '{"name": "Nhịp"}',
      // The interval is armed by the factory, before the start reads core-state.json.
      'games/tick/rules.js': [
        'export default function (ctx) {',
        '  let beats = 0;',
        "  setInterval(() => { beats += 1; ctx.log('nhịp ' + beats); }, 40);",
        "  return { onStop() { ctx.log('onStop của Nhịp'); } };",
        '}',
      ].join('\n'),
    } });
    // One heap for all threads, so that a thread's first allocation under the limit does not
    // take a heap's worth of the room the reader was to run out of.
    const core = await useCore(t, { root, env: { MALLOC_ARENA_MAX: '1' } });
    const beats = () => (core.log.match(/\[Nhịp\] nhịp \d+/g) ?? []).length;
    const stops = () => (core.log.match(/\[Nhịp\] onStop của Nhịp/g) ?? []).length;

    // The game ticks while it runs, and its onStop runs at a stop.
    await ok(core, 'core.start', { game: 'tick' });
    await waitFor(() => beats() > 0, { what: 'the first beat' });
    await ok(core, 'core.stopGame');
    await waitFor(() => stops() === 1, { what: 'onStop at the stop' });

    const stateFile = path.join(core.dataDir, 'tick', 'core-state.json');
    const text = bigCoreState();
    fs.writeFileSync(stateFile, text);
    const error = await withLittleMemory(core, 256, () => fails(core, 'core.start', { game: 'tick' }));
    assert.equal(core.exit, null, core.describe());
    assert.equal(error, `Không mở được game tick: lỗi khi đọc file ${stateFile} (không đủ bộ nhớ)`);
    assert.ok(core.log.includes(`[Game] ${error}`), core.describe());

    // The failed start's rules ran their onStop and were unloaded with their interval.
    assert.equal(await gameOf(core), null);
    await waitFor(() => stops() === 2, { what: 'onStop of the failed start' });
    const beatsAfter = beats();
    await sleep(1500);
    assert.equal(beats(), beatsAfter, 'the interval of the failed start still beats');
    assert.equal(stops(), 2);
    // Nothing of the board the start could not read was written over it.
    assert.equal(fs.statSync(stateFile).size, Buffer.byteLength(text));

    // The line goes on: with the file out of the way the game starts and ticks again.
    fs.rmSync(stateFile);
    await ok(core, 'core.start', { game: 'tick' });
    await waitFor(() => beats() > beatsAfter, { what: 'a beat of the new start' });
  });
});

// Old enough to hang rather than fail: a pool made under the limit waited for ever.
test('the threads the core works on are there from its start: with no room left for their like, a start runs its game and the core serves on', { timeout: 60000 }, async (t) => {
  const root = makeRoot({ files: {
    'games/tight/game.json': '{"name": "Chật"}',
    'games/tight/rules.js': "export default function () { return { rpc: { hi: () => 'chào' } }; }",
    'games/tight/public/note.txt': 'ghi chú',
  } });
  // Threads take stacks of 64 MiB, so that a few of them fill what the limit below leaves
  // while the engine still has room for the game; one heap for all threads, so that a
  // thread's first allocation does not take a heap's worth of the room either.
  const core = await useCore(t, { root, launcher: ['prlimit', `--stack=${64 << 20}`], env: { MALLOC_ARENA_MAX: '1' } });
  // Once the line answers, its script machine is built: the engine itself ends the
  // process when memory runs out while it builds one.
  await ok(core, 'core.getState');
  // Room for a few such threads, not for a pool of them.
  await withLittleMemory(core, 256, async () => {
    assert.equal((await ok(core, 'core.start', { game: 'tight' })).game.id, 'tight');
    assert.equal(await ok(core, 'game.hi'), 'chào');
    const file = await core.fetch('/note.txt');
    assert.equal(await file.text(), 'ghi chú');
  });
  assert.equal(core.exit, null, core.describe());
});

describe('rules with a top-level await', () => {
  test('the factory and onStart run once the module has run to its end', async (t) => {
    const root = makeRoot({ files: {
      'games/awaiter/game.json': '{"name": "Chờ"}',
      'games/awaiter/rules.js': [
        "import { early } from './early.js';",
        "const { extra } = await import('./extra.js');",
        'await Promise.resolve();',
        "const mark = early + ' dấu ' + extra;",
        'export default function (ctx) {',
        '  const seen = mark;',
        '  return {',
        "    onStart() { ctx.state.mark = mark; ctx.log('onStart thấy ' + mark); },",
        '    rpc: { seen: () => seen, state: () => ctx.state },',
        '  };',
        '}',
      ].join('\n'),
      'games/awaiter/extra.js': "await null;\nexport const extra = 'sau await';",
      // Imported by name: the module that imports it waits for its evaluation too.
      'games/awaiter/early.js': "await null;\nexport const early = 'sớm';",
    } });
    const core = await useCore(t, { root });
    await ok(core, 'core.start', { game: 'awaiter' });
    assert.equal(await ok(core, 'game.seen'), 'sớm dấu sau await');
    assert.equal((await ok(core, 'game.state')).mark, 'sớm dấu sau await');
    await waitFor(() => core.log.includes('onStart thấy sớm dấu sau await'), { what: 'the log of onStart' });
    assert.doesNotMatch(core.log, /before initialization|lỗi onStart/, core.log);
  });

  // Each module below is refused at a start, and at a reload the game it would replace runs on.
  const refused = [
    {
      name: 'throws after an await',
      rules: `await Promise.resolve();\nthrow new Error('Hỏng sau await');\n${soundRules('mới')}`,
      error: /^Hỏng sau await\n/,
    },
    {
      name: 'throws inside a module it awaits',
      rules: `await import('./broken.js');\n${soundRules('mới')}`,
      broken: "await 0;\nthrow new Error('Hỏng trong module phụ');",
      error: /^Hỏng trong module phụ\n/,
    },
    {
      name: 'waits for what never comes',
      rules: `await new Promise(() => {});\n${soundRules('mới')}`,
      error: /^Module chưa chạy xong khi nạp: /,
    },
    {
      name: 'awaits in a loop without end',
      rules: `for (;;) await null;\n${soundRules('mới')}`,
      error: /^Mã JS chạy quá lâu nên đã bị ngắt$/,
    },
  ];

  for (const { name, rules, broken, error } of refused) {
    test(`a module that ${name} fails the start and the reload`, async (t) => {
      const files = {
        'games/late/game.json': '{"name": "Muộn"}',
        'games/late/rules.js': rules,
        'games/late/broken.js': broken ?? 'export {};',
      };
      // The whole evaluation is one call of the script, under its time limit.
      const core = await useCore(t, { root: makeRoot({ files }), env: { FW_SCRIPT_CALL_LIMIT_MS: '1000' } });
      const game = (file) => core.file(path.join('games/late', file));

      assert.match(await fails(core, 'core.start', { game: 'late' }), error);
      assert.equal(await gameOf(core), null);
      assert.equal(await fails(core, 'game.who'), 'Không có lệnh: game.who');

      fs.writeFileSync(game('rules.js'), soundRules('cũ'));
      await ok(core, 'core.start', { game: 'late' });
      assert.equal(await ok(core, 'game.who'), 'cũ');
      fs.writeFileSync(game('rules.js'), rules);
      const reloaded = await ok(core, 'core.reloadRules');
      assert.equal(reloaded.ok, false);
      assert.match(reloaded.error, error);
      assert.equal(await ok(core, 'game.who'), 'cũ');
      assert.equal((await gameOf(core)).id, 'late');
    });
  }
});
