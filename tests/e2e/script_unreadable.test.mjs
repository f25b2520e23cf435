// A thrown value whose reading throws again (a revoked proxy, a getter that throws)
// still ends its call with an answer and its log line with a text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeRoot, useCore, waitFor, rpcOk as ok } from './harness.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');
const unreadable = 'Lỗi JS không đọc được';

// `answer`: the method's error text; `logged`: the text of its timer and handler lines.
const cases = [
  { value: 'revoked', answer: unreadable, logged: unreadable },
  { value: 'messageGetter', answer: unreadable, logged: unreadable },
  { value: 'stackGetter', answer: 'lỗi có getter hỏng', logged: unreadable },
  { value: 'trap', answer: unreadable, logged: unreadable },
];

function rootWithGames() {
  const root = makeRoot({
    files: {
      // The rules module itself throws an unreadable value while it loads.
      'games/broken/rules.js': 'const { proxy, revoke } = Proxy.revocable({}, {});\nrevoke();\nthrow proxy;\n',
    },
  });
  fs.cpSync(path.join(fixtures, 'unreadable'), path.join(root, 'games', 'unreadable'), { recursive: true });
  return root;
}

// A call that is never answered would hold the test until the suite's own limit;
// this bound only names the fault sooner.
async function answer(core, method, params) {
  const response = await fetch(core.url('/rpc'), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
    signal: AbortSignal.timeout(30000),
  });
  return response.json();
}

// What the log gained while `run` ran, once it holds `line`.
async function logged(core, line, run) {
  const before = core.log.length;
  await run();
  return waitFor(() => core.log.slice(before).includes(line), { what: `log line ${JSON.stringify(line)}` });
}

test('unreadable thrown values are answered and logged in Vietnamese, and the line goes on', async (t) => {
  const core = await useCore(t, { root: rootWithGames(), env: { FW_LOG_REPEAT_WINDOW_MS: '600000' } });

  await t.test('a rules module that throws one fails its start with the text', async () => {
    const body = await answer(core, 'core.start', { game: 'broken' });
    assert.ok(body.error, JSON.stringify(body));
    assert.ok(body.error.message.includes(unreadable), body.error.message);
  });

  await ok(core, 'core.start', { game: 'unreadable' });
  for (const { value, answer: text, logged: line } of cases) {
    await t.test(value, async () => {
      assert.deepEqual((await answer(core, 'game.run', { value })).error?.message, text);
      await logged(core, `[Hẹn giờ] ${line}\n`, () => ok(core, 'game.later', { value }));
      await logged(core, `[unreadable] lỗi onGift: ${line}\n`, async () => {
        await ok(core, 'game.onGift', { value });
        await ok(core, 'core.gift', { user: 'Khách', giftName: 'Rose', coins: 1 });
      });
      await ok(core, 'game.onGift', { value: '' });
      assert.equal(await ok(core, 'game.ping', {}), 'pong');
    });
  }
});
