// A thrown value whose reading throws again (a revoked proxy, a getter that throws)
// still ends its call with an answer and its log line with a text; and a log line of
// megabytes is cut to a few kilobytes that say how much was left out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeRoot, useCore, waitFor, rpcOk as ok } from './harness.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');
const unreadable = 'Lỗi JS không đọc được';
const lineBytes = 4096;

// `answer`: the method's error text; `logged`: the text of its timer and handler lines,
// and of the value given to console.log.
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
      await logged(core, `giá trị: ${line}\n`, () => ok(core, 'game.show', { value }));
      await logged(core, `[unreadable] lỗi onGift: ${line}\n`, async () => {
        await ok(core, 'game.onGift', { value });
        await ok(core, 'core.gift', { user: 'Khách', giftName: 'Rose', coins: 1 });
      });
      await ok(core, 'game.onGift', { value: '' });
      assert.equal(await ok(core, 'game.ping', {}), 'pong');
    });
  }
});

// The line as written: a prefix of whole characters, then the note of what was cut.
function assertCut(line, prefix, leastBytes) {
  const note = /… \(cắt bớt (\d+) byte\)$/.exec(line);
  assert.ok(note, line.slice(0, 200) + ' … ' + line.slice(-200));
  const kept = line.slice(0, note.index);
  assert.ok(kept.startsWith(prefix), kept.slice(0, 200));
  assert.ok(!kept.includes('\uFFFD'), 'cut inside a character');
  const keptBytes = Buffer.byteLength(kept);
  assert.ok(keptBytes <= lineBytes && keptBytes > lineBytes - 4, `${keptBytes} bytes kept`);
  assert.ok(keptBytes + Number(note[1]) >= leastBytes, `${note[1]} bytes cut`);
}

test('a log line of megabytes is cut on the console and in the file, saying how much', async (t) => {
  const core = await useCore(t, { root: rootWithGames() });
  // The console's bytes as they came: a character split between two reads stays whole.
  const raw = { stdout: [], stderr: [] };
  for (const name of Object.keys(raw)) core.child[name].on('data', (chunk) => raw[name].push(chunk));
  const console = (name) => () => Buffer.concat(raw[name]).toString('utf8');
  await ok(core, 'core.start', { game: 'unreadable' });
  const bytes = 2 << 20;
  for (const { how, prefix, stream } of [
    { how: 'throw', prefix: '[Hẹn giờ] throw:aế', stream: console('stderr') },
    { how: 'log', prefix: 'log:aế', stream: console('stdout') },
  ]) {
    await t.test(how, async () => {
      await ok(core, 'game.flood', { how, bytes, ms: 100 });
      // A few lines of each, so that every line seen is whole.
      const lines = () => stream().split('\n').slice(0, -1).filter((line) => line.startsWith(prefix));
      await waitFor(() => lines().length >= 3, { timeout: 30000, what: `three ${how} lines on the console` });
      for (const line of lines().slice(0, 3)) assertCut(line, prefix, bytes);
      const filed = await waitFor(() => core.log.split('\n').find((line) => line.includes(`] ${prefix}`)), { what: `a ${how} line in the file` });
      assertCut(filed.slice(filed.indexOf('] ') + 2), prefix, bytes);
      await ok(core, 'game.flood', { how, bytes: 0, ms: 3600000 });
    });
  }
  assert.equal(await ok(core, 'game.ping', {}), 'pong');
});
