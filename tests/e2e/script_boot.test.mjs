// Every line of the real core builds its script machine and evaluates the boot chain.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { freePorts, useCore, waitFor } from './harness.mjs';

const lineThreads = (pid) => fs.readdirSync(`/proc/${pid}/task`)
  .map((task) => { try { return fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim(); } catch { return ''; } })
  .filter((name) => name.startsWith('line-'))
  .sort();

test('two lines boot their machines and keep running without a fault', async (t) => {
  const [port1, port2] = await freePorts(2);
  const core = await useCore(t, {
    port: port1,
    files: { 'data/lines.json': JSON.stringify([{ id: 2, port: port2 }]) },
    waitForPorts: [port1, port2],
  });
  await waitFor(() => lineThreads(core.child.pid).length === 2, { what: 'both line threads' });
  // A line takes requests only once its machine has run the boot chain; one whose boot
  // failed has ended its thread and answers that it is off.
  for (const port of [port1, port2]) {
    const answer = await core.rpc('lines.list', {}, { port });
    assert.equal(answer.status, 200, core.describe());
    assert.ok(Array.isArray(answer.body.result), `${port}: ${JSON.stringify(answer.body)}\n${core.describe()}`);
  }
  assert.deepEqual(lineThreads(core.child.pid), ['line-1', 'line-2'], core.describe());
  const everything = core.stdout + core.stderr + core.log;
  assert.ok(!everything.includes('Lỗi'), core.describe());
  assert.ok(!everything.includes('Không khởi động được máy JS'), core.describe());
  assert.ok(!everything.includes('Không gắn được hàm lõi'), core.describe());
  const exit = await core.stop();
  assert.equal(exit.code, 0, core.describe());
  assert.ok(exit.ms < 4000, `took ${exit.ms} ms`);
});
