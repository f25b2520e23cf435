// Where a line's page goes: the output links of the machine's adapters, the preview
// window in a browser of its own, and the audio output devices. The browser and
// pactl are small fakes on PATH; the adapters live in a network namespace of the test.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { freeConsecutivePorts, makeRoot, removeFolder, useCore, waitFor } from './harness.mjs';

const fakeBrowser = `#!/bin/sh
dir="$FAKE_BROWSER_DIR"
printf '%s\\n' "$@" > "$dir/args-$$"
echo $$ >> "$dir/starts"
while [ -e "$dir/hold" ]; do sleep 0.05; done
if [ -e "$dir/fail-once" ]; then rm -f "$dir/fail-once"; exit 3; fi
if [ -e "$dir/fail-always" ]; then exit 3; fi
# A browser the core starts while its test ends outlives the test's list of them.
while [ -d "$dir" ]; do sleep 1; done
`;

const fakePactl = `#!/bin/sh
dir="$FAKE_PACTL_DIR"
echo "$*" >> "$dir/calls"
# Read by the shell itself: a grep started for it reads the shell's mask while the shell
# has every signal blocked around that very start.
while IFS= read -r line; do case "$line" in SigBlk:*|SigIgn:*) echo "$line" >> "$dir/signals" ;; esac; done < /proc/$$/status
sleep 0.3
[ -e "$dir/no-server" ] && { echo "Connection failure: Connection refused" >&2; exit 1; }
case "$1" in
  --format=json) [ -e "$dir/no-json" ] && { echo "unknown option" >&2; exit 1; }; cat "$dir/sinks.json" ;;
  list) cat "$dir/sinks.txt" ;;
esac
`;

// A folder of fake programs and a core whose PATH starts there.
function fakes(t, programs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-fakes-'));
  t.after(async () => {
    // The core leaves its preview browser running by design; the test ends its stand-ins.
    // The core may still be starting one (a retry), which writes into the folder while it
    // goes and ends by itself once the folder is gone.
    for (const pid of lines(path.join(dir, 'starts'))) { try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ } }
    await removeFolder(dir);
  });
  fs.mkdirSync(path.join(dir, 'bin'));
  for (const [name, body] of Object.entries(programs)) {
    fs.writeFileSync(path.join(dir, 'bin', name), body);
    fs.chmodSync(path.join(dir, 'bin', name), 0o755);
  }
  return dir;
}

function coreEnv(root, dir, extra = {}) {
  return {
    PATH: `${path.join(dir, 'bin')}:/usr/bin:/bin`, FAKE_BROWSER_DIR: dir, FAKE_PACTL_DIR: dir,
    XDG_CONFIG_HOME: path.join(root, 'cfg'), XDG_STATE_HOME: path.join(root, 'state'), FW_PREVIEW_BROWSER: undefined, ...extra,
  };
}

async function call(core, method, params, options) {
  const { body } = await core.rpc(method, params, options);
  assert.ok('result' in body, `${method}: ${JSON.stringify(body)}`);
  return body.result;
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

describe('core.openPreview', () => {
  test('the arguments, preview.pid, replacing the window, and line 2 beside line 1', async (t) => {
    const dir = fakes(t, { chromium: fakeBrowser });
    const [port1, port2] = await freeConsecutivePorts(2);
    const root = makeRoot();
    const core = await useCore(t, { root, port: port1, env: coreEnv(root, dir) });
    t.after(() => { for (const pid of lines(path.join(dir, 'starts')).map(Number)) if (alive(pid)) process.kill(pid, 'SIGKILL'); });
    await call(core, 'core.setOutput', { output: 'dev:Loa Ngoài USB' });

    assert.deepEqual(await call(core, 'core.openPreview'), { ok: true });
    const [first] = lines(path.join(dir, 'starts')).map(Number);
    assert.equal(core.readData('preview.pid'), String(first));
    const stamp = (await call(core, 'core.getState')).links[1].url.match(/v=(\d+)/)[1];
    const profile1 = path.join(root, 'state', 'fernwick', 'FernwickPreview');
    assert.deepEqual(lines(path.join(dir, `args-${first}`)), [
      `--app=http://127.0.0.1:${port1}/game.html?obs=1&v=${stamp}&out=loa+ngo%C3%A0i+usb`,
      '--use-fake-ui-for-media-stream', '--window-size=563,1032', '--window-position=640,10',
      `--user-data-dir=${profile1}`,
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
      '--autoplay-policy=no-user-gesture-required', '--no-first-run', '--no-default-browser-check',
    ]);
    assert.equal(fs.statSync(profile1).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.dirname(profile1)).mode & 0o777, 0o700);

    await call(core, 'lines.add');
    await call(core, 'core.setOutput', { output: 'source' }, { port: port2 });
    assert.deepEqual(await call(core, 'core.openPreview', {}, { port: port2 }), { ok: true });
    const second = lines(path.join(dir, 'starts')).map(Number)[1];
    const args2 = lines(path.join(dir, `args-${second}`));
    assert.equal(args2[0], `--app=http://127.0.0.1:${port2}/game.html?obs=1&v=${stamp}`);
    assert.equal(args2[3], '--window-position=1220,10');
    assert.equal(args2[4], `--user-data-dir=${profile1}-2`);
    assert.equal(core.readData('line-2/preview.pid'), String(second));

    // Line 1 again: its first browser ends, line 2's stays.
    assert.deepEqual(await call(core, 'core.openPreview'), { ok: true });
    const third = lines(path.join(dir, 'starts')).map(Number)[2];
    await waitFor(() => !alive(first), { what: 'the first browser to end' });
    assert.ok(alive(second), "line 2's preview was ended");
    assert.ok(alive(third));
    assert.equal(core.readData('preview.pid'), String(third));

    await call(core, 'core.stopGame');
    await waitFor(() => !alive(third), { what: 'stopGame to close the preview' });
    assert.ok(alive(second));
  });

  test('a stale preview.pid of an unrelated process leaves it alive', async (t) => {
    const dir = fakes(t, { chromium: fakeBrowser });
    const root = makeRoot();
    const unrelated = spawn('sleep', ['60'], { stdio: 'ignore' });
    t.after(() => unrelated.kill('SIGKILL'));
    fs.mkdirSync(path.join(root, 'data'), { recursive: true });
    fs.writeFileSync(path.join(root, 'data', 'preview.pid'), ` ${unrelated.pid}\n`);
    const core = await useCore(t, { root, env: coreEnv(root, dir) });
    t.after(() => { for (const pid of lines(path.join(dir, 'starts')).map(Number)) if (alive(pid)) process.kill(pid, 'SIGKILL'); });
    assert.deepEqual(await call(core, 'core.openPreview'), { ok: true });
    assert.ok(alive(unrelated.pid));
  });

  test('a retry when the first browser exits at once; failures and no browser', async (t) => {
    const dir = fakes(t, { chromium: fakeBrowser });
    const root = makeRoot();
    const core = await useCore(t, { root, env: coreEnv(root, dir) });
    t.after(() => { for (const pid of lines(path.join(dir, 'starts')).map(Number)) if (alive(pid)) process.kill(pid, 'SIGKILL'); });
    fs.writeFileSync(path.join(dir, 'fail-once'), '');
    assert.deepEqual(await call(core, 'core.openPreview'), { ok: true });
    const starts = lines(path.join(dir, 'starts')).map(Number);
    assert.equal(starts.length, 2);
    assert.ok(alive(starts[1]));
    assert.equal(core.readData('preview.pid'), String(starts[1]));

    fs.writeFileSync(path.join(dir, 'fail-always'), '');
    assert.deepEqual(await call(core, 'core.openPreview'), { ok: false, error: 'Không mở được trình duyệt' });
    assert.equal(lines(path.join(dir, 'starts')).length, 4);

    const none = fakes(t, {});
    const bare = makeRoot();
    // This machine's own browsers are left out of PATH too.
    const without = await useCore(t, { root: bare, env: coreEnv(bare, none, { PATH: path.join(none, 'bin') }) });
    assert.deepEqual(await call(without, 'core.openPreview'), { ok: false, error: 'Không tìm thấy Chrome/Edge' });
  });
});

describe('the preview window with the game', () => {
  const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');
  function resumeRoot(settings) {
    const root = makeRoot({ files: { 'data/core.json': JSON.stringify(settings) } });
    fs.cpSync(path.join(fixtures, 'emitter'), path.join(root, 'games', 'emitter'), { recursive: true });
    return root;
  }

  test('the last game comes back at start-up with its preview, and setOutput reopens it', async (t) => {
    const dir = fakes(t, { chromium: fakeBrowser });
    const root = resumeRoot({ lastGame: 'emitter', openPreview: true, output: 'cable' });
    const core = await useCore(t, { root, env: coreEnv(root, dir) });
    t.after(() => { for (const pid of lines(path.join(dir, 'starts')).map(Number)) if (alive(pid)) process.kill(pid, 'SIGKILL'); });
    await core.waitForOutput(/\[Line 1\] Đã mở cửa sổ xem trước/);
    assert.equal((await call(core, 'core.getState')).game.id, 'emitter');
    const [first] = lines(path.join(dir, 'starts')).map(Number);
    assert.match(lines(path.join(dir, `args-${first}`))[0], /&out=cable\+input$/);

    const answer = await call(core, 'core.setOutput', { output: 'source' });
    assert.deepEqual(Object.keys(answer), ['ok', 'links']);
    const starts = lines(path.join(dir, 'starts')).map(Number);
    assert.equal(starts.length, 2);
    assert.match(lines(path.join(dir, `args-${starts[1]}`))[0], /v=\d+$/);
    await waitFor(() => !alive(first), { what: 'the first preview to end' });

    assert.deepEqual(Object.keys(await call(core, 'core.start', { game: 'emitter' })).slice(0, 2), ['line', 'game']);
    await waitFor(() => lines(path.join(dir, 'starts')).length === 3, { what: 'core.start to reopen the preview' });
  });

  test('core.start answers without waiting for a slow preview browser', async (t) => {
    const dir = fakes(t, { chromium: fakeBrowser });
    const root = resumeRoot({ openPreview: true });
    const core = await useCore(t, { root, env: coreEnv(root, dir) });
    t.after(() => { for (const pid of lines(path.join(dir, 'starts')).map(Number)) if (alive(pid)) process.kill(pid, 'SIGKILL'); });
    // The browser stays at its start until the test lets it go, and then fails, so an
    // answer that waited for the preview could not come before the release.
    fs.writeFileSync(path.join(dir, 'hold'), '');
    fs.writeFileSync(path.join(dir, 'fail-once'), '');
    assert.equal((await call(core, 'core.start', { game: 'emitter' })).game.id, 'emitter');
    assert.ok(lines(path.join(dir, 'starts')).length < 2, 'the answer waited for the preview browser');
    await waitFor(() => lines(path.join(dir, 'starts')).length === 1, { what: 'the preview browser to start' });
    const [first] = lines(path.join(dir, 'starts'));
    const named = () => { try { return core.readData('preview.pid') === first; } catch { return false; } };
    await waitFor(named, { what: 'preview.pid to name the held browser' });
    fs.rmSync(path.join(dir, 'hold'));
    await waitFor(() => !alive(Number(first)), { what: 'the released browser to end' });
  });

  test('a preview that cannot open is logged; openPreview false resumes nothing', async (t) => {
    const none = fakes(t, {});
    const root = resumeRoot({ lastGame: 'emitter' });
    const core = await useCore(t, { root, env: coreEnv(root, none, { PATH: path.join(none, 'bin') }) });
    await core.waitForOutput(/\[Line 1\] Không mở được cửa sổ xem trước: Không tìm thấy Chrome\/Edge/);

    const off = resumeRoot({ lastGame: 'emitter', openPreview: false });
    const idle = await useCore(t, { root: off, env: coreEnv(off, none, { PATH: path.join(none, 'bin') }) });
    assert.equal((await call(idle, 'core.getState')).game, null);
  });
});

describe('core.audioDevices', () => {
  const sinks = [{ description: 'Loa Laptop (Realtek)' }, { description: 'Tai nghe 16ch' }, { description: '  Dây ảo CABLE  ' }, { description: 'Mix 16 CH' }, { name: 'x' }];

  test("the fake's sinks without 16-channel devices, one query for concurrent and repeated calls", async (t) => {
    const dir = fakes(t, { pactl: fakePactl });
    fs.writeFileSync(path.join(dir, 'sinks.json'), JSON.stringify(sinks));
    const root = makeRoot();
    const core = await useCore(t, { root, env: coreEnv(root, dir) });
    const answers = await Promise.all([1, 2, 3].map(() => call(core, 'core.audioDevices')));
    for (const answer of answers) assert.deepEqual(answer, ['Loa Laptop (Realtek)', 'Dây ảo CABLE']);
    assert.deepEqual(await call(core, 'core.audioDevices'), ['Loa Laptop (Realtek)', 'Dây ảo CABLE']);
    assert.deepEqual(lines(path.join(dir, 'calls')), ['--format=json list sinks']);
  });

  test('the text form when pactl knows no JSON, and [] without pactl', async (t) => {
    const dir = fakes(t, { pactl: fakePactl });
    fs.writeFileSync(path.join(dir, 'no-json'), '');
    fs.writeFileSync(path.join(dir, 'sinks.txt'), 'Sink #0\n\tState: RUNNING\n\tDescription: Loa Bluetooth\nSink #1\n\tDescription: Out 16ch\n');
    const root = makeRoot();
    const core = await useCore(t, { root, env: coreEnv(root, dir) });
    assert.deepEqual(await call(core, 'core.audioDevices'), ['Loa Bluetooth']);

    const none = fakes(t, {});
    const bare = makeRoot();
    const without = await useCore(t, { root: bare, env: coreEnv(bare, none, { PATH: path.join(none, 'bin') }) });
    assert.deepEqual(await call(without, 'core.audioDevices'), []);
  });

  test('a pactl that cannot reach the sound server is asked once a query; its runs start with plain signals and are reaped', async (t) => {
    const dir = fakes(t, { pactl: fakePactl });
    fs.writeFileSync(path.join(dir, 'no-server'), '');
    const root = makeRoot();
    const core = await useCore(t, { root, env: coreEnv(root, dir) });
    // The call joins the start-up's query or runs one of its own once that has ended.
    assert.deepEqual(await call(core, 'core.audioDevices'), []);
    const calls = lines(path.join(dir, 'calls'));
    assert.ok(calls.length >= 1 && calls.every((args) => args === '--format=json list sinks'), JSON.stringify(calls));
    const children = () => fs.readdirSync(`/proc/${core.child.pid}/task`)
      .flatMap((task) => fs.readFileSync(`/proc/${core.child.pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean));
    await waitFor(() => children().length === 0, { what: 'no child of the core left, not even a zombie' });
    // The core's threads block or ignore signals of their own; its children start with none.
    assert.deepEqual([...new Set(lines(path.join(dir, 'signals')).map((line) => line.replace(/\s+/g, ' ')))],
      ['SigBlk: 0000000000000000', 'SigIgn: 0000000000000000']);
  });
});

describe('output links', () => {
  const setup = [
    'ip link set lo up',
    'ip link add wlan0 type ifb', 'ip addr add 192.168.1.5/24 dev wlan0', 'ip addr add 192.168.1.6/24 dev wlan0',
    'ip link add eth1 type ifb', 'ip addr add 10.0.0.7/8 dev eth1',
    'ip link add wlan1 type ifb', 'ip -6 addr add fd00::5/64 dev wlan1',
    'ip link add tailscale0 type ifb', 'ip addr add 100.64.0.9/32 dev tailscale0',
    'ip link add docker0 type bridge', 'ip addr add 172.17.0.1/16 dev docker0',
    'ip link add br-f00 type bridge', 'ip addr add 172.18.0.1/16 dev br-f00',
    'ip link add veth0 type veth peer name veth1', 'ip addr add 10.9.0.1/24 dev veth0',
    'ip link add virbr0 type bridge', 'ip addr add 192.168.122.1/24 dev virbr0',
    'ip link add lo2 type ifb', 'ip addr add 127.0.0.9/8 dev lo2',
  ].join(' && ');

  test('studio, obs, wifi per address and tailscale in a namespace of their own', (t) => {
    if (spawnSync('unshare', ['-rn', 'true']).status !== 0) return t.skip('no unprivileged network namespaces here');
    const probe = path.resolve(import.meta.dirname, 'netns_links_probe.mjs');
    const output = execFileSync('unshare', ['-rn', 'sh', '-c', `${setup} && exec "${process.execPath}" "${probe}"`], {
      encoding: 'utf8', env: process.env, timeout: 60000,
    });
    const { port, links, apiState, first, viewKey } = JSON.parse(output.trim().split('\n').at(-1));
    const stamp = links[1].url.match(/v=(\d+)/)[1];
    const page = `game.html?obs=1&v=${stamp}`;
    const remote = (address) => `http://${address}:${port}/${page}&max=40&sound=1&k=${viewKey}`;
    assert.deepEqual(links, [
      { kind: 'studio', label: '🎥 TikTok LIVE Studio (nguồn Link)', url: `http://fernwick.localtest.me:${port}/${page}&sound=1` },
      { kind: 'obs', label: '📺 OBS (Browser 1080x1920)', url: `http://localhost:${port}/${page}&sound=1` },
      { kind: 'wifi', label: '📱 Điện thoại cùng Wi-Fi', url: remote('192.168.1.5') },
      { kind: 'wifi', label: '📱 Điện thoại cùng Wi-Fi', url: remote('192.168.1.6') },
      { kind: 'wifi', label: '📱 Điện thoại cùng Wi-Fi', url: remote('10.0.0.7') },
      { kind: 'tailscale', label: '🌐 Tailscale (ở xa)', url: remote('100.64.0.9') },
    ]);
    assert.match(viewKey, /^[0-9a-f]{24}$/);
    assert.ok(!first.includes(viewKey));
    assert.ok(!apiState.includes(viewKey));
  });
});
