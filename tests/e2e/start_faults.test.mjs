// Rules whose top-level code awaits are loaded whole before they are given the game,
// and a start or a reload of rules that fail late fails like any other.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeRoot, useCore, waitFor, rpcOk as ok, rpcFails as fails } from './harness.mjs';

// Sound rules whose calls say which rules answered.
const soundRules = (word) => `export default function (ctx) { return { rpc: { who: () => '${word}' } }; }`;

async function gameOf(core) {
  return (await ok(core, 'core.getState')).game;
}

describe('rules with a top-level await', () => {
  test('the factory and onStart run once the module has run to its end', async (t) => {
    const root = makeRoot({ files: {
      'games/awaiter/game.json': '{"name": "Chờ"}',
      'games/awaiter/rules.js': [
        "const { extra } = await import('./extra.js');",
        'await Promise.resolve();',
        "const mark = 'dấu ' + extra;",
        'export default function (ctx) {',
        '  const seen = mark;',
        '  return {',
        "    onStart() { ctx.state.mark = mark; ctx.log('onStart thấy ' + mark); },",
        '    rpc: { seen: () => seen, state: () => ctx.state },',
        '  };',
        '}',
      ].join('\n'),
      'games/awaiter/extra.js': "await null;\nexport const extra = 'sau await';",
    } });
    const core = await useCore(t, { root });
    await ok(core, 'core.start', { game: 'awaiter' });
    assert.equal(await ok(core, 'game.seen'), 'dấu sau await');
    assert.equal((await ok(core, 'game.state')).mark, 'dấu sau await');
    await waitFor(() => core.log.includes('onStart thấy dấu sau await'), { what: 'the log of onStart' });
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
  ];

  for (const { name, rules, broken, error } of refused) {
    test(`a module that ${name} fails the start and the reload`, async (t) => {
      const files = {
        'games/late/game.json': '{"name": "Muộn"}',
        'games/late/rules.js': rules,
        'games/late/broken.js': broken ?? 'export {};',
      };
      const core = await useCore(t, { root: makeRoot({ files }) });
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
