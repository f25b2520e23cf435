// The game chooser and the custom page in the real program (WebKitGTK under
// Xvfb) against the real core: thumbnails from the core, preparing the chosen
// game, its framed custom page and its rules form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { exampleGameFiles, sleep, startXvfb, waitFor, withDesktopIn } from './desktop_harness.mjs';
import { freeConsecutivePorts } from './harness.mjs';

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

// A game whose own custom page reports its height and, when asked, tries to leave its frame.
const customGame = {
  'games/tuy-chinh/game.json': JSON.stringify({
    name: 'Tùy chỉnh thử', icon: '🎛️', order: 2, custom: 'custom.html',
    config: [{ key: 'goal', label: 'Mục tiêu', type: 'number', min: 1, max: 1000, default: 10 }],
  }),
  'games/tuy-chinh/rules.js': 'export default function () { return {}; }\n',
  'games/tuy-chinh/public/custom.html': '<!doctype html><meta charset="utf-8"><p>Trang riêng</p><script src="custom.js"></script>',
  'games/tuy-chinh/public/custom.js': `parent.postMessage({ fwCustomH: 777 }, '*');
addEventListener('message', (e) => {
  if (e.data !== 'escape') return;
  let opened = 'threw';
  try { opened = window.open('https://example.com/popup') === null ? 'null' : 'window'; } catch (err) {}
  try { top.location.href = location.origin + '/admin'; } catch (err) {}
  parent.postMessage({ escaped: opened }, '*');
});
`,
};

const pageValue = (desktop, script, what, timeout = 60000) =>
  waitFor(() => desktop.eval(script).catch(() => null), { timeout, what });

test('the chooser shows the core\'s games with their thumbnails, prepares the chosen one and frames its custom page', async () => {
  const [port] = await freeConsecutivePorts(6);
  await withDesktopIn(display, { core: true, port, files: { ...exampleGameFiles(), ...customGame }, env: { FW_CORE_POLL_MS: '100' } }, async (desktop, place) => {
    const cards = await pageValue(desktop, `const ids = [...document.querySelectorAll('#games .game')].map((c) => c.dataset.id);
      return ids.length === 2 && ids`, 'the game cards', 90000);
    assert.deepEqual(cards, ['dem-xu', 'tuy-chinh']);
    // The program's own list of thumbnails names the game, so its address wins over the core's.
    const picture = await pageValue(desktop, `const th = document.querySelector('#games .game[data-id="dem-xu"] .th');
      return th.style.backgroundImage.includes('/thumb/dem-xu') && th.style.backgroundImage`, 'the thumbnail');
    const { port: previewPort } = await desktop.preview();
    assert.match(picture, new RegExp(`^url\\("http://127\\.0\\.0\\.1:${previewPort}/thumb/dem-xu\\?v=\\d+"\\)$`));

    await desktop.eval(`document.querySelector('#games .game[data-id="tuy-chinh"]').click(); return true`);
    const frame = await pageValue(desktop, `const f = document.getElementById('customFrame');
      return f && f.style.height === '777px' && { src: f.getAttribute('src'), sandbox: f.getAttribute('sandbox') }`, 'the custom frame', 90000);
    assert.equal(frame.src, `http://127.0.0.1:${port}/custom.html?embed=1`);
    assert.doesNotMatch(frame.sandbox, /top-navigation|popups/);
    const state = await desktop.eval(`return await fw.rpc(${port}, 'core.getState', null, 5000)`);
    assert.equal(state.prep?.id, 'tuy-chinh');

    // The rules form sends a change to the real core, which keeps it.
    await pageValue(desktop, `return !!document.querySelector('#cfgBody input[data-k="goal"]')`, 'the rules form');
    await desktop.eval(`const input = document.querySelector('#cfgBody input[data-k="goal"]');
      input.value = '42'; input.dispatchEvent(new Event('change', { bubbles: true })); return true`);
    const values = await waitFor(async () => {
      const now = await desktop.eval(`return await fw.rpc(${port}, 'core.getState', null, 5000)`);
      return now.config?.values?.goal === 42 && now.config;
    }, { timeout: 30000, what: 'the stored value' });
    assert.deepEqual(values.changed, ['goal']);

    // The framed page can neither open a window nor move the main view.
    const escaped = await desktop.eval(`return await new Promise((resolve) => {
      addEventListener('message', (e) => { if (e.data && e.data.escaped) resolve(e.data.escaped); });
      document.getElementById('customFrame').contentWindow.postMessage('escape', '*');
    })`);
    assert.equal(escaped, 'null');
    await sleep(500);
    assert.deepEqual(place.openedLinks(), []);
    assert.equal((await desktop.window()).uri, 'fw://app/index.html');
  });
});
