// The desktop program supervising the real core: start-up, adoption, the status
// poll, stop and restart, the rpc channel's reply forms, the program-file watcher,
// and port freeing that spares every process that is not this installation's core.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import { installationCores, makeDesktopRoot, startDesktop, startXvfb, waitFor, sleep, ipcOutcome } from './desktop_harness.mjs';
import { coreBinary, freeConsecutivePorts, makeRoot, startCore } from './harness.mjs';

const started = 'Fernwick đã bật. Chọn game rồi bấm Bắt đầu game.';
const down = 'Lõi đang tắt (tab Sửa lỗi → Khởi động lại)';
const stopped = 'Đã tắt Fernwick. Bấm Khởi động lại để bật.';
// Short pauses of the status poll and the program-file watcher.
const quick = { FW_CORE_POLL_MS: '100', FW_CORE_WATCH_MS: '200' };

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

async function withDesktop({ env = {}, prepare } = {}, body) {
  const place = makeDesktopRoot({ core: true });
  const [port] = await freeConsecutivePorts(6);
  const extra = prepare ? await prepare(place, port) : {};
  const desktop = startDesktop(place, display, { env: { ...quick, FW_PORT: String(port), ...env } });
  try {
    await desktop.ready();
    await body({ desktop, place, port, extra });
  } catch (error) {
    error.message += `\n${desktop.describe()}`;
    throw error;
  } finally {
    await desktop.stop();
    await extra?.cleanup?.();
    place.cleanup();
  }
}

const status = async (desktop) => (await ipcOutcome(desktop, 'core:status')).value;

function statusReaches(desktop, msg, timeout = 60000) {
  return waitFor(async () => { const now = await status(desktop); return now.msg === msg ? now : null; },
    { timeout, interval: 100, what: `the status "${msg}"` });
}

function onlyCore(root) {
  const pids = installationCores(root);
  assert.equal(pids.length, 1, `one core runs: ${pids}`);
  return pids[0];
}

// Socket and pipe inodes a process holds: shared ones would be inherited descriptors.
function channelsOf(pid) {
  const held = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (/^(socket|pipe):/.test(target)) held.add(target);
    } catch { /* closed meanwhile */ }
  }
  return held;
}

// A JSON-RPC stand-in that answers after a pause and records what it was sent.
async function slowRpcServer(delay) {
  const seen = [];
  const server = http.createServer(async (request, response) => {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    seen.push({ headers: request.headers, body: Buffer.concat(chunks).toString('utf8') });
    await sleep(delay);
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ jsonrpc: '2.0', id: 1, error: null, result: 'chậm' }));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { port: server.address().port, seen, close: () => server.close() };
}

test('cold start, the child it starts, the rpc reply forms, a killed core, restart and stop', async () => {
  const slow = await slowRpcServer(300);
  try {
    await withDesktop({ env: { PORT: '1' } }, async ({ desktop, place, port }) => {
      assert.deepEqual(await statusReaches(desktop, started), { up: true, starting: false, msg: started, err: false });
      const log = desktop.log();
      assert.equal(log.match(/\[App\] Bật lõi…/g)?.length, 1, log);
      assert.match(log, /\[App\] Lõi đã lên sau \d+\.\ds\n/);

      const pid = onlyCore(place.root);
      const environment = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      assert.ok(environment.includes('NO_BROWSER=1'));
      assert.ok(environment.includes(`PORT=${port}`), 'the port the program probes, not an inherited one');
      assert.ok(!environment.includes('PORT=1'));
      assert.equal(fs.readlinkSync(`/proc/${pid}/cwd`), fs.realpathSync(place.root));
      for (const fd of [0, 1, 2]) assert.equal(fs.readlinkSync(`/proc/${pid}/fd/${fd}`), '/dev/null');
      const [, ppid, , session] = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      assert.equal(Number(session), pid, 'the core leads its own session');
      assert.equal(Number(ppid), desktop.child.pid);
      const ours = channelsOf(desktop.child.pid);
      assert.deepEqual([...channelsOf(pid)].filter((target) => ours.has(target)), []);

      // The port wraps to its low 16 bits; an unknown method gets the core's own text.
      const lines = await ipcOutcome(desktop, 'rpc', [port + 65536, 'lines.list']);
      assert.equal(lines.value?.[0]?.port, port, JSON.stringify(lines));
      const direct = await fetch(`http://127.0.0.1:${port}/rpc`, {
        method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'no.such', params: {} }),
      }).then((response) => response.json());
      assert.ok(direct.error.message);
      assert.deepEqual(await ipcOutcome(desktop, 'rpc', [0, 'no.such', {}, 0]), { error: direct.error.message });

      // A limit of 0 is the default 8 s, which outlasts the stand-in's pause; 100 ms does not.
      assert.deepEqual(await ipcOutcome(desktop, 'rpc', [slow.port, 'slow.call', null, 0]), { value: 'chậm' });
      assert.deepEqual(await ipcOutcome(desktop, 'rpc', [slow.port, 'slow.call', null, 100]), { error: 'Lõi không trả lời' });
      assert.equal(slow.seen[0].body, '{"jsonrpc":"2.0","id":1,"method":"slow.call","params":{}}');
      assert.equal(slow.seen[0].headers['content-type'], 'application/json');
      assert.equal(slow.seen[0].headers['user-agent'], undefined);

      process.kill(pid, 'SIGKILL');
      assert.deepEqual(await statusReaches(desktop, down), { up: false, starting: false, msg: down, err: true });
      assert.deepEqual(await ipcOutcome(desktop, 'rpc', [0, 'lines.list']), { error: 'Lõi chưa chạy' });

      assert.deepEqual(await ipcOutcome(desktop, 'core:restart'), { value: { up: true, starting: false, msg: started, err: false } });
      assert.notEqual(onlyCore(place.root), pid);

      assert.deepEqual(await ipcOutcome(desktop, 'core:stop'), { value: { up: false, starting: false, msg: stopped, err: false } });
      assert.deepEqual(installationCores(place.root), []);
      await sleep(1000); // ten poll cycles: the core stays stopped and the text stays
      assert.deepEqual(await status(desktop), { up: false, starting: false, msg: stopped, err: false });
      assert.deepEqual(installationCores(place.root), []);
    });
  } finally {
    slow.close();
  }
});

test('a core started by hand is adopted, not started again', async () => {
  const prepare = async (place, port) => {
    const hand = await startCore({ root: place.root, port });
    return { pid: hand.child.pid, cleanup: () => hand.child.kill('SIGKILL') };
  };
  await withDesktop({ prepare }, async ({ desktop, place, extra }) => {
    assert.deepEqual(await statusReaches(desktop, 'Lõi đang chạy'), { up: true, starting: false, msg: 'Lõi đang chạy', err: false });
    await sleep(500); // a few poll cycles
    assert.deepEqual(installationCores(place.root), [extra.pid]);
    assert.doesNotMatch(desktop.log(), /Bật lõi/);
  });
});

test('a newer core program file restarts the core once, also when its time lies in the future', async () => {
  await withDesktop({}, async ({ desktop, place }) => {
    await statusReaches(desktop, started);
    const first = onlyCore(place.root);
    const program = path.join(place.root, 'FernwickCore');
    const fresh = `${program}.new`;
    fs.copyFileSync(coreBinary, fresh);
    const future = Date.now() / 1000 + 3600;
    fs.utimesSync(fresh, future, future);
    fs.renameSync(fresh, program);

    const restarted = /\[App\] Có lõi mới \(file mtime=(\d+) > lõi chạy lúc (\d+)\) -> tự khởi động lại lõi/g;
    await waitFor(() => restarted.test(desktop.log()), { timeout: 30000, interval: 100, what: 'the restart line' });
    const second = await waitFor(() => {
      const pids = installationCores(place.root);
      return pids.length === 1 && pids[0] !== first ? pids[0] : null;
    }, { timeout: 60000, interval: 100, what: 'the new core' });
    await statusReaches(desktop, started);
    const [, mtime] = desktop.log().match(/file mtime=(\d+)/);
    assert.equal(Number(mtime), Math.floor(future));

    await sleep(2000); // ten looks of the watcher
    assert.equal(desktop.log().match(restarted)?.length, 1);
    assert.deepEqual(installationCores(place.root), [second]);
  });
});

test('an unrelated listener and another installation\'s core survive stop, restart and the port freeing', async () => {
  const prepare = async (place, port) => {
    const listener = http.createServer((request, response) => response.end('vẫn đây'));
    listener.listen(port + 3, '127.0.0.1');
    await once(listener, 'listening');
    const other = await startCore({ root: makeRoot(), port: port + 1 });
    return { listener, other, cleanup: () => { listener.close(); return other.cleanup(); } };
  };
  await withDesktop({ prepare }, async ({ desktop, place, port, extra }) => {
    const survivors = async () => {
      const answer = await fetch(`http://127.0.0.1:${port + 3}/`).then((response) => response.text());
      assert.equal(answer, 'vẫn đây');
      assert.equal(extra.other.exit, null);
      assert.equal((await fetch(`http://127.0.0.1:${port + 1}/api/state`)).status, 200);
    };
    await statusReaches(desktop, started);
    await survivors();
    assert.deepEqual(await ipcOutcome(desktop, 'core:stop'), { value: { up: false, starting: false, msg: stopped, err: false } });
    assert.deepEqual(installationCores(place.root), []);
    await survivors();
    assert.deepEqual(await ipcOutcome(desktop, 'core:restart'), { value: { up: true, starting: false, msg: started, err: false } });
    onlyCore(place.root);
    await survivors();
  });
});
