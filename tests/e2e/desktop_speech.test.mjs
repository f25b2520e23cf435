// The desktop program's local speech engines: status, starting the servers
// from a fake installation (a venv python that runs the system Python with
// stand-in model packages), cloning through the channels, and the installers
// against fake uv and nvidia-smi programs and a local release server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { makeDesktopRoot, sharedDesktop, startDesktop, startXvfb, waitFor } from './desktop_harness.mjs';
import { freePort } from './harness.mjs';

const repo = path.resolve(import.meta.dirname, '../..');
const standIns = path.join(repo, 'tests/fixtures/tts_stand_ins');
const quick = { FW_TTS_START_ROUND_MS: '100', FW_TTS_START_ROUNDS: '300', FW_TOOL_PROBE_MS: '3000' };

let display;
// A machine without engines, with a uv that fails and no NVIDIA card, for the tests
// that only look at what is missing and at failing installers.
let bare;
before(async () => {
  display = await startXvfb();
  const ports = { vieneu: await freePort(), omni: await freePort() };
  bare = sharedDesktop(display, {
    prepare: (place) => {
      fakeUv(path.join(place.bin, 'uv'), path.join(place.base, 'uv-args.txt'));
      fs.writeFileSync(path.join(place.bin, 'nvidia-smi'), '#!/bin/sh\necho "No devices were found"\n', { mode: 0o755 });
    },
    env: (place) => speechEnv(place, ports),
  });
});
after(async () => {
  await bare?.stop();
  display?.stop();
});

function speechEnv(place, ports) {
  return {
    ...quick, PYTHONPATH: standIns, FW_STANDIN_LOG: path.join(place.base, 'stand-in.log'),
    FW_VIENEU_PORT: String(ports.vieneu), FW_OMNI_PORT: String(ports.omni), HOME: place.base,
  };
}

// A venv whose python runs the system one, and the package folder the program looks for.
function fakeEngine(root, folder, packageName) {
  const venv = path.join(root, folder, 'venv');
  fs.mkdirSync(path.join(venv, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(venv, 'lib/python3.11/site-packages', packageName), { recursive: true });
  fs.writeFileSync(path.join(venv, 'bin/python'), '#!/bin/sh\nexec /usr/bin/python3 "$@"\n', { mode: 0o755 });
}

function fakeOmniModel(root) {
  const model = path.join(root, 'giong_doc_omni/model');
  fs.mkdirSync(model, { recursive: true });
  fs.writeFileSync(path.join(model, 'config.json'), '{}');
  execFileSync('truncate', ['-s', '100000001', path.join(model, 'model.safetensors')]);
}

async function withDesktop({ env = {}, prepare } = {}, body) {
  const place = makeDesktopRoot();
  const ports = { vieneu: await freePort(), omni: await freePort() };
  const extra = prepare ? await prepare(place) : {};
  const desktop = startDesktop(place, display, { env: { ...speechEnv(place, ports), ...env } });
  try {
    await desktop.ready();
    await body({ desktop, place, ports, extra });
  } catch (error) {
    error.message += `\n${desktop.describe()}`;
    throw error;
  } finally {
    await desktop.stop();
    await extra?.cleanup?.();
    place.cleanup();
  }
}

async function ipc(desktop, ch, args = []) {
  const reply = await desktop.eval(`return await window.__FW_SHELL__.invoke('ipc', ${JSON.stringify({ ch, args })})
    .then((value) => ({ value }), (error) => ({ error }))`);
  if (reply.error !== undefined) throw new Error(`${ch}: ${JSON.stringify(reply.error)}`);
  return reply.value;
}

const listenerPid = (port) => {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[3] === '0A' && parseInt(fields[1].split(':')[1], 16) === port) inodes.add(fields[9]);
    }
  }
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
        const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
        const match = /^socket:\[(\d+)\]$/.exec(target);
        if (match && inodes.has(match[1])) return Number(pid);
      }
    } catch { /* gone or not ours */ }
  }
  return null;
};

function wavSample(seconds, rate = 16000) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(8000 * Math.sin(i / 10)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 2, 28); header.writeUInt16LE(2, 32); header.writeUInt16LE(16, 34);
  header.write('data', 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

test('a fresh machine shows both local engines as missing', async () => {
  await bare.use(async (desktop) => {
    const status = await ipc(desktop, 'tts:status');
    assert.deepEqual(Object.keys(status), ['engines', 'omni', 'google', 'vieneu']);
    assert.deepEqual(status.engines, {
      google: { label: 'Chị Google – miễn phí (cần mạng)' },
      vieneu: { label: 'VieNeu – giọng AI chạy trên máy (cài thêm)' },
      omni: { label: 'OmniVoice – clone giọng (cần card NVIDIA)' },
    });
    assert.deepEqual(status.omni, { state: 'missing', msg: '', gpu: null, voices: [], log: [] });
    assert.deepEqual(status.vieneu, { state: 'missing', msg: '', voices: [], log: [] });
    assert.deepEqual(status.google, [{ id: 'vi', label: 'Nữ – giọng Google quen thuộc' }]);
    const start = await ipc(desktop, 'tts:omniStart');
    assert.equal(start.omni.state, 'missing');
    const clone = await ipc(desktop, 'tts:omniDelete', ['clone:0123456789']);
    assert.deepEqual(Object.keys(clone), ['ok', 'error', 'status']);
    assert.deepEqual([clone.ok, clone.error], [false, 'OmniVoice chưa sẵn sàng']);
    assert.equal(clone.status.state, 'missing');
    assert.equal(clone.status.engines, undefined);
  });
});

test('VieNeu starts, clones and deletes through the channels, and a killed server is started again', async () => {
  await withDesktop({ prepare: (place) => fakeEngine(place.root, 'giong_doc_vieneu', 'vieneu') }, async ({ desktop, place, ports }) => {
    assert.equal((await ipc(desktop, 'tts:status')).vieneu.state, 'stopped');
    const started = await ipc(desktop, 'tts:start');
    assert.equal(started.vieneu.state, 'ready');
    assert.equal(started.vieneu.msg, '');
    assert.deepEqual(started.vieneu.voices, [{ id: 'huyen', label: 'Ngọc Huyền' }, { id: 'an', label: 'Bình An' }]);
    await waitFor(() => desktop.log().includes('[VieNeu] Sẵn sàng (2 giọng, RAM/Opus)'), { what: 'the ready log line' });
    const written = fs.readFileSync(path.join(place.root, 'giong_doc_vieneu/vieneu_server_opus.py'));
    assert.deepEqual(written, fs.readFileSync(path.join(repo, 'app/tts/vieneu_server_opus.py')));

    const made = await ipc(desktop, 'tts:vnClone', [{ name: 'Tôi', audio: wavSample(4).toString('base64') }]);
    assert.deepEqual(Object.keys(made), ['ok', 'id', 'status']);
    assert.equal(made.ok, true);
    assert.match(made.id, /^clone:[0-9a-f]{10}$/);
    assert.deepEqual(made.status.vieneu.voices.at(-1), { id: made.id, label: 'Tôi', kind: 'clone' });
    const empty = await ipc(desktop, 'tts:vnClone', []);
    assert.deepEqual([empty.ok, empty.error], [false, 'Cần tên giọng']);
    const removed = await ipc(desktop, 'tts:vnDelete', [made.id]);
    assert.deepEqual(Object.keys(removed), ['ok', 'status']);
    assert.equal(removed.ok, true);
    const refused = await ipc(desktop, 'tts:vnDelete', [null]);
    assert.deepEqual([refused.ok, refused.error], [false, 'Chỉ xoá được giọng đã clone']);

    // A server that died is noticed by the next start, not by the status.
    const first = listenerPid(ports.vieneu);
    assert.ok(first);
    process.kill(first, 'SIGKILL');
    await waitFor(() => listenerPid(ports.vieneu) === null, { what: 'the server to end' });
    assert.equal((await ipc(desktop, 'tts:status')).vieneu.state, 'ready');
    const again = await ipc(desktop, 'tts:start');
    assert.equal(again.vieneu.state, 'ready');
    const second = listenerPid(ports.vieneu);
    assert.ok(second && second !== first);
    // The server runs in the engine folder, offline, in a process group of its own.
    const environ = fs.readFileSync(`/proc/${second}/environ`, 'utf8').split('\0');
    assert.ok(environ.includes('HF_HUB_OFFLINE=1'));
    assert.ok(environ.includes(`HF_HOME=${path.join(place.root, 'giong_doc_vieneu/hf')}`));
    assert.ok(environ.includes('PYTHONIOENCODING=utf-8'));
    assert.equal(fs.realpathSync(`/proc/${second}/cwd`), fs.realpathSync(path.join(place.root, 'giong_doc_vieneu')));
    const stat = fs.readFileSync(`/proc/${second}/stat`, 'utf8').split(') ')[1].split(' ');
    assert.equal(Number(stat[2]), second, 'the server leads its own process group');
  });
});

test('OmniVoice without CUDA: its exit code 3 reaches the status', async () => {
  await withDesktop({
    env: { FW_STANDIN_CUDA: '0' },
    prepare: (place) => { fakeEngine(place.root, 'giong_doc_omni', 'omnivoice'); fakeOmniModel(place.root); },
  }, async ({ desktop, place }) => {
    const status = await ipc(desktop, 'tts:omniStart');
    assert.equal(status.omni.state, 'stopped');
    assert.equal(status.omni.msg, 'Không thấy card NVIDIA (CUDA), OmniVoice không chạy được');
    assert.ok(fs.existsSync(path.join(place.root, 'giong_doc_omni/omni_server.py')));
  });
});

test('OmniVoice with the stand-in card: ready, its arguments, and a clone through the channel', async () => {
  await withDesktop({
    prepare: (place) => { fakeEngine(place.root, 'giong_doc_omni', 'omnivoice'); fakeOmniModel(place.root); },
  }, async ({ desktop, place, ports }) => {
    const [first, second] = await Promise.all([ipc(desktop, 'tts:omniStart'), ipc(desktop, 'tts:omniStart')]);
    assert.equal(first.omni.state, 'ready');
    assert.equal(second.omni.state, 'ready');
    assert.equal(first.omni.voices.length, 7);
    const pid = listenerPid(ports.omni);
    const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    const dir = path.join(place.root, 'giong_doc_omni');
    assert.deepEqual(argv.slice(-5), [path.join(dir, 'omni_server.py'), String(ports.omni), path.join(dir, 'model'),
      path.join(dir, 'voices'), path.join(place.root, 'games')]);
    const loads = fs.readFileSync(path.join(place.base, 'stand-in.log'), 'utf8').split('\n').filter((l) => l.includes('"load"'));
    assert.equal(loads.length, 1, 'two starts at once run one server');

    const made = await ipc(desktop, 'tts:omniClone', [{ name: 'Tôi', text: 'xin chào', audio: wavSample(4).toString('base64') }]);
    assert.equal(made.ok, true);
    assert.equal(made.status.voices.at(-1).id, made.id);
    assert.equal(made.status.engines, undefined);
    const short = await ipc(desktop, 'tts:omniClone', [{ name: 'Tôi', text: 'x', audio: wavSample(2).toString('base64') }]);
    assert.deepEqual([short.ok, short.error], [false, 'File mẫu quá ngắn, cần ít nhất 3 giây']);
  });
});

// A fake uv that records its arguments and the uv settings it was given, prints
// a line on each stream and fails.
function fakeUv(file, record) {
  fs.writeFileSync(file, `#!/bin/sh
if [ "$1" = "--version" ]; then echo "uv 0.0.0"; exit 0; fi
{ printf '%s\\n' "$@"; echo "--"; env | grep '^UV_' | sort; echo "pwd=$(pwd)"; } > '${record}'
echo "Đang tải gói"
printf 'lỗi \\377 mạng\\r\\n' >&2
exit 2
`, { mode: 0o755 });
}

test('the VieNeu installer with a uv that fails: status, log and what uv was given', async () => {
  await bare.use(async (desktop, place) => {
    const begun = await ipc(desktop, 'tts:install');
    assert.equal(begun.vieneu.state, 'installing');
    const done = await waitFor(async () => {
      const now = await ipc(desktop, 'tts:status');
      return now.vieneu.state !== 'installing' ? now : null;
    }, { timeout: 30000, what: 'the installer to end' });
    assert.equal(done.vieneu.state, 'missing');
    assert.equal(done.vieneu.msg, 'Cài lỗi: uv thoát mã 2');
    assert.ok(done.vieneu.log.includes('Đang tải gói'));
    assert.ok(done.vieneu.log.includes('lỗi \ufffd mạng'));
    const dir = path.join(place.root, 'giong_doc_vieneu');
    const [args, env] = fs.readFileSync(path.join(place.base, 'uv-args.txt'), 'utf8').split('--\n');
    assert.deepEqual(args.trim().split('\n'), ['venv', 'venv', '--python', '3.12']);
    assert.deepEqual(env.trim().split('\n'), [
      `UV_CACHE_DIR=${path.join(dir, 'uv-cache')}`,
      `UV_PYTHON_INSTALL_DIR=${path.join(dir, 'python')}`,
      'UV_PYTHON_PREFERENCE=only-managed',
      `pwd=${dir}`,
    ]);
    assert.ok(fs.existsSync(path.join(dir, 'hf')));
    await waitFor(() => desktop.log().includes('[VieNeu] Cài lỗi: uv thoát mã 2'), { what: 'the log line' });
  });
});

test('the OmniVoice installer without an NVIDIA card stops at the card check', async () => {
  await bare.use(async (desktop) => {
    const begun = await ipc(desktop, 'tts:omniInstall');
    assert.deepEqual(Object.keys(begun), ['engines', 'omni', 'google', 'vieneu']);
    const done = await waitFor(async () => {
      const now = await ipc(desktop, 'tts:status');
      return now.omni.state !== 'installing' ? now : null;
    }, { timeout: 30000, what: 'the installer to end' });
    const noCard = 'Máy không có card NVIDIA nên không chạy được OmniVoice. Dùng VieNeu hoặc Chị Google.';
    assert.deepEqual([done.omni.state, done.omni.msg, done.omni.gpu], ['missing', `Cài lỗi: ${noCard}`, false]);
    await waitFor(() => desktop.log().includes(`[OmniVoice] Cài lỗi: ${noCard}`), { what: 'the log line' });
  });
});

// A uv release archive made by Python's tarfile: the binary one folder down,
// plus a member that tries to climb out.
function uvArchive(script) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-uv-'));
  const out = path.join(folder, 'uv.tar.gz');
  execFileSync('/usr/bin/python3', ['-c', `
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    for name, data in (("../escaped", b"x"), ("uv-x86_64-unknown-linux-gnu/uv", sys.argv[2].encode())):
        info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o755
        t.addfile(info, io.BytesIO(data))
`, out, script]);
  const bytes = fs.readFileSync(out);
  fs.rmSync(folder, { recursive: true });
  return bytes;
}

test('the uv download is checked against its digest and only uv is unpacked', async () => {
  const script = '#!/bin/sh\nif [ "$1" = "--version" ]; then exit 0; fi\necho "uv đã chạy"\nexit 2\n';
  const good = uvArchive(script);
  const tampered = Buffer.from(good);
  tampered[tampered.length - 10] ^= 1;
  // No answer at all first, as when the network is down.
  let served = null;
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    if (served) response.end(served); else request.socket.destroy();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const digest = crypto.createHash('sha256').update(good).digest('hex');
  const env = { FW_UV_RELEASE_URL: `http://127.0.0.1:${server.address().port}`, FW_UV_SHA256: digest };
  try {
    await withDesktop({ env }, async ({ desktop, place }) => {
      const installed = async () => {
        await ipc(desktop, 'tts:install');
        return waitFor(async () => {
          const now = await ipc(desktop, 'tts:status');
          return now.vieneu.state !== 'installing' ? now : null;
        }, { timeout: 30000, what: 'the installer to end' });
      };
      const dir = path.join(place.root, 'giong_doc_vieneu');
      const cut = await installed();
      assert.equal(cut.vieneu.msg, 'Cài lỗi: Không tải được uv (không kết nối được máy chủ tải về), kiểm tra mạng rồi thử lại');
      assert.match(desktop.log(), /\[Giọng đọc\] Không tải được uv: Empty reply from server\n/);

      served = tampered;
      const refused = await installed();
      assert.equal(refused.vieneu.msg, 'Cài lỗi: Tệp uv tải về không đúng chữ ký SHA-256, đã bỏ');
      assert.equal(fs.existsSync(path.join(dir, 'bin/uv')), false);
      assert.deepEqual(requests, Array(2).fill('/astral-sh/uv/releases/download/0.13.0/uv-x86_64-unknown-linux-gnu.tar.gz'));

      served = good;
      const ran = await installed();
      assert.equal(ran.vieneu.msg, 'Cài lỗi: uv thoát mã 2');
      assert.ok(ran.vieneu.log.includes('uv đã chạy'));
      assert.equal(fs.readFileSync(path.join(dir, 'bin/uv'), 'utf8'), script);
      assert.deepEqual(fs.readdirSync(path.join(dir, 'bin')), ['uv']);
      assert.equal(fs.existsSync(path.join(place.root, 'escaped')), false);
      assert.equal(fs.existsSync(path.join(dir, 'escaped')), false);
    });
  } finally {
    server.close();
  }
});
