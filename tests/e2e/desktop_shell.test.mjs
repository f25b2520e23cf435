// The desktop program's frame: start-up, main window, bridge, reply forms,
// settings, log, single instance and the front-end's confinement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import { execFileSync, spawn } from 'node:child_process';
import { appBinary, makeDesktopRoot, sharedDesktop, startXvfb, waitFor, sleep, withStartedDesktop } from './desktop_harness.mjs';
import { freePort } from './harness.mjs';

const sourceRoot = path.resolve(import.meta.dirname, '../..');
let display;
// For the tests that need nothing of their own.
let shared;

before(async () => {
  display = await startXvfb();
  shared = sharedDesktop(display);
});
after(async () => {
  await shared?.stop();
  display?.stop();
});

// The core port is one nobody uses, so no core of another run is found there.
async function withDesktop(options, body) {
  const place = makeDesktopRoot(options);
  const env = { FW_PORT: String(await freePort()), ...options.env };
  await withStartedDesktop(place, display, { ...options, env }, (desktop) => body(desktop, place));
}

// A page server on 127.0.0.1 for frames and navigations; it records what it was asked.
async function pageServer(pages) {
  const asked = [];
  const server = http.createServer((request, response) => {
    asked.push(request.url);
    const page = pages[request.url];
    response.writeHead(page ? 200 : 404, { 'content-type': 'text/html' });
    response.end(page ?? '');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { port: server.address().port, asked, close: () => server.close() };
}

const logText = Array.from({ length: 4000 }, (_, i) => `[10:00:00] [App] dòng ${i} ${'x'.repeat(30)}\n`).join('');

test('cold start shows the main window with the front-end and answers app:info and log:read', async () => {
  await withDesktop({ files: { 'data/fernwick.log': logText }, env: { FW_PORT: '3100' } }, async (desktop, place) => {
    await desktop.ready();
    const answered = await desktop.eval('await fw.info(); return performance.timeOrigin + performance.now()');
    console.log(`cold start to the first ipc round trip: ${Math.round(answered - desktop.startedAt)} ms`);

    const window = await desktop.window();
    assert.equal(window.exists, true);
    assert.equal(window.visible, true);
    assert.equal(window.title, 'Fernwick');
    assert.equal(window.uri, 'fw://app/index.html');
    assert.deepEqual([window.width, window.height], [1320, 880]);
    const page = await desktop.eval(`await document.fonts.ready;
      return { title: document.title, heading: document.querySelector('.brand-text b')?.textContent,
               font: getComputedStyle(document.body).fontFamily, icons: typeof lucide,
               fonts: [...document.fonts].filter((f) => f.status === 'loaded').length }`);
    assert.equal(page.title, 'Fernwick');
    assert.equal(page.heading, 'Fernwick');
    assert.match(page.font, /BVP/);
    assert.equal(page.icons, 'object');
    assert.ok(page.fonts >= 1, 'a face of the embedded typeface loaded');

    const info = await desktop.eval('return JSON.stringify(await fw.info())');
    assert.equal(info, JSON.stringify({ base: place.root, version: '2.4.28', theme: 'system', basePort: 3100 }));

    const log = await desktop.eval('return await fw.readLog()');
    const bytes = Buffer.from(logText);
    assert.equal(log.size, bytes.length);
    assert.equal(log.text, bytes.subarray(bytes.length - 98304).toString('utf8'));
    assert.deepEqual(Object.keys(log), ['size', 'text']);
  });
});

// The X windows of that name and the size of the first icon a window manager reads from each.
function windowIcons(title) {
  const env = { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile };
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' });
  const ids = [...tree.matchAll(/^\s*(0x[0-9a-f]+) "([^"]*)"/gm)].filter((m) => m[2] === title).map((m) => m[1]);
  return ids.map((id) => execFileSync('xprop', ['-id', id, '-f', '_NET_WM_ICON', '32c', ' = $0 x $1\n', '_NET_WM_ICON'],
    { env, encoding: 'utf8' }).trim());
}

test('the main window carries the program\'s icon', async () => {
  await shared.use(async () => {
    // The icon comes once the window is on screen. The toolkit's own leader window
    // carries the name too, without an icon.
    await waitFor(() => windowIcons('Fernwick').includes('_NET_WM_ICON(CARDINAL) = 256 x 256'),
      { timeout: 30000, what: 'the icon' }).catch(() => assert.fail(windowIcons('Fernwick').join('\n')));
  });
});

test('ipc answers every reply form', async () => {
  await shared.use(async (desktop, place) => {
    const outcomes = await desktop.eval(`
      const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
      const shell = window.__FW_SHELL__;
      return {
        unknown: await settle(shell.invoke('ipc', { ch: 'nope', args: [] })),
        caseDiffers: await settle(shell.invoke('ipc', { ch: 'Core:status', args: [] })),
        empty: await settle(shell.invoke('ipc', { ch: '', args: [] })),
        missingArgs: await settle(shell.invoke('ipc', { ch: 'core:status' })),
        nullArgs: await settle(shell.invoke('ipc', { ch: 'core:status', args: null })),
        numberName: await settle(shell.invoke('ipc', { ch: 5, args: null })),
        otherCommand: await settle(shell.invoke('other', { ch: 'core:status', args: [] })),
        status: await settle(shell.invoke('ipc', { ch: 'core:status', args: [1, 'extra'] })),
        bridged: await settle(fw.assistTest().then(null, (e) => { throw e instanceof Error ? e.message : 'not an Error'; })),
      };`);
    assert.deepEqual(outcomes.unknown, { error: 'Không có lệnh nope' });
    assert.deepEqual(outcomes.caseDiffers, { error: 'Không có lệnh Core:status' });
    assert.deepEqual(outcomes.empty, { error: 'Không có lệnh ' });
    assert.deepEqual(outcomes.missingArgs,
      { error: 'invalid args `args` for command `ipc`: command ipc missing required key args' });
    assert.deepEqual(outcomes.nullArgs,
      { error: 'invalid args `args` for command `ipc`: invalid type: null, expected a sequence' });
    assert.deepEqual(outcomes.numberName,
      { error: 'invalid args `ch` for command `ipc`: invalid type: integer `5`, expected a string' });
    assert.deepEqual(outcomes.otherCommand, { error: 'Command other not found' });
    assert.deepEqual(Object.keys(outcomes.status.value), ['up', 'starting', 'msg', 'err']);
    // This root has no core program, and the desktop program is never taken for it.
    const missing = { up: false, starting: false, msg: `Không thấy FernwickCore trong ${place.root}`, err: true };
    const status = await waitFor(async () => {
      const now = await desktop.eval('return await fw.coreStatus()');
      return now.msg === missing.msg ? now : null;
    }, { timeout: 30000, what: 'the missing-core status' });
    assert.deepEqual(status, missing);
    // Every channel of the bridge exists now, so a bridged call shows the channel's own answer.
    assert.deepEqual(outcomes.bridged, { value: { ok: false, error: 'Chưa mở cửa sổ game của line này' } });
  });
});

test('the bridge carries native events to the page', async () => {
  await shared.use(async (desktop) => {
    await desktop.eval('window.got = []; fw.onUpdProgress((p) => got.push(p)); return true');
    await desktop.emit('upd:progress', { step: 'download', pct: 5, got: 10, total: 200 });
    await desktop.emit('upd:found', { newer: true });
    const got = await waitFor(() => desktop.eval('return got.length ? got : null'), { timeout: 30000, what: 'the event' });
    assert.deepEqual(got, [{ step: 'download', pct: 5, got: 10, total: 200 }]);
  });
});

test('settings fall back to app_electron.json and save 400–800 ms after the last change in the file form', async () => {
  const electron = '{"theme": "dark", "zoom": 1.0, "x": 1}';
  await withDesktop({ files: { 'data/app_electron.json': electron } }, async (desktop) => {
    await desktop.ready();
    const settingsFile = desktop.file('data/app_settings.json');
    assert.equal(fs.existsSync(settingsFile), false, 'nothing is written before a change');
    assert.equal((await desktop.eval('return await fw.info()')).theme, 'dark');
    // A resize is the main window's own change: its place and logical size.
    await desktop.resize(1400, 900);
    await waitFor(() => fs.existsSync(settingsFile), { timeout: 30000, what: 'the first save' });
    const first = fs.readFileSync(settingsFile, 'utf8');
    const saved = JSON.parse(first);
    assert.deepEqual(Object.keys(saved), ['theme', 'autoOpen', 'bounds', 'mainBounds', 'frame', 'zoom', 'x']);
    assert.equal(saved.theme, 'dark');
    assert.deepEqual(Object.keys(saved.mainBounds), ['x', 'y', 'width', 'height']);
    assert.match(first, /^\{\n  "theme": "dark",\n  "autoOpen": \{\},\n  "bounds": \{\},\n  "mainBounds": \{\n    "x": -?\d+,\n    "y": -?\d+,\n/);
    assert.match(first, /\n    "width": 1400\.0,\n    "height": 900\.0\n  \},\n  "frame": "1080x1920",\n  "zoom": 1\.0,\n  "x": 1\n\}$/);
    assert.equal(fs.readFileSync(desktop.file('data/app_electron.json'), 'utf8'), electron);

    const before = fs.statSync(settingsFile).mtimeMs;
    const marks = [];
    for (let i = 0; i < 5; i++) {
      marks.push(await desktop.setSetting('probe', i));
      await sleep(100);
    }
    const lastChange = marks.at(-1);
    // Changes less than 400 ms apart postpone the save (on a loaded machine the
    // round trips themselves may stretch a gap past that).
    if (marks.every((at, i) => i === 0 || at - marks[i - 1] < 400)) {
      assert.equal(fs.statSync(settingsFile).mtimeMs, before, 'no save inside the burst');
    }
    const readProbe = () => { try { return JSON.parse(fs.readFileSync(settingsFile, 'utf8')).probe; } catch { return undefined; } };
    await waitFor(() => readProbe() === 4, { timeout: 30000, what: 'the debounced save' });
    // File times come from the kernel's coarse clock, up to a tick (≤ 10 ms) behind the precise one.
    const landed = fs.statSync(settingsFile).mtimeMs - lastChange;
    assert.ok(landed >= 390 && landed <= 850, `saved ${landed} ms after the last change`);
  });
});

test('an unreadable settings file is kept aside and a change is not lost at exit', async () => {
  await withDesktop({ files: { 'data/app_settings.json': '{"theme": "dark",' } }, async (desktop) => {
    await desktop.ready();
    assert.equal(fs.readFileSync(desktop.file('data/app_settings.json.bad'), 'utf8'), '{"theme": "dark",');
    assert.equal((await desktop.eval('return await fw.info()')).theme, 'system');
    await desktop.setSetting('lastWord', 'kept');
    const exit = await desktop.stop();
    assert.equal(exit.code, 0);
    assert.equal(JSON.parse(fs.readFileSync(desktop.file('data/app_settings.json'), 'utf8')).lastWord, 'kept');
  });
});

test('a settings file that cannot be written is named in the log', async () => {
  // A folder where the file belongs: neither the rename nor a write in place can work.
  await withDesktop({ files: { 'data/app_settings.json/held': '' } }, async (desktop) => {
    await desktop.ready();
    await desktop.setSetting('lastWord', 'lost');
    await waitFor(() => desktop.log().includes(`[App LỖI] không lưu được ${desktop.file('data/app_settings.json')}: `),
      { what: 'the failed save in the log' });
    assert.deepEqual(fs.readdirSync(desktop.file('data')).filter((name) => name.includes('.tmp')), []);
  });
});

test('a second start hands over and exits 0, leaving one program', async () => {
  await shared.use(async (desktop) => {
    const second = spawn(appBinary, ['--second'], { env: desktop.env, stdio: 'ignore' });
    const [code] = await once(second, 'exit');
    assert.equal(code, 0);
    assert.equal(desktop.exit, null);
    assert.equal((await desktop.window()).visible, true);
    assert.equal(await desktop.eval('return (await fw.coreStatus()).up'), false);
    const folder = path.join(desktop.runtimeDir, 'vn.fernwick.desk');
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(folder, 'instance.sock')).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.join(folder, 'test-control.sock')).mode & 0o777, 0o600);
  });
});

test('frames of other origins get no bridge and the main view never leaves the front-end', async () => {
  const pages = await pageServer({
    '/frame.html': `<!doctype html><script>
      let parentShell; try { parentShell = typeof parent.__FW_SHELL__; } catch (e) { parentShell = 'blocked'; }
      parent.postMessage(JSON.stringify({ fw: typeof window.fw, shell: typeof window.__FW_SHELL__, parentShell }), '*');
    </script>`,
  });
  try {
    await shared.use(async (desktop, place) => {
      const framed = await desktop.eval(`
        const frame = document.createElement('iframe');
        const message = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data), { once: true }));
        frame.src = 'http://127.0.0.1:${pages.port}/frame.html';
        document.body.appendChild(frame);
        return JSON.parse(await message);`);
      assert.deepEqual(framed, { fw: 'undefined', shell: 'undefined', parentShell: 'blocked' });

      const ownFrame = await desktop.eval(`
        const frame = document.createElement('iframe');
        const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        frame.src = 'fw://app/index.html';
        document.body.appendChild(frame);
        await Promise.race([loaded, new Promise((r) => setTimeout(r, 3000))]);
        let heading = null; let shell = 'unreachable';
        try { heading = frame.contentDocument?.querySelector('.brand-text b')?.textContent ?? null; shell = typeof frame.contentWindow.__FW_SHELL__; } catch (e) {}
        return { heading, shell };`);
      assert.equal(ownFrame.heading, null, 'the front-end refuses to be framed');
      assert.notEqual(ownFrame.shell, 'object');

      const away = `http://127.0.0.1:${pages.port}/away.html`;
      await desktop.eval(`window.marker = 7; location.href = '${away}'; return true`);
      await waitFor(() => place.openedLinks().includes(away), { timeout: 30000, what: 'the system browser' });
      const stayed = await waitFor(() => desktop.eval('return { href: location.href, marker: window.marker }').catch(() => null),
        { timeout: 30000, what: 'the page after the refused navigation' });
      assert.deepEqual(stayed, { href: 'fw://app/index.html', marker: 7 });
      assert.equal((await desktop.window()).uri, 'fw://app/index.html');

      await desktop.eval(`window.open('http://127.0.0.1:${pages.port}/popup.html'); return true`);
      await sleep(300);
      assert.ok(!pages.asked.includes('/popup.html'), 'no new window was opened');
    });
  } finally {
    pages.close();
  }
});

test('the policy header carries the script hashes and refuses inline script', async () => {
  const scripts = [
    ...fs.readdirSync(path.join(sourceRoot, 'app/web')).filter((n) => n.endsWith('.js')).map((n) => path.join(sourceRoot, 'app/web', n)),
    path.join(sourceRoot, 'node_modules/lucide/dist/umd/lucide.min.js'),
  ];
  const hashes = scripts.map((file) => {
    const text = fs.readFileSync(file, 'utf8').replace(/\r\n/g, '\n');
    return `'sha256-${crypto.createHash('sha256').update(text).digest('base64')}'`;
  });
  await withDesktop({}, async (desktop) => {
    await desktop.ready();
    const outcome = await desktop.eval(`
      const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => resolve(e), { once: true }));
      const script = document.createElement('script');
      script.textContent = 'window.inlineRan = true';
      document.body.appendChild(script);
      const event = await violation;
      return { ran: window.inlineRan === true, directive: event.effectiveDirective, policy: event.originalPolicy };`);
    assert.equal(outcome.ran, false);
    assert.equal(outcome.directive, 'script-src-elem');
    for (const hash of hashes) assert.ok(outcome.policy.includes(hash), `policy lists ${hash}`);
    assert.match(outcome.policy, /frame-ancestors 'none'/);
    assert.match(outcome.policy, /object-src 'none'/);
  });
});
