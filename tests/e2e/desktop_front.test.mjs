// The main window's front-end in the real program (WebKitGTK under Xvfb): the
// offline view and the layout without a core, then the line tabs, the poll and
// the bridge envelope against the real core.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { makeDesktopRoot, startXvfb, waitFor, windowShot, withStartedDesktop } from './desktop_harness.mjs';
import { freeConsecutivePorts, freePort } from './harness.mjs';
import { cutControls } from './front_stub.mjs';

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

async function withDesktop({ core = false, env = {} }, body) {
  const place = makeDesktopRoot({ core });
  const [port] = core ? await freeConsecutivePorts(6) : [await freePort()];
  await withStartedDesktop(place, display, { env: { FW_CORE_POLL_MS: '100', FW_PORT: String(port), ...env } }, async (desktop) => {
    await desktop.ready();
    await body({ desktop, place, port });
  });
}

const pageValue = (desktop, script, what, timeout = 30000) =>
  waitFor(() => desktop.eval(script).catch(() => null), { timeout, what });

// Wraps every bridge method so that the test sees the page's calls as [method, args].
const recordCalls = `window.__seen = [];
  for (const name of Object.keys(fw)) {
    if (name.startsWith('on')) continue;
    const real = fw[name];
    fw[name] = (...args) => { window.__seen.push([name, args]); return real(...args); };
  }
  return true`;

test('without a core the page shows the supervisor\'s message, asks the core nothing and fits its widths', async () => {
  await withDesktop({}, async ({ desktop, place }) => {
    const message = `Không thấy FernwickCore trong ${place.root}`;
    const view = await pageValue(desktop, `const chip = document.getElementById('coreChip');
      if (chip.textContent !== ${JSON.stringify(message)}) return null;
      return { cls: chip.className, start: document.getElementById('btnStart').disabled, stop: document.getElementById('btnStop').hidden,
        games: document.querySelector('#games .empty')?.textContent, stats: document.getElementById('sViewers').textContent,
        icons: document.querySelectorAll('svg.lucide').length }`, 'the missing-core chip');
    assert.deepEqual({ ...view, icons: view.icons > 30 }, { cls: 'chip bad', start: true, stop: true, games: message, stats: '—', icons: true });

    await desktop.eval(recordCalls);
    await waitFor(() => desktop.eval('return window.__seen.filter(([m]) => m === "coreStatus").length >= 2'), { timeout: 30000, what: 'two polls' });
    const seen = await desktop.eval('return window.__seen.map(([m]) => m)');
    assert.ok(!seen.includes('rpc'), `no core call: ${seen}`);
    // A poll under way when the recording began shows only its tail; every whole poll asks
    // the core's status first and the game windows' after it.
    const first = seen.indexOf('coreStatus');
    assert.ok(seen.indexOf('gameStatus', first) > first, `a whole poll: ${seen}`);

    const rejected = await desktop.eval(`return await fw.rpc(1, 'lines.list', null, 3000).then(() => 'resolved', (e) => e instanceof Error && e.message)`);
    assert.equal(rejected, 'Lõi chưa chạy');

    await desktop.eval(`document.getElementById('btnTheme').click(); return true`);
    assert.deepEqual(await desktop.eval(`return [document.documentElement.dataset.theme, localStorage.getItem('fw-theme')]`), ['dark', 'dark']);

    // The main window does not go below 1000 px; the narrowest breakpoint is checked in the browser suite.
    for (const width of [1260, 1080]) {
      await desktop.resize(width, 800);
      await waitFor(() => desktop.eval(`return innerWidth === ${width}`), { timeout: 30000, what: `a ${width} px window` });
      for (const [theme, palette] of [['light', 'cobalt'], ['dark', 'amber'], ['light', 'emerald'], ['dark', 'crimson']]) {
        const problems = await desktop.eval(`document.documentElement.dataset.theme = '${theme}';
          document.querySelector('input[name="fw-pal"][value="${palette}"]').checked = true;
          document.getElementById('eulerFold').open = true;
          return (${cutControls.toString()})()`);
        assert.deepEqual(problems, [], `${width} px, ${theme}, ${palette}`);
      }
    }
  });
});

// WebKit draws a natively drawn select's text cut at its edge whatever the style sheet
// asks; the reading page's pickers are drawn by the sheet, so their ellipsis shows here too.
test('in the program\'s own web view a reading choice too long for its picker ends in an ellipsis, its tooltip whole', async () => {
  await withDesktop({}, async ({ desktop }) => {
    await waitFor(() => desktop.eval('return typeof go === "function"'), { timeout: 30000, what: 'the page script' });
    for (const width of [1081, 1150]) {
      await desktop.resize(width, 720);
      await waitFor(() => desktop.eval(`return innerWidth === ${width}`), { timeout: 30000, what: `a ${width} px window` });
      const choices = await pageValue(desktop, `go('assist');
        document.querySelector('#asTabs button[data-sub="tts"]').click();
        const voice = document.getElementById('rdVoice');
        if (!voice.options.length) return null;
        return ['rdEngine', 'rdVoice'].map((id) => {
          const control = document.getElementById(id);
          const style = getComputedStyle(control);
          return { id, drawn: style.webkitAppearance || style.appearance, ending: style.textOverflow, tip: control.title, whole: control.selectedOptions[0].textContent };
        })`, 'the reading page');
      for (const choice of choices) {
        assert.deepEqual({ drawn: choice.drawn, ending: choice.ending, tip: choice.tip }, { drawn: 'none', ending: 'ellipsis', tip: choice.whole }, `${width} px: ${choice.id}`);
      }
      const xEnv = { ...process.env, DISPLAY: display.display, XAUTHORITY: display.authFile };
      const row = execFileSync('xwininfo', ['-root', '-tree'], { env: xEnv }).toString().split('\n')
        .find((line) => line.includes('"Fernwick"') && line.includes(` ${width}x720+`));
      if (row) windowShot(`desktop-reading-choices-${width}`, /(0x[0-9a-f]+)/.exec(row)[1], { display: display.display, xauthority: display.authFile });
    }
  });
});

test('with the real core the page shows its lines, adds one, polls in order and keeps the key out of the log', async () => {
  await withDesktop({ core: true }, async ({ desktop, place, port }) => {
    const tabs = `return [...document.querySelectorAll('#lines b')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : ''))`;
    await pageValue(desktop, `const t = (() => { ${tabs} })(); return t.length === 2 && t`, 'the line tabs', 60000);
    assert.deepEqual(await desktop.eval(tabs), ['Line 1*', '+']);
    assert.equal(await desktop.eval(`return document.getElementById('coreChip').className`), 'chip ok');

    await desktop.eval(`document.querySelector('#lines b[data-add]').click(); return true`);
    await pageValue(desktop, `const t = (() => { ${tabs} })(); return t.includes('Line 2*') && t`, 'the new line shown', 60000);
    const listed = await desktop.eval(`return await fw.rpc(${port}, 'lines.list', null, 3000)`);
    assert.deepEqual(listed.map((l) => l.id), [1, 2]);
    const secondPort = listed[1].port;

    await desktop.eval(recordCalls);
    await waitFor(() => desktop.eval('return window.__seen.filter(([m]) => m === "coreStatus").length >= 3'), { timeout: 30000, what: 'three polls' });
    const seen = await desktop.eval('return window.__seen');
    const start = seen.findIndex(([m]) => m === 'coreStatus');
    const poll = seen.slice(start, start + 4).map(([m, args]) => (m === 'rpc' ? `rpc ${args[1]}@${args[0]}` : m));
    assert.deepEqual(poll, ['coreStatus', `rpc lines.list@${port}`, `rpc core.getState@${secondPort}`, 'gameStatus']);

    const key = 'khoaBiMat_1234567890abcdef';
    await desktop.eval(`return await fw.rpc(${port}, 'core.setEulerKey', { key: '${key}' }, 5000).then(() => true, () => false)`);
    const inLogs = fs.readdirSync(place.root, { recursive: true })
      .map((name) => path.join(place.root, name))
      .filter((file) => fs.statSync(file).isFile() && !file.endsWith('euler_key.txt') && !file.endsWith('FernwickCore'))
      .filter((file) => fs.readFileSync(file, 'latin1').includes(key));
    assert.deepEqual(inLogs, []);
  });
});
