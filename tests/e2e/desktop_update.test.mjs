// The self-update against a local HTTPS update server with a test CA: the check
// and its stored outcome, the start flags, refusals of the installer (each
// leaving the next attempt possible), and a full update of a copied installation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { adoptDesktop, appBinary, fakeCore, makeDesktopRoot, sharedDesktop, startDesktop, startXvfb, waitFor, ipcOutcome } from './desktop_harness.mjs';
import { buildZip, makeSigner, makeTestCa, startUpdateServer } from './update_fakes.mjs';

const current = '2.4.28';
const noLink = 'Không có link tải bản mới, nhắn Zalo shop';

let display, ca, server, signer;
before(async () => {
  display = await startXvfb();
  ca = makeTestCa();
  server = await startUpdateServer(ca);
  signer = makeSigner();
  checking = sharedDesktop(display, { env: (place) => updateEnv(place, noWatch) });
});
after(async () => {
  await checking?.stop();
  await server?.close();
  ca?.cleanup();
  display?.stop();
});

function updateEnv(place, extra = {}) {
  const temporary = path.join(place.base, 'tmp');
  fs.mkdirSync(temporary, { recursive: true, mode: 0o700 });
  return {
    FW_UPDATE_URL: server.infoUrl,
    FW_UPDATE_CA_FILE: ca.caFile,
    FW_UPDATE_PUBLIC_KEY: signer.publicHex,
    FW_UPDATE_SETTLE_PAUSE: '0',
    FW_UPDATE_RETRY_PAUSE: '0',
    // The installer's answer must reach the test before the program ends.
    FW_UPDATE_QUIT_PAUSE_MS: '3000',
    TMPDIR: temporary,
    NO_PROXY: '127.0.0.1,localhost',
    ...extra,
  };
}

const workDir = (place) => path.join(place.base, 'tmp', `FernwickUpdate-${process.getuid()}`);

async function withDesktop({ args = [], place = makeDesktopRoot(), env = {} } = {}, body) {
  const desktop = startDesktop(place, display, { env: updateEnv(place, env), args });
  try {
    await desktop.ready();
    await body({ desktop, place });
  } catch (error) {
    error.message += `\n${desktop.describe()}`;
    throw error;
  } finally {
    await desktop.stop();
    place.cleanup();
  }
}

// upd:install, answering its question with `confirm` when one comes.
async function install(desktop, confirm = true) {
  await desktop.eval(`window.installing = window.__FW_SHELL__.invoke('ipc', { ch: 'upd:install', args: [] })
    .then((value) => { window.installed = value; }, (error) => { window.installed = { rejected: String(error) }; }); return true`);
  let question = null;
  const result = await waitFor(async () => {
    const done = await desktop.eval('return window.installed ?? null');
    if (done) return done;
    const dialog = await desktop.dialog();
    if (dialog.open) {
      question = dialog;
      await desktop.dialog(confirm);
    }
    return null;
  }, { timeout: 60000, interval: 50, what: 'the installer' });
  await desktop.eval('window.installed = null; return true');
  return { result, question };
}

async function offer(desktop, url, version = '2.4.29') {
  await desktop.setSetting('updLast', { latest: version, newer: true, notes: '', url, date: null, at: 1 });
}

// The start-up check comes only after a long pause here, so it cannot race the table.
const noWatch = { FW_UPDATE_WATCH_MS: '86400000' };

// The check and the refused installs ask nothing of the start itself, so they share
// one program without a start-up check.
let checking;
test('the check reads the reply as the table says and stores its outcome', async () => {
  await checking.use(async (desktop) => {
    assert.deepEqual((await ipcOutcome(desktop, 'upd:cached')).value, { current, contact: null, last: null });
    const cases = [
      { reply: { ok: true, version: '2.4.29', url: `${server.origin}/p.zip`, notes: '<img src=x onerror=alert(1)>', date: '2026-12-01', contact: { zalo: '0900' } },
        want: { latest: '2.4.29', newer: true, notes: '<img src=x onerror=alert(1)>', url: `${server.origin}/p.zip`, date: '2026-12-01' } },
      { reply: { ok: true, version: '2.4.100' }, want: { latest: '2.4.100', newer: true, notes: '', url: '', date: null } },
      { reply: { ok: true, version: '2.4.29\n' }, want: { latest: '', newer: false } },
      { reply: { ok: true, version: '2.99999999999999999999' }, want: { latest: '2.99999999999999999999', newer: false } },
      { reply: { ok: true, version: '2.10', url: 'HTTP://127.0.0.1/p.zip' }, want: { latest: '2.10', newer: true, url: '' } },
      { reply: { ok: true, version: '2.4.28' }, want: { latest: '2.4.28', newer: false } },
    ];
    for (const { reply, want } of cases) {
      server.reply = reply;
      const { value } = await ipcOutcome(desktop, 'upd:check');
      assert.deepEqual(Object.keys(value), ['ok', 'current', 'latest', 'newer', 'notes', 'url', 'date', 'contact', 'at'], JSON.stringify(reply));
      assert.equal(value.ok, true);
      assert.equal(value.current, current);
      for (const [key, expected] of Object.entries(want)) assert.deepEqual(value[key], expected, `${key} of ${JSON.stringify(reply)}`);
      // The contact of the first reply stays saved while later replies carry none.
      assert.deepEqual(value.contact, { zalo: '0900' });
    }
    assert.ok(server.requests.includes(`/api/version?v=${current}`));

    const last = (await ipcOutcome(desktop, 'upd:cached')).value;
    assert.deepEqual(Object.keys(last), ['current', 'contact', 'last']);
    assert.deepEqual(Object.keys(last.last), ['latest', 'newer', 'notes', 'url', 'date', 'at']);
    assert.equal(last.last.latest, '2.4.28');
    assert.equal(last.last.notes, null);

    for (const [reply, cause] of [[{ ok: 'true', version: '9' }, 'server trả lỗi'], [[true], 'server trả lỗi'],
      [{ ok: false }, 'server trả lỗi'], ['không phải json', null]]) {
      server.reply = reply;
      const { value } = await ipcOutcome(desktop, 'upd:check');
      assert.deepEqual(Object.keys(value), ['ok', 'current', 'error', 'contact']);
      assert.equal(value.ok, false);
      assert.match(value.error, /^Không kết nối được server cập nhật \(.+\)\.$/);
      if (cause) assert.equal(value.error, `Không kết nối được server cập nhật (${cause}).`);
      assert.deepEqual(value.contact, { zalo: '0900' });
    }
    // A failed check leaves the stored outcome as it was.
    assert.deepEqual((await ipcOutcome(desktop, 'upd:cached')).value, last);
  });
});

test('a build without the signer\'s key says that updates are off, before any request or question', async () => {
  await withDesktop({ env: { ...noWatch, FW_UPDATE_PUBLIC_KEY: '' } }, async ({ desktop }) => {
    const off = 'Bản này không có khóa kiểm tra bản cập nhật, không tự cập nhật được';
    const asked = server.requests.length;
    server.reply = { ok: true, version: '2.4.29', url: `${server.origin}/good/Fernwick.zip` };
    assert.deepEqual((await ipcOutcome(desktop, 'upd:check')).value, { ok: false, current, error: off, contact: null });
    await offer(desktop, `${server.origin}/good/Fernwick.zip`);
    const { result, question } = await install(desktop);
    assert.deepEqual(result, { ok: false, error: off });
    assert.equal(question, null);
    assert.equal(server.requests.length, asked);
  });
});

test('a server whose certificate is not from a trusted CA is not asked', async () => {
  const place = makeDesktopRoot();
  const desktop = startDesktop(place, display, { env: updateEnv(place, { ...noWatch, FW_UPDATE_CA_FILE: '/dev/null' }) });
  try {
    await desktop.ready();
    server.reply = { ok: true, version: '9.9' };
    const { value } = await ipcOutcome(desktop, 'upd:check');
    assert.equal(value.ok, false);
    assert.match(value.error, /^Không kết nối được server cập nhật \(.+\)\.$/);
  } finally {
    await desktop.stop();
    place.cleanup();
  }
});

for (const [flag, done] of [
  ['--updated', () => ({ ok: true, version: current })],
  ['--update-failed', (place) => ({ ok: false, log: path.join(workDir(place), 'update.log') })],
]) {
  test(`started with ${flag}, the page hears upd:done and then upd:found`, async () => {
    server.reply = { ok: true, version: '2.5.0', url: `${server.origin}/p.zip` };
    const place = makeDesktopRoot();
    await withDesktop({ args: [flag], place }, async ({ desktop }) => {
      const events = await waitFor(async () => {
        const sent = (await desktop.events()).filter((e) => e.event.startsWith('upd:'));
        return sent.length >= 2 ? sent : null;
      }, { timeout: 60000, interval: 200, what: 'the update events' });
      assert.deepEqual(events.map((e) => e.event), ['upd:done', 'upd:found']);
      assert.deepEqual(events[0].payload, done(place));
      assert.equal(events[1].payload.newer, true);
      assert.equal(events[1].payload.latest, '2.5.0');
      assert.ok(events[1].at >= events[0].at);
    });
  });
}

test('install refusals leave the next attempt possible', async () => {
  const filler = crypto.randomBytes(1_200_000);
  const goodZip = buildZip([{ name: 'pkg/filler.bin', data: '' }, { name: 'pkg/Fernwick', data: filler.toString('base64'), mode: 0o755 }]);
  server.file('/good/Fernwick.zip', goodZip);
  server.file('/good/Fernwick.zip.sig', Buffer.from(makeSigner().sign(goodZip, '2.4.29')));
  server.file('/nosig/Fernwick.zip', goodZip);
  const otherName = buildZip([{ name: 'Other', data: filler.toString('base64') }]);
  server.file('/other/p.zip', otherName);
  server.file('/other/p.zip.sig', Buffer.from(signer.sign(otherName, '2.4.29')));
  server.file('/old/p.zip', otherName);
  server.file('/old/p.zip.sig', Buffer.from(signer.sign(otherName, '2.4.27')));
  server.file('/digest/p.zip', goodZip);
  server.file('/digest/p.zip.sig', Buffer.from(signer.sign(otherName, '2.4.29')));
  for (const [name, entries] of [
    ['dotdot', [{ name: '../evil', data: 'x' }, { name: 'Fernwick', data: filler.toString('base64') }]],
    ['symlink', [{ name: 'link', symlink: '/etc' }, { name: 'Fernwick', data: filler.toString('base64') }]],
  ]) {
    const zip = buildZip(entries);
    server.file(`/${name}/p.zip`, zip);
    server.file(`/${name}/p.zip.sig`, Buffer.from(signer.sign(zip, '2.4.29')));
  }
  server.routes.set('/short/p.zip', (request, response) => {
    response.writeHead(200, { 'content-length': 500 });
    response.write(Buffer.alloc(400));
    setTimeout(() => response.socket.destroy(), 50);
  });
  const redirect = (to) => (request, response) => { response.writeHead(302, { location: to(request.url) }); response.end(); };
  server.routes.set('/moved/p.zip', redirect(() => '/other/p.zip'));
  server.routes.set('/moved/p.zip.sig', redirect(() => `${server.origin}/other/p.zip.sig`));
  server.routes.set('/away/p.zip', redirect(() => `https://localhost:${server.port}/other/p.zip`));
  server.routes.set('/plain/p.zip', redirect(() => `http://127.0.0.1:${server.port}/other/p.zip`));
  server.routes.set('/small/p.zip', (request, response) => {
    response.writeHead(200);
    response.end(Buffer.alloc(900_000));
  });

  await checking.use(async (desktop, place) => {
    const refused = async (url, error, { asked = true } = {}) => {
      await offer(desktop, url);
      const { result, question } = await install(desktop);
      assert.deepEqual(result, { ok: false, error }, url);
      assert.equal(Boolean(question), asked, `a question for ${url}`);
      return question;
    };
    await refused('', noLink, { asked: false });
    await refused(`http://127.0.0.1:${server.port}/good/Fernwick.zip`, noLink, { asked: false });
    await refused(`https://localhost:${server.port}/good/Fernwick.zip`, noLink, { asked: false });

    // Declining changes nothing.
    await offer(desktop, `${server.origin}/good/Fernwick.zip`);
    const declined = await install(desktop, false);
    assert.deepEqual(declined.result, { ok: false, cancelled: true });
    assert.equal(declined.question.title, 'Fernwick');
    assert.equal(declined.question.text,
      'Cập nhật lên bản 2.4.29?\n\nApp tự tải, tự giải nén đè lên bản cũ rồi tự mở lại. Dữ liệu, cài đặt giữ nguyên.');
    assert.equal(declined.question.warning, false);

    // While the question is open, a second install is refused at once.
    await desktop.eval(`window.first = window.__FW_SHELL__.invoke('ipc', { ch: 'upd:install', args: [] }); return true`);
    await waitFor(async () => (await desktop.dialog()).open, { timeout: 30000, what: 'the question' });
    assert.deepEqual((await ipcOutcome(desktop, 'upd:install')).value, { ok: false, error: 'Đang cập nhật rồi' });
    await desktop.dialog(false);
    assert.deepEqual(await desktop.eval('return await window.first'), { ok: false, cancelled: true });

    await refused(`${server.origin}/missing/p.zip`, 'Server trả lỗi 404');
    assert.match(desktop.log(), /\[App LỖI\] Cập nhật: Server trả lỗi 404/);
    await refused(`${server.origin}/short/p.zip`, 'Tải thiếu (400/500 byte), thử lại');
    const before = (await desktop.events()).length;
    await refused(`${server.origin}/small/p.zip`, 'File tải về quá nhỏ, có thể link hỏng');
    const smallProgress = (await desktop.events()).slice(before).filter((e) => e.event === 'upd:progress');
    assert.deepEqual(smallProgress.map((e) => e.payload), [{ step: 'download', pct: 0, got: smallProgress[0].payload.got, total: 0 }]);

    const signatureFrom = (await desktop.events()).length;
    await refused(`${server.origin}/good/Fernwick.zip`, 'Chữ ký bản cập nhật không hợp lệ, không cài');
    const progress = (await desktop.events()).slice(signatureFrom).filter((e) => e.event === 'upd:progress').map((e) => e.payload);
    assert.ok(progress.length >= 2 && progress.length <= 101, `${progress.length} progress events`);
    for (let i = 1; i < progress.length; i++) assert.ok(progress[i].pct > progress[i - 1].pct, 'strictly increasing');
    assert.deepEqual(progress.at(-1), { step: 'download', pct: 100, got: goodZip.length, total: goodZip.length });

    await refused(`${server.origin}/nosig/Fernwick.zip`, 'Không tải được chữ ký bản cập nhật (Server trả lỗi 404), thử lại');
    await refused(`${server.origin}/old/p.zip`, 'Chữ ký dành cho bản 2.4.27, không phải bản mới được báo, không cài');
    await refused(`${server.origin}/digest/p.zip`, 'File tải về không khớp chữ ký, không cài');
    await refused(`${server.origin}/dotdot/p.zip`, 'Giải nén lỗi (gói có mục không an toàn: ../evil — có ..)');
    await refused(`${server.origin}/symlink/p.zip`, 'Giải nén lỗi (gói có mục không an toàn: link — liên kết)');
    assert.equal(fs.existsSync(path.join(workDir(place), 'evil')), false);
    assert.equal(fs.existsSync(path.join(workDir(place), '..', 'evil')), false);
    const notFound = `File cập nhật không đúng (không thấy ${path.basename(appBinary)})`;
    await refused(`${server.origin}/other/p.zip`, notFound);
    // Redirects are followed only to https on the same host.
    await refused(`${server.origin}/moved/p.zip`, notFound);
    await refused(`${server.origin}/away/p.zip`, 'không theo chuyển hướng sang địa chỉ khác');
    await refused(`${server.origin}/plain/p.zip`, 'không theo chuyển hướng sang địa chỉ khác');
    const work = fs.statSync(workDir(place));
    assert.equal(work.mode & 0o777, 0o700);
  });
});

test('with a game window open the question warns that the game goes too', async () => {
  const core = await fakeCore([{ id: 1, port: 0, game: { id: 'wg' } }]);
  core.state.lines[0].port = core.port;
  const env = { ...noWatch, FW_PORT: String(core.port), FW_CORE_POLL_MS: '100', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200' };
  try {
    await withDesktop({ env }, async ({ desktop }) => {
      await waitFor(async () => (await (await desktop.control()).request({ op: 'game-window', line: 1 })).ok,
        { timeout: 120000, what: 'the game window' });
      await offer(desktop, `${server.origin}/good/Fernwick.zip`);
      const { result, question } = await install(desktop, false);
      assert.deepEqual(result, { ok: false, cancelled: true });
      assert.equal(question.text, 'Cập nhật lên bản 2.4.29?\n\n'
        + 'ĐANG MỞ GAME: cập nhật sẽ tắt game và lõi, live mất hình/tiếng khoảng 1–2 phút.\n'
        + 'App tự tải, tự giải nén đè lên bản cũ rồi tự mở lại. Dữ liệu, cài đặt giữ nguyên.');
      assert.equal(question.warning, true);
    });
  } finally {
    await core.close();
  }
});

test('a full update replaces the program, keeps data, moves a missing game aside and restarts with --updated', async () => {
  const place = makeDesktopRoot({ files: {
    'data/keep.txt': 'dữ liệu của tôi',
    'games/oldgame/game.json': '{"name":"cũ"}',
    'games/shared/game.json': '{"v":1}',
  } });
  const buildDir = path.dirname(appBinary);
  const installed = path.join(place.root, 'Fernwick');
  fs.copyFileSync(appBinary, installed);
  fs.chmodSync(installed, 0o755);
  fs.mkdirSync(path.join(place.root, 'webext'));
  for (const name of fs.readdirSync(path.join(buildDir, 'webext')))
    fs.copyFileSync(path.join(buildDir, 'webext', name), path.join(place.root, 'webext', name));

  // The new program is the same build with a mark at its end, which an ELF file tolerates.
  const mark = `fernwick-new-build-${crypto.randomBytes(4).toString('hex')}`;
  const staging = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-pkg-'));
  const newProgram = path.join(staging, 'Fernwick');
  fs.writeFileSync(newProgram, Buffer.concat([fs.readFileSync(appBinary), Buffer.from(mark)]));
  const entries = [
    { name: 'Fernwick/Fernwick', file: newProgram, mode: 0o755 },
    { name: 'Fernwick/games/newgame/game.json', data: '{"name":"mới"}' },
    { name: 'Fernwick/games/shared/game.json', data: '{"v":2}' },
    { name: 'Fernwick/data/keep.txt', data: 'ghi đè' },
  ];
  for (const name of fs.readdirSync(path.join(buildDir, 'webext')))
    entries.push({ name: `Fernwick/webext/${name}`, file: path.join(buildDir, 'webext', name) });
  const zip = buildZip(entries);
  fs.rmSync(staging, { recursive: true, force: true });
  server.file('/full/Fernwick.zip', zip);
  server.file('/full/Fernwick.zip.sig', Buffer.from(signer.sign(zip, '2.4.29')));
  server.reply = { ok: true, version: '2.4.29', url: `${server.origin}/full/Fernwick.zip` };

  const env = updateEnv(place);
  const old = startDesktop(place, display, { env, binary: installed });
  let next = null;
  try {
    await old.ready();
    assert.equal((await ipcOutcome(old, 'upd:check')).value.newer, true);
    const { result } = await install(old);
    assert.deepEqual(result, { ok: true });
    // Bounded, so a program that never ends says where it stood instead of running into the suite's limit.
    await Promise.race([old.exited, new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error(`the old program did not end\n${old.describe()}`)), 120000).unref();
    })]);
    const restarted = await waitFor(() => {
      for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number)) {
        try {
          if (fs.readlinkSync(`/proc/${pid}/exe`) !== installed) continue;
          return { pid, args: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(1, -1) };
        } catch { /* gone meanwhile */ }
      }
      return null;
    }, { timeout: 120000, interval: 200, what: 'the restarted program' }).catch((error) => {
      let log = '(no update log)';
      try { log = fs.readFileSync(path.join(workDir(place), 'update.log'), 'utf8'); } catch { /* not written */ }
      error.message += `\n--- update log\n${log}\n--- program log\n${old.log()}`;
      throw error;
    });
    next = adoptDesktop(old, restarted.pid);
    assert.deepEqual(restarted.args, ['--updated'], fs.readFileSync(path.join(workDir(place), 'update.log'), 'utf8'));
    await next.ready();
    const done = await waitFor(async () => (await next.events()).find((e) => e.event === 'upd:done'),
      { timeout: 60000, interval: 200, what: 'upd:done' });
    assert.deepEqual(done.payload, { ok: true, version: current });

    assert.ok(fs.readFileSync(installed).subarray(-mark.length).equals(Buffer.from(mark)), 'the new program is in place');
    assert.equal(fs.readFileSync(path.join(place.root, 'data/keep.txt'), 'utf8'), 'dữ liệu của tôi');
    assert.equal(fs.readFileSync(path.join(place.root, 'games/newgame/game.json'), 'utf8'), '{"name":"mới"}');
    assert.equal(fs.readFileSync(path.join(place.root, 'games/shared/game.json'), 'utf8'), '{"v":2}');
    assert.equal(fs.existsSync(path.join(place.root, 'games/oldgame')), false);
    const aside = fs.readdirSync(path.join(place.root, 'data/old-games'));
    assert.equal(aside.length, 1);
    assert.equal(fs.readFileSync(path.join(place.root, 'data/old-games', aside[0], 'oldgame/game.json'), 'utf8'), '{"name":"cũ"}');
    const log = fs.readFileSync(path.join(workDir(place), 'update.log'), 'utf8');
    assert.match(log, /xong ok=true code=0/);
    assert.match(log, /mo lai app --updated\n/);
    assert.equal(fs.existsSync(path.join(workDir(place), 'x')), false);
    assert.match(old.log(), /\[Cập nhật\] Đã tải \+ giải nén bản 2\.4\.29, tắt app để chép đè/);
  } catch (error) {
    error.message += `\n${old.describe()}`;
    throw error;
  } finally {
    // The restarted program carries the old one's run tag, so it ends first and in order.
    await next?.stop();
    await old.stop();
    place.cleanup();
  }
});
