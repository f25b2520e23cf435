// The front-end's reach into the desktop: native questions, the clipboard, the
// system browser, the file manager, the error report and the virtual cable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fakeCore, sharedDesktop, startXvfb, waitFor, windowShot, withDesktopIn, ipcOutcome } from './desktop_harness.mjs';

// No session bus: the file manager is reached through the default folder handler.
const quiet = { FW_CORE_POLL_MS: '100', DBUS_SESSION_BUS_ADDRESS: '' };

let display;
// For the tests that need nothing of their own.
let shared;
before(async () => {
  display = await startXvfb();
  shared = sharedDesktop(display, { env: quiet });
});
after(async () => {
  await shared?.stop();
  display?.stop();
});

const withDesktop = ({ env, ...options } = {}, body) =>
  withDesktopIn(display, { ...options, env: { ...quiet, ...env } }, body);

test('confirm asks with the given words and answers only a confirmation with true', async () => {
  await shared.use(async (desktop) => {
    const cases = [
      { args: ['Xoá game này?', '', false], text: 'Xoá game này?', type: 'info', press: 'Đồng ý', answer: true },
      { args: ['Xoá line 2?', 'Không hoàn tác được.', true], text: 'Xoá line 2?\n\nKhông hoàn tác được.', type: 'warning', press: 'Huỷ', answer: false },
      { args: ['Tiếp tục?', 'chi tiết', 'true'], text: 'Tiếp tục?\n\nchi tiết', type: 'info', press: null, answer: false },
      { args: [], text: '', type: 'info', press: 'Đồng ý', answer: true },
    ];
    for (const { args, text, type, press, answer } of cases) {
      const call = await desktop.startCall('confirm', args);
      const dialog = await desktop.waitDialog();
      assert.deepEqual(
        { title: dialog.title, text: dialog.text, type: dialog.type, buttons: dialog.buttons, parent: dialog.parent, modal: dialog.modal },
        { title: 'Fernwick', text, type, buttons: ['Đồng ý', 'Huỷ'], parent: 'main', modal: true }, JSON.stringify(args));
      assert.equal(await desktop.press(press), true);
      assert.deepEqual(await call.outcome(), { value: answer }, JSON.stringify(args));
    }
  });
});

test('clip:write puts plain text on the clipboard', async () => {
  await shared.use(async (desktop) => {
    const text = 'Chào bạn 🎮 "trích"\nhttp://127.0.0.1:3001/game.html';
    assert.deepEqual(await ipcOutcome(desktop, 'clip:write', [text]), { value: true });
    assert.equal(await desktop.clipboard(), text);
    assert.deepEqual(await ipcOutcome(desktop, 'clip:write', [{ not: 'text' }]), { value: true });
    assert.equal(await desktop.clipboard(), '');
  });
});

test('ext:open opens https addresses only, exactly as given, and always answers true', async (t) => {
  await shared.use(async (desktop, place) => {
    const refused = ['http://example.com/a', 'file:///etc/passwd', 'HTTPS:/x', ' https://example.com/', 'javascript:alert(1)', '', 42, null];
    for (const address of refused) assert.deepEqual(await ipcOutcome(desktop, 'ext:open', [address]), { value: true }, String(address));
    const secure = 'HTTPS://Example.COM/Đường?q=1&b=2';
    assert.deepEqual(await ipcOutcome(desktop, 'ext:open', [secure, 'extra']), { value: true });
    await waitFor(() => place.openedLinks().length > 0, { timeout: 30000, what: 'the system browser' });
    // The refused ones were asked first, so the browser would have had them by now.
    assert.deepEqual(place.openedLinks(), [secure]);
  });
});

test('folder:open makes the data folder again and opens it, whatever it is given', async () => {
  await shared.use(async (desktop, place) => {
    const data = path.join(place.root, 'data');
    fs.rmSync(data, { recursive: true, force: true });
    assert.deepEqual(await ipcOutcome(desktop, 'folder:open', ['games']), { value: '' });
    assert.equal(fs.statSync(data).isDirectory(), true);
    await waitFor(() => place.openedFolders().length > 0, { timeout: 30000, what: 'the file manager' });
    assert.deepEqual(place.openedFolders(), [data]);
  });
});

function readReport(file) {
  const bytes = fs.readFileSync(file);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xEF, 0xBB, 0xBF], 'a byte-order mark first');
  return bytes.subarray(3).toString('utf8');
}

test('help:export saves the report where the user chose, with its sections in order and no key in it', async () => {
  const eulerKey = 'EulerKey-0123456789abcdef';
  const viewKey = 'a1b2c3d4e5f6a7b8c9d0e1f2';
  const envKey = 'EnvKey_zzzz9999yyyy8888';
  const lines = [
    { id: 1, port: 3001, channel: 'kenh_mot', connected: false, token: 'tok-1', apiKey: 42, extra: { Password: null, note: eulerKey } },
    { id: 2, port: 3002, channel: 'kênh hai', connected: true, outKey: 'cable input', sessionId: { a: 1 } },
  ];
  const masked = [
    { id: 1, port: 3001, channel: 'kenh_mot', connected: false, token: '***', apiKey: '***', extra: { Password: '***', note: '***' } },
    { id: 2, port: 3002, channel: 'kênh hai', connected: true, outKey: '***', sessionId: '***' },
  ];
  const log = `[10:00:00] [App] Bật lõi…\n[10:00:01] [TikTok] khoá ${eulerKey} và ${viewKey} lẫn ${envKey}\n`;
  const core = await fakeCore(lines);
  let desk;
  try {
    await withDesktop({
      port: core.port,
      env: { EULER_API_KEY: ` ${envKey} ` },
      files: { 'euler_key.txt': ` ${eulerKey}\n`, 'data/view_key.txt': viewKey, 'data/fernwick.log': log },
      prepare: (place) => {
        desk = path.join(place.base, 'Bàn làm việc');
        fs.mkdirSync(desk);
        fs.writeFileSync(path.join(place.base, 'config', 'user-dirs.dirs'), `XDG_DESKTOP_DIR="${desk}"\n`);
        fs.mkdirSync(path.join(place.base, 'out'));
        fs.writeFileSync(path.join(place.base, 'out', 'bao-loi.txt'), 'x'.repeat(100000));
      },
    }, async (desktop, place) => {
      await waitFor(async () => (await ipcOutcome(desktop, 'core:status')).value.up, { timeout: 30000, what: 'the core up' });
      await desktop.setSetting('frame', '1280x720');
      const target = path.join(place.base, 'out', 'bao-loi.txt');

      const call = await desktop.startCall('help:export', ['ignored']);
      // The chooser reads its starting folder in the background.
      const dialog = await waitFor(async () => { const open = await desktop.waitDialog('save'); return open.folder ? open : null; },
        { what: 'the save dialog in its folder' });
      assert.equal(dialog.title, 'Lưu file báo lỗi');
      assert.match(dialog.name, /^Fernwick-bao-loi-\d{4}-\d{2}-\d{2}_\d{4}\.txt$/);
      assert.equal(dialog.folder, desk);
      assert.equal(dialog.filters.length, 1);
      assert.equal(dialog.filters[0].name, 'Văn bản');
      assert.match(dialog.filters[0].rules, /'\*\.txt'/);
      assert.equal(await desktop.saveAs(target), true);
      const outcome = await call.outcome();
      assert.deepEqual(outcome, { value: { ok: true, path: target } });
      assert.deepEqual(Object.keys(outcome.value), ['ok', 'path']);

      const report = readReport(target);
      const head = report.split('\n').slice(0, 6);
      assert.equal(head[0], '=== FILE BÁO LỖI FERNWICK ===');
      assert.match(head[1], /^Thời gian: \d{2}:\d{2}:\d{2} \d{2}\/\d{2}\/\d{4}$/);
      assert.equal(head[2], 'Phiên bản: 2.4.28 (bản Linux)');
      assert.match(head[3], /^[^:]+: \S+ \(\S*\) x86_64 · WebKitGTK$/);
      assert.match(head[4], /^CPU: .+ \(\d+ luồng\)$/);
      assert.match(head[5], /^RAM: trống \d+\.\d GB \/ \d+\.\d GB$/);
      const sections = report.slice(head.join('\n').length);
      assert.equal(sections, [
        '\n',
        `\n--- Lõi ---\nđang chạy · Lõi đang chạy · cổng ${core.port}\n`,
        `\n--- Các line ---\n${JSON.stringify(masked, null, 2)}\n`,
        '\n--- Cửa sổ game ---\n{}\n',
        '\n--- Khung hình ---\n1920x1080',
        '\n\n--- NHẬT KÝ ---\n',
        log.replace(eulerKey, '***').replace(viewKey, '***').replace(envKey, '***'),
        '\n',
      ].join(''));
      for (const key of [eulerKey, viewKey, envKey]) assert.ok(!report.includes(key), `${key} is not in the report`);
      await waitFor(() => place.openedFolders().length > 0, { timeout: 30000, what: 'the file manager' });
      assert.deepEqual(place.openedFolders(), [path.dirname(target)]);

      // Down: the core is not asked, and a cancelled dialog writes nothing.
      await core.close();
      const stopped = await ipcOutcome(desktop, 'core:stop');
      assert.equal(stopped.value.up, false);
      const cancelled = await desktop.startCall('help:export');
      await desktop.waitDialog('save');
      assert.equal(await desktop.saveAs(null), true);
      assert.deepEqual(await cancelled.outcome(), { value: { ok: true, path: null } });
      assert.deepEqual(fs.readdirSync(path.dirname(target)), ['bao-loi.txt']);

      const down = await desktop.startCall('help:export');
      await desktop.waitDialog('save');
      const second = path.join(place.base, 'out', 'khi-tắt.txt');
      await desktop.saveAs(second);
      assert.deepEqual(await down.outcome(), { value: { ok: true, path: second } });
      const downReport = readReport(second);
      assert.ok(downReport.includes(`\n--- Lõi ---\nkhông chạy · ${stopped.value.msg} · cổng ${core.port}\n\n--- Các line ---\n[]\n`), downReport);

      // A target that cannot be written: the system's reason, and no file manager.
      const dangling = path.join(place.base, 'out', 'hỏng.txt');
      fs.symlinkSync(path.join(place.base, 'no-such-folder', 'x.txt'), dangling);
      const failing = await desktop.startCall('help:export');
      await desktop.waitDialog('save');
      await desktop.saveAs(dangling);
      const failed = (await failing.outcome()).value;
      assert.deepEqual(Object.keys(failed), ['ok', 'error']);
      assert.equal(failed.ok, false);
      assert.match(failed.error, /No such file or directory/);
    });
  } finally {
    await core.close();
  }
});

test('cable:install makes a null sink through pactl and folds its failure into the reply', async () => {
  await shared.use(async (desktop, place) => {
    const record = path.join(place.base, 'pactl-args.txt');
    const mode = path.join(place.base, 'pactl-mode');
    fs.writeFileSync(path.join(place.bin, 'pactl'), `#!/bin/sh
printf '%s\\n' "$@" > '${record}'
case "$(cat '${mode}')" in
  ok) echo 27 ;;
  failure) echo '  Failure: Module initialization failed  ' >&2; exit 1 ;;
  unreachable) printf 'Connection failure: Connection refused\npa_context_connect() failed: Connection refused\n' >&2; exit 1 ;;
  silent) exit 1 ;;
esac
`, { mode: 0o755 });
    // pactl's English goes to the log; the user reads what to do.
    const cases = [
      { mode: 'ok', reply: { ok: true } },
      {
        mode: 'failure',
        reply: { ok: false, error: 'Lỗi cài VB-Cable: trình âm thanh không tạo được cáp ảo (pactl thoát mã 1), xem chi tiết ở trang Nhật ký' },
        logged: '[Âm thanh] pactl không tạo được cáp ảo (mã 1): Failure: Module initialization failed\n',
      },
      {
        mode: 'unreachable',
        reply: { ok: false, error: 'Lỗi cài VB-Cable: không kết nối được trình âm thanh, hãy bật PulseAudio/PipeWire rồi thử lại' },
        logged: '[Âm thanh] pactl không tạo được cáp ảo (mã 1): Connection failure: Connection refused\npa_context_connect() failed: Connection refused\n',
      },
      { mode: 'silent', reply: { ok: false, error: 'Lỗi cài VB-Cable: trình âm thanh không tạo được cáp ảo (pactl thoát mã 1), xem chi tiết ở trang Nhật ký' } },
    ];
    for (const { mode: chosen, reply, logged } of cases) {
      fs.writeFileSync(mode, chosen);
      fs.rmSync(record, { force: true });
      const answer = await ipcOutcome(desktop, 'cable:install', ['ignored']);
      assert.deepEqual(answer, { value: reply }, chosen);
      assert.deepEqual(Object.keys(answer.value), Object.keys(reply));
      if (logged) assert.ok(desktop.log().includes(logged), desktop.log());
      assert.deepEqual(fs.readFileSync(record, 'utf8').split('\n').slice(0, -1), [
        'load-module', 'module-null-sink', 'sink_name=CABLE_Input',
        `sink_properties="device.description='CABLE Input (VB-Audio Virtual Cable)'"`,
      ]);
    }
  });
});

// The main window's X id, found by its title (no window manager on the test display).
function mainWindowId() {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile } })
    .toString();
  const match = /^\s*(0x[0-9a-f]+) "Fernwick": .* 1320x880\+/m.exec(tree);
  return match ? match[1] : null;
}

test('a damaged settings file is kept, logged and told on the Live page once at its start', async () => {
  const damaged = '{"theme": "dark", "frame": ';
  const notice = 'Tệp cài đặt app_settings.json bị hỏng nên Fernwick dùng lại cài đặt mặc định. Bản cũ được giữ ở data/app_settings.json.bad.';
  await withDesktop({ files: { 'data/app_settings.json': damaged } }, async (desktop, place) => {
    const file = path.join(place.root, 'data/app_settings.json');
    assert.equal(fs.readFileSync(`${file}.bad`, 'utf8'), damaged);
    assert.ok(desktop.log().includes(`[App] ${file} bị hỏng, không đọc được; đã giữ bản sao ${file}.bad trước khi dùng cài đặt mặc định.\n`),
      desktop.log());
    const shown = await waitFor(() => desktop.eval(`const note = document.getElementById('settingsNote');
      const box = note.getBoundingClientRect();
      return note.offsetHeight > 0 && { text: note.textContent, page: note.closest('.page').id,
        box: [box.left, box.top, box.width, box.height].map((v) => Math.round(v * devicePixelRatio)) }`),
    { timeout: 30000, what: 'the notice' });
    assert.deepEqual([shown.text, shown.page], [notice, 'p-live']);
    // What a person sees: the amber text of the notice where the page put it.
    const id = await waitFor(mainWindowId, { timeout: 30000, what: 'the main window' });
    const [left, top, width, height] = shown.box;
    const amber = ([r, g, b]) => r > 170 && g > 90 && g < 190 && b < 90;
    await waitFor(() => {
      const shot = windowShot('settings-damaged-notice', id, { display: display.display, xauthority: display.authFile });
      let seen = 0;
      for (let y = top; y < top + height; y++) for (let x = left; x < left + width; x++) if (amber(shot.pixel(x, y))) seen++;
      return seen > 50;
    }, { timeout: 30000, interval: 250, what: 'the notice drawn in amber' });
    // The defaults are in use; the next change writes them and the file is whole again.
    assert.equal((await ipcOutcome(desktop, 'app:info')).value.theme, 'system');
  });
  // A start with a readable file tells nothing.
  await shared.use(async (desktop) => {
    assert.equal(await desktop.eval(`return document.getElementById('settingsNote').textContent`), '');
    assert.equal('settingsNotice' in (await ipcOutcome(desktop, 'app:info')).value, false);
  });
});
