// The settings and status methods of a line: core.getState, the capture mode and
// key files shared by every line, the output, auto-simulation and speech settings,
// and the capture status of every line.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { freeConsecutivePorts, makeRoot, openSocket, useCore, waitFor, rpcOk as ok, rpcFails as fails } from './harness.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');

// A root with the emitting fixture game and private per-user folders inside it.
function rootWithGame(files = {}) {
  const root = makeRoot({ files });
  fs.cpSync(path.join(fixtures, 'emitter'), path.join(root, 'games', 'emitter'), { recursive: true });
  return root;
}

function userFolders(root) {
  return { XDG_CONFIG_HOME: path.join(root, 'user-config'), XDG_STATE_HOME: path.join(root, 'user-state'), EULER_API_KEY: undefined };
}

async function nextOf(socket, method) {
  for (;;) {
    const message = await socket.next();
    if (message.method === method) return message;
  }
}

const snapshotKeys = ['line', 'game', 'prep', 'tiktok', 'hasEulerKey', 'ttMode', 'realViewers', 'ttsStrict', 'tts', 'settings', 'board', 'recentEvents'];
const stateKeys = ['lines', 'games', 'core', 'links', 'debug', 'config', 'adminButtons'];

describe('core.getState', () => {
  test('keys in order without a game and with one; config and adminButtons', async (t) => {
    const root = rootWithGame();
    const core = await useCore(t, { root, env: userFolders(root) });
    const idle = await ok(core, 'core.getState');
    assert.deepEqual(Object.keys(idle), [...snapshotKeys, ...stateKeys]);
    assert.equal(idle.game, null);
    assert.equal(idle.config, null);
    assert.deepEqual(idle.adminButtons, []);
    assert.deepEqual(idle.lines.map((line) => line.id), [1]);
    assert.deepEqual(idle.games.map((game) => game.id), ['emitter']);
    assert.deepEqual(Object.keys(idle.debug), ['tiktok', 'desiredChannel', 'hasEulerKey', 'ttMode', 'nextAttemptAt', 'liveStats', 'tts', 'base']);
    assert.equal(idle.debug.nextAttemptAt, null);
    assert.deepEqual(idle.debug.liveStats, { chat: 0, member: 0, like: 0, gift: 0, social: 0, blocked: 0, lastEventAt: 0, errors: [] });
    assert.equal(fs.realpathSync(idle.debug.base), fs.realpathSync(root));
    assert.equal(idle.tts.voice, 'vi');

    await ok(core, 'core.start', { game: 'emitter' });
    const running = await ok(core, 'core.getState');
    assert.deepEqual(Object.keys(running), [...snapshotKeys, 'music', 'cfg', ...stateKeys]);
    assert.deepEqual(running.game, { id: 'emitter', name: 'Phát sự kiện', icon: '📣' });
    assert.equal(running.config.game, 'emitter');
    assert.deepEqual(running.adminButtons, [{ id: 'go', label: 'Chạy' }]);
    assert.deepEqual(running.cfg, { level: 1 });
    assert.equal(running.core.lastGame, 'emitter');

    const debug = await (await core.fetch('/api/debug')).json();
    assert.deepEqual(Object.keys(debug), Object.keys(idle.debug));
  });
});

describe('the capture mode and the Euler key', () => {
  test('tt_mode.txt is read on every call; setTtMode reaches line 2 and refuses other modes', async (t) => {
    const [port1, port2] = await freeConsecutivePorts(2);
    const root = makeRoot();
    const core = await useCore(t, { root, port: port1, env: userFolders(root) });
    await ok(core, 'lines.add');
    for (const [content, mode] of [[' euler_first\n', 'euler_first'], ['EULER_FIRST', 'auto'], ['webview_only', 'webview_only'], ['', 'auto']]) {
      fs.writeFileSync(path.join(core.dataDir, 'tt_mode.txt'), content);
      assert.equal((await ok(core, 'core.getState')).ttMode, mode, JSON.stringify(content));
    }

    const other = await openSocket(port2);
    await nextOf(other, 'live.state');
    assert.deepEqual(await ok(core, 'core.setTtMode', { mode: 'euler_first' }), { ok: true, ttMode: 'euler_first' });
    const pushed = await nextOf(other, 'live.state');
    assert.equal(pushed.params.line.id, 2);
    assert.equal(pushed.params.ttMode, 'euler_first');
    assert.equal(core.readData('tt_mode.txt'), 'euler_first');
    for (const mode of ['Auto', '', 'manual'])
      assert.equal(await fails(core, 'core.setTtMode', { mode }), 'Chế độ kết nối không hợp lệ');
    assert.equal(core.readData('tt_mode.txt'), 'euler_first');
    await other.close();
  });

  test('setEulerKey checks, trims, stores 0600 without logging, and clears', async (t) => {
    const root = makeRoot();
    const core = await useCore(t, { root, env: userFolders(root) });
    const key = 'Ab3_.-' + 'k'.repeat(12);
    const cases = [
      [{ key: '' }, 'Khóa trống'],
      [{ key: '   ' }, 'Khóa trống'],
      [{}, 'Khóa trống'],
      [{ key: 'a'.repeat(15) }, 'Khóa không đúng dạng'],
      [{ key: 'a'.repeat(201) }, 'Khóa không đúng dạng'],
      [{ key: 'abcdefgh ijklmnopq' }, 'Khóa không đúng dạng'],
      [{ key: 'abcdefghijklmnopđ' }, 'Khóa không đúng dạng'],
      [{ key: 'abcdefghijklmno/p' }, 'Khóa không đúng dạng'],
    ];
    for (const [params, message] of cases) assert.equal(await fails(core, 'core.setEulerKey', params), message, JSON.stringify(params));
    assert.equal((await ok(core, 'core.getState')).hasEulerKey, false);

    for (const given of [key, ` \t${key}\n`, 'a'.repeat(16), 'b'.repeat(200)]) {
      assert.deepEqual(await ok(core, 'core.setEulerKey', { key: given }), { ok: true });
      const file = core.file('euler_key.txt');
      assert.equal(fs.readFileSync(file, 'utf8'), given.trim());
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    }
    assert.equal((await ok(core, 'core.getState')).hasEulerKey, true);
    const state = await (await core.fetch('/api/state')).text();
    assert.ok(!state.includes(key) && !state.includes('b'.repeat(200)));

    assert.deepEqual(await ok(core, 'core.setEulerKey', { clear: true, key }), { ok: true, cleared: true, hasEulerKey: false });
    assert.ok(!fs.existsSync(core.file('euler_key.txt')));
    assert.equal((await ok(core, 'core.getState')).hasEulerKey, false);
    await core.stop();
    for (const text of [core.stdout, core.stderr, core.log]) assert.ok(!text.includes(key) && !text.includes('b'.repeat(200)));
  });

  test('a key file that is not writable in the installation goes to the per-user folder', async (t) => {
    if (process.getuid() === 0) return; // root writes anywhere
    const root = makeRoot();
    const env = userFolders(root);
    const core = await useCore(t, { root, env });
    fs.chmodSync(root, 0o555);
    try {
      assert.deepEqual(await ok(core, 'core.setEulerKey', { key: 'p'.repeat(20) }), { ok: true });
    } finally {
      fs.chmodSync(root, 0o755);
    }
    const own = path.join(env.XDG_CONFIG_HOME, 'fernwick', 'euler_key.txt');
    assert.equal(fs.readFileSync(own, 'utf8'), 'p'.repeat(20));
    assert.equal(fs.statSync(own).mode & 0o777, 0o600);
    assert.equal((await ok(core, 'core.getState')).hasEulerKey, true);
  });

  test('a save that another key file hides is reported as a failure', async (t) => {
    const root = makeRoot();
    const env = userFolders(root);
    // Nothing can be written where the installation's key file goes, and what stands there is read first.
    fs.mkdirSync(path.join(root, 'euler_key.txt'));
    const core = await useCore(t, { root, env });
    const own = path.join(env.XDG_CONFIG_HOME, 'fernwick', 'euler_key.txt');
    assert.equal(await fails(core, 'core.setEulerKey', { key: 'q'.repeat(20) }),
      `Không lưu được khoá: đã ghi vào ${own} nhưng tệp ${path.join(root, 'euler_key.txt')} được đọc trước nên khoá mới chưa có hiệu lực`);
    assert.equal(fs.readFileSync(own, 'utf8'), 'q'.repeat(20));
    assert.equal((await ok(core, 'core.getState')).hasEulerKey, false);
    fs.rmdirSync(path.join(root, 'euler_key.txt'));
    assert.deepEqual(await ok(core, 'core.setEulerKey', { key: 'q'.repeat(20) }), { ok: true });
  });

  test('key files that others may write, or that are not the user\'s own, are passed over and named once in the log', async (t) => {
    const root = makeRoot();
    const env = userFolders(root);
    const planted = 'planted-key-00000000';
    const shared = path.join(root, 'euler_key.txt');
    fs.writeFileSync(shared, planted);
    fs.chmodSync(shared, 0o666);
    const foreign = path.join(env.XDG_CONFIG_HOME, 'fernwick', 'euler_key.txt');
    fs.mkdirSync(path.dirname(foreign), { recursive: true });
    if (process.getuid() === 0) {
      fs.writeFileSync(foreign, planted, { mode: 0o600 });
      fs.chownSync(foreign, 65534, 65534);
    } else {
      fs.symlinkSync('/etc/passwd', foreign); // a file of another user
    }
    const core = await useCore(t, { root, env: { ...env, EULER_API_KEY: 'env-key-000000000001' } });
    for (let i = 0; i < 3; i++) assert.equal((await ok(core, 'core.getState')).hasEulerKey, true);
    const log = await waitFor(() => (core.log.includes(foreign) ? core.log : null), { what: 'the log line' });
    const lines = log.split('\n').filter((line) => line.includes('[Khoá Euler] Bỏ qua'));
    assert.deepEqual(lines.map((line) => line.slice(line.indexOf('[Khoá Euler]'))), [
      `[Khoá Euler] Bỏ qua ${shared}: người khác cũng ghi được vào tệp`,
      `[Khoá Euler] Bỏ qua ${foreign}: tệp không thuộc người dùng đang chạy chương trình`,
    ]);
    assert.ok(!log.includes(planted));
    // With the environment's key gone nothing is left: neither file counts.
    await core.stop();
    const bare = await useCore(t, { root, env });
    assert.equal((await ok(bare, 'core.getState')).hasEulerKey, false);
  });

  test('after clearing, a key from EULER_API_KEY is still reported in force', async (t) => {
    const root = makeRoot();
    const core = await useCore(t, { root, env: { ...userFolders(root), EULER_API_KEY: '  envkey-0123456789  ' } });
    assert.deepEqual(await ok(core, 'core.setEulerKey', { clear: 1 }), { ok: true, cleared: true, hasEulerKey: true });
  });
});

test('a FIFO in place of tt_mode.txt or tu_cam.txt holds up neither the snapshot nor a comment', async (t) => {
  const root = makeRoot();
  fs.mkdirSync(path.join(root, 'data'), { recursive: true });
  for (const file of ['data/tt_mode.txt', 'tu_cam.txt']) execFileSync('mkfifo', [path.join(root, file)]);
  const core = await useCore(t, { root, env: userFolders(root) });
  const answered = (method, params) => Promise.race([
    ok(core, method, params),
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${method} not answered`)), 10000).unref()),
  ]);
  assert.equal((await answered('core.getState')).ttMode, 'auto');
  assert.equal((await answered('core.comment', { user: 'Lan', comment: 'xin chào cả nhà' })).ok, false);
  assert.equal((await answered('core.getState')).ttMode, 'auto');
  // Ended before its root is removed: a core still writing would leave the folder not empty.
  await core.stop();
});

describe('output, auto-simulation and speech settings', () => {
  test('setOutput normalises, writes core.json once per change, and answers the links', async (t) => {
    const root = makeRoot();
    const core = await useCore(t, { root, env: userFolders(root) });
    const longName = 'Loa Việt '.repeat(40);
    const cases = [
      [{}, 'speaker'],
      [{ output: 'dev:' }, 'speaker'],
      [{ output: 'Speaker' }, 'speaker'],
      [{ output: 42 }, 'speaker'],
      [{ output: 'source' }, 'source'],
      [{ output: 'cable' }, 'cable'],
      [{ output: `dev:${longName}` }, [...`dev:${longName}`].slice(0, 200).join('')],
    ];
    for (const [params, stored] of cases) {
      const answer = await ok(core, 'core.setOutput', params);
      assert.deepEqual(Object.keys(answer), ['ok', 'links']);
      assert.deepEqual(answer.links.slice(0, 2).map((link) => link.kind), ['studio', 'obs']);
      await waitFor(() => { try { return JSON.parse(core.readData('core.json')).output === stored; } catch { return false; } }, { what: JSON.stringify(params) });
    }
    const written = fs.statSync(path.join(core.dataDir, 'core.json')).mtimeMs;
    fs.utimesSync(path.join(core.dataDir, 'core.json'), 0, 0);
    await ok(core, 'core.setOutput', { output: `dev:${longName}` });
    await ok(core, 'core.getState');
    assert.equal(fs.statSync(path.join(core.dataDir, 'core.json')).mtimeMs, 0, `rewritten (was ${written})`);
  });

  test('core.start reads output as setOutput does', async (t) => {
    const root = rootWithGame();
    const core = await useCore(t, { root, env: userFolders(root) });
    const long = `dev:${'x'.repeat(5000)}`;
    const cases = [
      [{ kind: 'cable' }, 'speaker'],
      [['cable'], 'speaker'],
      ['Cable', 'speaker'],
      [long, long.slice(0, 200)],
      ['cable', 'cable'],
    ];
    for (const [output, stored] of cases) {
      const snapshot = await ok(core, 'core.start', { game: 'emitter', output });
      assert.equal(snapshot.settings.output, stored, JSON.stringify(output).slice(0, 40));
      await waitFor(() => { try { return JSON.parse(core.readData('core.json')).output === stored; } catch { return false; } }, { what: 'core.json' });
    }
  });

  test('updateSettings takes only its keys and filters ttsEngine; setAutoSim truthiness', async (t) => {
    const root = makeRoot();
    const core = await useCore(t, { root, env: userFolders(root) });
    const snapshot = await ok(core, 'core.updateSettings', {
      ttsEnabled: true, ttsEngine: 'Google', ttsVoice: 'vi-north', commentLimitSec: '7', port: 1, tiktokUser: 'x', autoSim: 'yes', extra: 1,
    });
    assert.deepEqual(snapshot.settings, { ttsEnabled: true, ttsEngine: 'google', ttsVoice: 'vi-north', autoSim: true, output: 'speaker', commentLimitSec: '7', commentLimitGifterSec: 30 });
    await ok(core, 'core.updateSettings', { ttsEngine: 'omni', output: 'dev:' });
    const settings = await waitFor(() => { try { const s = JSON.parse(core.readData('core.json')); return s.ttsEngine === 'omni' && s; } catch { return false; } });
    assert.equal(settings.output, 'speaker');
    assert.equal(settings.commentLimitSec, '7');
    assert.equal(settings.tiktokUser, '');
    assert.ok(!('extra' in settings));
    assert.deepEqual(Object.keys(await ok(core, 'core.updateSettings', [1, 2])), snapshotKeys);

    const table = [[null, false], [true, true], [false, false], [0, false], [2, true], ['', false], ['0', true], [[], true], [{}, true]];
    for (const [enabled, on] of table) {
      const state = await ok(core, 'core.setAutoSim', { enabled });
      assert.equal(state.settings.autoSim, on, JSON.stringify(enabled));
    }
    assert.equal((await ok(core, 'core.setAutoSim', {})).settings.autoSim, false);
  });

  test('lines.wvSync answers every line status in id order', async (t) => {
    const [port1, port2, port3] = await freeConsecutivePorts(3);
    const core = await useCore(t, { port: port1 });
    await ok(core, 'lines.add');
    await ok(core, 'lines.add');
    const statuses = await ok(core, 'lines.wvSync', { ignored: 1 }, { port: port3 });
    assert.deepEqual(statuses, [port1, port2, port3].map((port, i) => ({ id: i + 1, port, active: false, sid: 0, channel: '' })));
  });
});
