// Start-up, banner, hand-over, log rules, port freeing and Ctrl+C of the real core.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { freePorts, makeRoot, portAnswers, rpcOk, startCore, useCore, waitFor } from './harness.mjs';

// A thread that ends between the listing and the read has no name to give.
const threadNames = (pid) => fs.readdirSync(`/proc/${pid}/task`)
  .map((task) => { try { return fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim(); } catch { return ''; } });

// The banner has been printed once both of its rules are out.
const bannerDone = /^={60}\r?$[\s\S]*^={60}\r?$/m;

// Column (1-based, in characters) of the first colon of a banner row.
const colonColumn = (row) => [...row].indexOf(':') + 1;

describe('start-up from lines.json', () => {
  test('only acceptable elements become lines, with named threads and the banner', async (t) => {
    const [port1, port2, port3, port4, port5, port9] = await freePorts(6);
    const lines = `[{"id":2,"port":${port2}},{"id":2,"port":${port3}},{"id":3,"port":${port2}},`
      + `{"id":1,"port":${port9}},{"id":"4","port":${port4}},{"id":5,"port":${port5}.0},{"id":6,"port":${port1}}]`;
    const core = await useCore(t, { port: port1, files: { 'data/lines.json': lines }, waitForPorts: [port1, port2] });

    // A line thread names itself once it runs, and line 2's may run before line 1's.
    const lineThreads = () => threadNames(core.child.pid).filter((name) => name.startsWith('line-')).sort();
    await waitFor(() => lineThreads().length >= 2, { what: 'line threads' });
    assert.deepEqual(lineThreads(), ['line-1', 'line-2']);
    for (const port of [port3, port4, port5, port9]) assert.equal(await portAnswers(port), false, `port ${port}`);

    await core.waitForOutput(bannerDone);
    const rows = core.stdout.split('\n').filter(Boolean);
    const start = rows.indexOf('='.repeat(60));
    const banner = rows.slice(start, start + 8);
    assert.equal(banner.length, 8, core.describe());
    assert.match(banner[1], /^🎮 FERNWICK \(\w+\) đã chạy {2}— {2}phiên bản v=\d{8}$/);
    const stamp = banner[1].slice(-8);
    assert.deepEqual(banner.slice(2), [
      `   Chọn game         : http://localhost:${port1}/launcher`,
      `   Bảng điều khiển   : http://localhost:${port1}/admin`,
      banner[4],
      `   OBS (Browser)     : http://localhost:${port1}/game.html?obs=1&v=${stamp}&sound=1`,
      `   Line 2            : http://localhost:${port2}/launcher`,
      // Read through a pipe, as the desktop program reads it: no console window to close.
      '='.repeat(60),
    ]);
    assert.match(banner[4], new RegExp(`^   LIVE Studio \\(Link\\): http://[\\w.-]+:${port1}/game.html\\?obs=1&v=${stamp}&sound=1$`));
    for (const row of banner.slice(2, 7)) assert.equal(colonColumn(row), 22, row);
    assert.equal(rows.filter((row) => row.startsWith('   Line ')).length, 1);
    // The banner goes through the log too.
    assert.ok(core.log.includes('] ' + banner[2]));
  });

  test('on a terminal the banner says that closing its window ends the core', async (t) => {
    // script(1) gives the core a terminal of its own, as a console window does.
    const core = await useCore(t, { launcher: ['script', '--quiet', '--return', '--log-out', '/dev/null', '--command'] });
    await core.waitForOutput(bannerDone);
    const rows = core.stdout.split(/\r?\n/);
    const start = rows.indexOf('='.repeat(60));
    assert.deepEqual(rows.slice(start + 6, start + 8), ['   Đóng cửa sổ này = tắt Fernwick (tắt tất cả line).', '='.repeat(60)], core.describe());
  });

  test('a lines.json that is an object, or empty, gives line 1 only', async (t) => {
    for (const content of ['{"id":2,"port":1}', '']) {
      const core = await useCore(t, { files: { 'data/lines.json': content } });
      await core.waitForOutput(bannerDone);
      assert.equal(core.stdout.split('\n').filter((row) => row.startsWith('   Line ')).length, 0);
      await core.stop();
    }
  });
});

describe('hand-over to the desktop program', () => {
  // The marker comes whole, under its name only once written: a test that sees it reads all of it.
  const desktopScript = (marker) => `#!/bin/sh\necho "started in $(pwd) NO_BROWSER=\${NO_BROWSER-unset}" > "${marker}.part" && mv "${marker}.part" "${marker}"\n`;

  test('an executable Fernwick beside the core is started and the core exits 0 without data/', async () => {
    const root = makeRoot();
    const marker = path.join(root, 'desktop-started');
    fs.writeFileSync(path.join(root, 'Fernwick'), desktopScript(marker), { mode: 0o755 });
    const env = { ...process.env };
    delete env.NO_BROWSER;
    const child = spawn(path.join(root, 'FernwickCore'), [], { cwd: '/', env, stdio: 'ignore' });
    const [code] = await new Promise((resolve) => child.once('exit', (...args) => resolve(args)));
    assert.equal(code, 0);
    await waitFor(() => fs.existsSync(marker), { what: 'desktop program' });
    assert.equal(fs.readFileSync(marker, 'utf8').trim(), `started in ${root} NO_BROWSER=unset`);
    assert.equal(fs.existsSync(path.join(root, 'data')), false);
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('NO_BROWSER set to an empty value, or a folder named Fernwick, means no hand-over', async (t) => {
    const bin = fs.mkdtempSync('/tmp/fw-bin-');
    t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
    const opened = path.join(bin, 'opened');
    // Stands in for the desktop's browser opener, so we can see what it was asked to open.
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> "${opened}"\n`, { mode: 0o755 });

    const withEmpty = makeRoot();
    fs.writeFileSync(path.join(withEmpty, 'Fernwick'), desktopScript(path.join(withEmpty, 'marker')), { mode: 0o755 });
    const core = await useCore(t, { root: withEmpty, env: { NO_BROWSER: '', PATH: `${bin}:${process.env.PATH}` } });
    await core.waitForOutput(bannerDone);
    assert.equal(fs.existsSync(path.join(withEmpty, 'marker')), false);
    await core.stop();
    assert.equal(fs.existsSync(opened), false, 'no browser with NO_BROWSER set');

    const withFolder = makeRoot();
    fs.mkdirSync(path.join(withFolder, 'Fernwick'));
    const alone = await useCore(t, { root: withFolder, noBrowser: false, env: { PATH: `${bin}:${process.env.PATH}` } });
    // The opener's file exists before its line is written: wait for the line.
    await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').endsWith('\n'), { what: 'browser start' });
    assert.equal(fs.readFileSync(opened, 'utf8').trim(), `http://localhost:${alone.port}/launcher`);
  });
});

describe('Ctrl+C', () => {
  test('every line stops and the core exits 0 quickly', async () => {
    const [port1, port2, port3] = await freePorts(3);
    const core = await startCore({
      port: port1,
      files: { 'data/lines.json': JSON.stringify([{ id: 2, port: port2 }, { id: 3, port: port3 }]) },
      waitForPorts: [port1, port2, port3],
    });
    await core.waitForOutput(bannerDone);
    const exit = await core.stop();
    assert.equal(exit.code, 0, core.describe());
    assert.ok(exit.ms < 4000, `took ${exit.ms} ms`);
    // Each line thread read (and thereby created) its folder before it stopped.
    assert.ok(fs.existsSync(core.file('data/line-2')) && fs.existsSync(core.file('data/line-3')));
    await core.cleanup();
  });

  test('a line held in its game past the wait is told, and the core still exits 0', async (t) => {
    const files = {
      'games/held/rules.js': "export default (ctx) => ({ rpc: { hold() { ctx.log('holding'); for (;;) {} } } });",
    };
    const core = await useCore(t, { files, env: { FW_SCRIPT_CALL_LIMIT_MS: '60000' } });
    await rpcOk(core, 'core.start', { game: 'held' });
    core.rpc('game.hold').catch(() => { /* answered by the end, if at all */ });
    await waitFor(() => core.log.includes('holding'), { what: 'the held call' });
    const exit = await core.stop();
    assert.equal(exit.code, 0, core.describe());
    assert.match(core.stderr, /\[Line 1\] Không dừng kịp, vẫn tắt\./);
  });

  test('SIGTERM is handled like Ctrl+C', async () => {
    const core = await startCore();
    const exit = await core.stop({ signal: 'SIGTERM' });
    assert.equal(exit.code, 0);
    await core.cleanup();
  });
});

describe('log', () => {
  test('header form, console streams, and the 2 MiB rule', async (t) => {
    const limit = 2 * 1024 * 1024;
    for (const [size, kept] of [[limit + 1, false], [limit, true]]) {
      const filler = Buffer.alloc(size, 'x');
      const core = await useCore(t, { files: { 'data/fernwick.log': filler } });
      await core.waitForOutput(bannerDone);
      await core.stop();
      const log = fs.readFileSync(core.file('data/fernwick.log'));
      assert.equal(log.subarray(0, size).equals(filler), kept, `size ${size}`);
      const text = log.toString('utf8', kept ? size : 0);
      assert.match(text, /^=== Fernwick \(\w+\) mở lúc \d{2}:\d{2}:\d{2} \d{2}\/\d{2}\/\d{4} ===\n\[\d{2}:\d{2}:\d{2}\] =+\n/);
    }
  });

  test('warnings go to stderr only, ordinary lines to stdout only', async (t) => {
    const [port1, port2] = await freePorts(2);
    // Hold line 2's port so that the core has a warning to print.
    const holder = spawn(process.execPath, ['-e', `require('net').createServer().listen(${port2}, '0.0.0.0')`], { stdio: 'ignore' });
    t.after(() => holder.kill('SIGKILL'));
    await waitFor(() => portAnswers(port2), { timeout: 60000, what: 'holder' });
    const core = await useCore(t, { port: port1, files: { 'data/lines.json': JSON.stringify([{ id: 2, port: port2 }]) } });
    const warning = `Cổng ${port2} đang bị chương trình khác giữ`;
    await core.waitForOutput(new RegExp(warning), { stream: 'stderr' });
    assert.ok(!core.stdout.includes(warning));
    assert.ok(!core.stderr.includes('Chọn game'));
    // The console gets the line a moment before the log file does.
    const logged = new RegExp(`\\[\\d{2}:\\d{2}:\\d{2}\\] ${warning}`);
    await waitFor(() => logged.test(core.log), { what: 'the warning in the log' });
  });
});

describe("freeing line 1's port", () => {
  const hold = (name, port) => {
    // exec -a gives the listener the process name the freeing logic looks at.
    const script = `require('net').createServer().listen(${port}, '0.0.0.0')`;
    return spawn('bash', ['-c', `exec -a ${name} "${process.execPath}" -e "${script}"`], { stdio: 'ignore' });
  };

  test('a listener that looks like an old core is killed and the core binds', async (t) => {
    const [port1] = await freePorts(1);
    const holder = hold('node', port1);
    t.after(() => holder.kill('SIGKILL'));
    await waitFor(() => portAnswers(port1), { timeout: 60000, what: 'holder' });
    const exited = new Promise((resolve) => holder.once('exit', resolve));
    const core = await useCore(t, { port: port1 });
    await exited;
    await core.waitForOutput(bannerDone);
    assert.match(core.stdout, new RegExp(`\\[Cổng ${port1}\\] Đang bị giữ \\(thường là lõi cũ còn chạy\\) -> tắt nó rồi chạy lại\\.\\.\\.`));
  });

  test('another program keeps the port; no banner, and line 2 still serves', async (t) => {
    const [port1, port2] = await freePorts(2);
    // python3 is a name that does not look like a core. SO_REUSEADDR as node's own
    // listeners have: a recent client connection in TIME_WAIT on the port must not stop it.
    const holder = spawn('python3', ['-c', `import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\ns.bind(('0.0.0.0',${port1}))\ns.listen()\ntime.sleep(60)`], { stdio: 'ignore' });
    t.after(() => holder.kill('SIGKILL'));
    await waitFor(() => portAnswers(port1), { timeout: 60000, what: 'holder' });
    const core = await useCore(t, { port: port1, files: { 'data/lines.json': JSON.stringify([{ id: 2, port: port2 }]) }, waitForPorts: [port2] });
    await core.waitForOutput(/\[LỖI\] Cổng/, { stream: 'stderr' });
    assert.ok(core.stderr.includes(`\n[LỖI] Cổng ${port1} đang bị chương trình khác giữ. Tắt chương trình đó rồi mở lại Fernwick.\n`));
    assert.equal(holder.exitCode, null, 'the other program is still running');
    assert.ok(!core.stdout.includes('FERNWICK'));
    const answer = await core.rpc('lines.list', {}, { port: port2 });
    assert.equal(answer.status, 200, core.describe());
    assert.ok(answer.body.result.some((line) => line.id === 2 && line.port === port2), JSON.stringify(answer.body));
  });
});
