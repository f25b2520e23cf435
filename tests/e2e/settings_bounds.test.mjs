// Setting values have a size bound: every snapshot and every save of the line carries them.
// (The output that core.start takes is read as core.setOutput reads it, which bounds it.)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { rpcFails, rpcOk, useCore } from './harness.mjs';

test('a setting value over 1 KB is refused with its name and nothing of the call is kept', async (t) => {
  const core = await useCore(t);
  const cases = [
    ['core.updateSettings', { ttsVoice: 'v'.repeat(10 << 20) }, 'Giá trị ttsVoice quá dài (tối đa 1024 byte)'],
    ['core.updateSettings', { ttsEnabled: false, commentLimitSec: Array(600).fill(1) }, 'Giá trị commentLimitSec quá dài (tối đa 1024 byte)'],
  ];
  for (const [method, params, message] of cases) assert.equal(await rpcFails(core, method, params), message);
  const state = await rpcOk(core, 'core.getState');
  assert.equal(state.settings.ttsVoice, 'vi');
  assert.notEqual(state.settings.ttsEnabled, false);
  // Up to the bound a value is taken as it is.
  const fits = 'x'.repeat(1022); // with its quotes, 1024 bytes of JSON
  assert.equal((await rpcOk(core, 'core.updateSettings', { ttsVoice: fits })).settings.ttsVoice, fits);
});
