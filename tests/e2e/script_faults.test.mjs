// The engine's own errors for memory, size and recursion reach the user in Vietnamese,
// in a method's answer and in the log lines of timers and rules handlers alike; a
// game's own errors keep the words the game gave them, even the engine's English ones.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeRoot, useCore, waitFor, rpcOk as ok, rpcFails as fails } from './harness.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');
const heapMb = 64;

// `english`: words of the engine that must not reach the user.
const cases = [
  { fault: 'longString', text: 'Mã JS cần một khối bộ nhớ quá lớn (chuỗi hoặc mảng quá dài)', english: 'allocation size overflow' },
  { fault: 'repeated', text: 'Mã JS tạo chuỗi quá dài', english: 'maximum string size' },
  { fault: 'recursion', text: 'Mã JS gọi hàm lồng nhau quá sâu', english: 'too much recursion' },
  { fault: 'arrayLength', text: 'Mã JS dùng độ dài mảng không hợp lệ hoặc quá lớn', english: 'invalid array length' },
  { fault: 'memory', text: `Mã JS dùng hết ${heapMb} MiB bộ nhớ được phép nên lệnh đã bị dừng`, english: 'out of memory' },
  { fault: 'ownMemory', text: 'out of memory' },
  { fault: 'ownOverflow', text: 'allocation size overflow' },
  { fault: 'ownRecursion', text: 'too much recursion' },
  { fault: 'ownLength', text: 'invalid array length' },
  { fault: 'retold', text: 'too much recursion in retold' },
];

// What the log gained while `run` ran, once it holds `line`.
async function logged(core, line, run) {
  const before = core.log.length;
  await run();
  return waitFor(() => {
    const added = core.log.slice(before);
    return added.includes(line) && added;
  }, { what: `log line ${line}` });
}

test('engine faults read in Vietnamese in answers, timer logs and handler logs; a game\'s own errors as written', async (t) => {
  const root = makeRoot();
  fs.cpSync(path.join(fixtures, 'eater'), path.join(root, 'games', 'eater'), { recursive: true });
  const core = await useCore(t, { root, env: { FW_SCRIPT_HEAP_LIMIT_MB: String(heapMb), FW_SCRIPT_CALL_LIMIT_MS: '60000' } });
  // A game that keeps running out of memory is stopped; each way in starts it afresh.
  const start = () => ok(core, 'core.start', { game: 'eater' });

  for (const { fault, text, english } of cases) {
    await t.test(fault, async () => {
      await start();
      assert.equal(await fails(core, 'game.run', { fault }), text);

      // Every form of the error is followed by its stack or ends the line.
      await start();
      const fromTimer = await logged(core, `[Hẹn giờ] ${text}\n`, () => ok(core, 'game.later', { fault }));
      await start();
      const fromHandler = await logged(core, `[eater] lỗi onGift: ${text}\n`, async () => {
        await ok(core, 'game.onGift', { fault });
        await ok(core, 'core.gift', { user: 'Khách', giftName: 'Rose', coins: 1 });
      });
      if (english) {
        assert.ok(!fromTimer.includes(english), fromTimer);
        assert.ok(!fromHandler.includes(english), fromHandler);
      }
    });
  }
});
