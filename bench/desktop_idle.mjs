// The desktop program at rest: the real Fernwick under a private Xvfb with its core,
// the main window on each page in turn, and the CPU its WebKit web processes and the
// program itself use over a quiet span; beside it, WebKit's own minimal browser
// showing the same page from a copy of the files the program serves it from, its
// scripts run through their start against a stand-in of the shell. Used by bench/run.mjs (group "desktop");
// run alone it prints the figures as JSON: node bench/desktop_idle.mjs [MS].
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeDesktopRoot, startDesktop, startXvfb, sleep, waitFor } from '../tests/e2e/desktop_harness.mjs';
import { cpuTicks, ticks } from './proc.mjs';

export const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const top = path.resolve(import.meta.dirname, '..');
export const browserFileAccess = ['--allow-file-access-from-file-urls=true'];

// Stands in for the program's shell, so that the page's scripts run through their start
// as in the program: every call fails as it does while the core is not running, and no
// event comes.
const shellStandIn = `window.__FW_SHELL__ = Object.freeze({
  invoke: () => Promise.reject('Lõi chưa chạy'),
  listen: () => Promise.resolve(() => {}),
});`;

// The main page's files laid out as the program serves them under fw://app/, with the
// shell's stand-in and `script` run before the page's own. The browser needs
// `browserFileAccess` to load the page's module scripts from them.
export function mainPageCopy(script = '') {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-bench-page-'));
  fs.cpSync(path.join(top, 'app/web'), folder, { recursive: true });
  fs.mkdirSync(path.join(folder, 'vendor'));
  fs.copyFileSync(path.join(top, 'node_modules/lucide/dist/umd/lucide.min.js'), path.join(folder, 'vendor/lucide.min.js'));
  fs.mkdirSync(path.join(folder, 'fonts'));
  for (const subset of ['latin', 'vietnamese']) {
    for (const weight of [400, 500, 600, 700]) {
      const font = `be-vietnam-pro-${subset}-${weight}-normal.woff2`;
      fs.copyFileSync(path.join(top, 'node_modules/@fontsource/be-vietnam-pro/files', font), path.join(folder, 'fonts', font));
    }
  }
  fs.mkdirSync(path.join(folder, 'game-window'));
  for (const name of ['overlay-inject.js', 'fanboard.js', 'fanboard.css', 'window-title.js'])
    fs.copyFileSync(path.join(top, 'app/game-window', name), path.join(folder, 'game-window', name));
  fs.writeFileSync(path.join(folder, 'bench-shell.js'), `${shellStandIn}\n${script}\n`);
  const index = path.join(folder, 'index.html');
  fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('<script src="fw-bridge.js">', '<script src="bench-shell.js"></script>\n<script src="fw-bridge.js">'));
  return folder;
}

function ticksSoFar(pid) {
  try {
    return cpuTicks(pid);
  } catch {
    return 0; // ended meanwhile
  }
}

// The processes that carry `tag` in their environment, by their command name.
export function tagged(tag) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!fs.readFileSync(`/proc/${name}/environ`, 'latin1').includes(`${tag}\0`)) continue;
      found.push({ pid: Number(name), comm: fs.readFileSync(`/proc/${name}/comm`, 'utf8').trim() });
    } catch { /* ended meanwhile */ }
  }
  return found;
}

// Percent of one core over `ms` for the web processes and for the rest of the tagged tree.
async function idleShare(tag, ms) {
  const before = new Map(tagged(tag).map(({ pid, comm }) => [pid, { comm, ticks: ticksSoFar(pid) }]));
  const started = performance.now();
  await sleep(ms);
  const seconds = (performance.now() - started) / 1000;
  let web = 0;
  let rest = 0;
  for (const [pid, { comm, ticks: then }] of before) {
    const used = (ticksSoFar(pid) - then) / ticks;
    if (comm.startsWith('WebKitWebProces')) web += used;
    else rest += used;
  }
  return { web: (web / seconds) * 100, rest: (rest / seconds) * 100 };
}

// WebKit's minimal browser on `display` showing `url` (its options `args` first), its
// processes tagged (`tag`) through their environment; `stop()` ends them all.
export function startMiniBrowser(display, url, args = []) {
  const tag = `FW_BENCH_RUN=${crypto.randomBytes(8).toString('hex')}`;
  const child = spawn(miniBrowser, [...args, url], {
    stdio: 'ignore', env: { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile, [tag.split('=')[0]]: tag.split('=')[1] },
  });
  return {
    tag,
    async stop() {
      child.kill('SIGTERM');
      await waitFor(() => tagged(tag).length === 0, { timeout: 10000, what: 'the minimal browser to end' }).catch(() => {
        for (const { pid } of tagged(tag)) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
      });
    },
  };
}

export const desktopPages = ['live', 'assist', 'ctl', 'music', 'fans', 'fix', 'help'];

// { pages: {name: {web, rest}}, reference: {web, rest} }, each in percent of a core.
// The program's own start (the first page, its first polls and drawing) takes seconds on
// a loaded machine; `startSettle` keeps it out of the first page's figure.
export async function desktopIdle(ms = 10000, settle = 3000, startSettle = 15000) {
  const display = await startXvfb();
  const result = { pages: {} };
  try {
    const place = makeDesktopRoot({ core: true });
    const desktop = startDesktop(place, display);
    try {
      await desktop.ready();
      await sleep(startSettle);
      const tag = `FW_TEST_RUN=${desktop.env.FW_TEST_RUN}`;
      for (const page of desktopPages) {
        await desktop.eval(`document.querySelector('#nav a[data-p="${page}"]').click(); return true`);
        await sleep(settle);
        result.pages[page] = await idleShare(tag, ms);
      }
    } finally {
      await desktop.stop();
      place.cleanup();
    }
    if (fs.existsSync(miniBrowser)) {
      const folder = mainPageCopy();
      const browser = startMiniBrowser(display, `file://${folder}/index.html`, browserFileAccess);
      try {
        await waitFor(() => tagged(browser.tag).some(({ comm }) => comm.startsWith('WebKitWebProces')), { timeout: 30000, what: 'the minimal browser' });
        await sleep(startSettle);
        result.reference = await idleShare(browser.tag, ms);
      } finally {
        await browser.stop();
        fs.rmSync(folder, { recursive: true, force: true });
      }
    }
  } finally {
    display.stop();
  }
  return result;
}

if (process.argv[1] === import.meta.filename) {
  const ms = Number(process.argv[2] ?? 10000);
  console.log(JSON.stringify(await desktopIdle(ms), null, 1));
  process.exit(0);
}
