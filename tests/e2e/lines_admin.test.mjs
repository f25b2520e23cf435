// Adding and removing lines at run time: lines.add, lines.list, lines.remove,
// lines.json and the line folders, the port search.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { describe, test } from 'node:test';
import { freeConsecutivePorts, openSocket, portAnswers, portIsFree, useCore, waitFor } from './harness.mjs';

const linesJson = (entries) => JSON.stringify(entries, null, 2);

async function hold(port) {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(port, '0.0.0.0', resolve));
  return server;
}

describe('lines.add and lines.remove', () => {
  test('a line is added beside line 1, serves its own port, and is removed again keeping its folder', async (t) => {
    const [port1, port2] = await freeConsecutivePorts(2);
    const line1Settings = { ttsVoice: 'en', tiktokUser: 'streamer', lastGame: 'quiz', output: 'cable', autoSim: true, extra: 7 };
    const core = await useCore(t, { port: port1, files: { 'data/core.json': JSON.stringify(line1Settings) } });

    const added = await core.rpc('lines.add', { ignored: true });
    assert.equal(added.body.result.id, 2);
    assert.equal(added.body.result.port, port2);
    assert.equal(added.body.result.error, '');
    assert.equal(core.readData('lines.json'), linesJson([{ id: 2, port: port2 }]));
    const settings = JSON.parse(core.readData('line-2/core.json'));
    assert.equal(settings.port, port2);
    assert.equal(settings.ttsVoice, 'en');
    assert.equal(settings.extra, 7);
    assert.deepEqual([settings.tiktokUser, settings.lastGame, settings.output, settings.autoSim], ['', '', 'source', false]);
    await core.waitForOutput(new RegExp(`\\[Line 2\\] Đã tạo: http://localhost:${port2}/launcher`));

    const listed = await core.rpc('lines.list', {}, { port: port2 });
    assert.deepEqual(listed.body.result.map((line) => [line.id, line.port]), [[1, port1], [2, port2]]);
    const client = await openSocket(port2);
    assert.equal((await client.next()).params.line.id, 2);

    for (const [params, message] of [[{ id: 1 }, 'Không xoá được Line 1'], [{ id: 0 }, 'Không có line này'], [{}, 'Không có line này'], [{ id: -2 }, 'Không có line này'], [{ id: 'x' }, 'Không có line này']]) {
      const refused = await core.rpc('lines.remove', params);
      assert.equal(refused.body.error.message, message, JSON.stringify(params));
    }

    // Asked on line 2's own port: a line may remove itself.
    const removed = await core.rpc('lines.remove', { id: 2.7 }, { port: port2 });
    assert.deepEqual(removed.body.result.map((line) => line.id), [1]);
    await waitFor(async () => !(await portAnswers(port2)), { what: 'line 2 to close its port' });
    assert.ok(fs.existsSync(core.file('data/line-2/core.json')));
    assert.equal(core.readData('lines.json'), '[]');
    assert.match(core.stdout, /\[Line 2\] Đã xoá \(dữ liệu vẫn giữ ở data\/line-2\)\./);

    // The removed line's open WebSocket still answers, or is closed; it never hangs.
    client.send({ id: 3, method: 'lines.list' });
    const outcome = await Promise.race([client.next(3000).then((reply) => reply.error?.message).catch(() => 'closed'), client.closed.then(() => 'closed')]);
    assert.ok(outcome === 'Line đã tắt' || outcome === 'closed', outcome);
    client.socket.terminate();
  });

  test('a kept folder keeps its core.json; held and taken ports are skipped; concurrent adds differ', async (t) => {
    const [port1, port2, port3, port4] = await freeConsecutivePorts(4);
    const keptSettings = JSON.stringify({ port: 1234, ttsVoice: 'kept' });
    const core = await useCore(t, {
      port: port1,
      files: { 'data/line-2/core.json': keptSettings, 'data/lines.json': JSON.stringify([{ id: 3, port: port3 }]) },
      waitForPorts: [port1, port3],
    });
    const holder = await hold(port2);
    t.after(() => holder.close());

    // Line 2 would take port1 + 1, which another program holds; port3 belongs to line 3.
    const added = await core.rpc('lines.add');
    assert.deepEqual([added.body.result.id, added.body.result.port], [2, port4]);
    assert.equal(fs.readFileSync(core.file('data/line-2/core.json'), 'utf8'), keptSettings);
    assert.ok(await portAnswers(port4));

    const [first, second] = await Promise.all([core.rpc('lines.add'), core.rpc('lines.add')]);
    const made = [first.body.result, second.body.result].map((line) => [line.id, line.port]).sort();
    assert.equal(made[0][0], 4);
    assert.equal(made[1][0], 5);
    assert.notEqual(made[0][1], made[1][1]);
    assert.ok(![port1, port2, port3, port4].includes(made[0][1]) && ![port1, port2, port3, port4].includes(made[1][1]));
    const listed = JSON.parse(core.readData('lines.json'));
    assert.deepEqual(listed.map((line) => line.id), [2, 3, 4, 5]);
  });

  test('no free port left: a clear error instead of a search without end', async (t) => {
    if (!(await portIsFree(65535))) return t.skip('port 65535 is taken on this machine');
    const core = await useCore(t, { port: 65535 });
    const answer = await core.rpc('lines.add');
    assert.equal(answer.body.error.code, -32000);
    assert.match(answer.body.error.message, /^Không còn cổng trống cho line mới/);
    assert.equal(fs.existsSync(core.file('data/lines.json')), false);
  });
});
