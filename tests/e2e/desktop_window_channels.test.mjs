// The window channels beside the game windows themselves: the games' thumbnail
// list, the preview browser refresh, the administration window, and the
// OmniVoice server that a running game with its own voices brings up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { fakeCore, startXvfb, waitFor, withDesktopIn, ipc } from './desktop_harness.mjs';
import { freePort } from './harness.mjs';

const repo = path.resolve(import.meta.dirname, '../..');
const standIns = path.join(repo, 'tests/fixtures/tts_stand_ins');

let display;
before(async () => { display = await startXvfb(); });
after(() => display?.stop());

// An installed OmniVoice as the program sees it: a venv python running the
// system one with the stand-in package, and a model of the size it expects.
function fakeOmni(root) {
  const venv = path.join(root, 'giong_doc_omni/venv');
  fs.mkdirSync(path.join(venv, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(venv, 'lib/python3.11/site-packages/omnivoice'), { recursive: true });
  fs.writeFileSync(path.join(venv, 'bin/python'), '#!/bin/sh\nexec /usr/bin/python3 "$@"\n', { mode: 0o755 });
  const model = path.join(root, 'giong_doc_omni/model');
  fs.mkdirSync(model, { recursive: true });
  fs.writeFileSync(path.join(model, 'config.json'), '{}');
  execFileSync('truncate', ['-s', '100000001', path.join(model, 'model.safetensors')]);
}

test('thumbnails, administration windows and the OmniVoice server of a game with its own voices', async () => {
  const core = await fakeCore([
    { id: 1, port: 1, game: null, output: 'speaker' },
    { id: 2, port: 2, game: { id: 'voiced' }, output: 'source' },
  ]);
  const omniPort = await freePort();
  try {
    await withDesktopIn(display, {
      port: core.port,
      env: {
        FW_CORE_POLL_MS: '100', FW_LINE_WATCH_FIRST_MS: '100', FW_LINE_WATCH_MS: '200',
        FW_TTS_START_ROUND_MS: '100', FW_TTS_START_ROUNDS: '300',
        PYTHONPATH: standIns, FW_OMNI_PORT: String(omniPort), FW_VIENEU_PORT: String(await freePort()),
      },
      files: {
        'games/alpha/thumb.png': 'png', 'games/alpha/thumb.webp': 'webp', 'games/plain/game.json': '{}',
        'games/Quill-old/thumb.jpg': 'jpg', 'games/voiced/omni_voices.json': '[]',
        'data/catalog/alpha/thumb.jpg': 'jpg', 'data/catalog/beta/thumb.webp': 'webp',
      },
      prepare: (place) => {
        fakeOmni(place.root);
        fs.utimesSync(path.join(place.root, 'games/alpha/thumb.png'), 1700000000, 1700000000);
        fs.utimesSync(path.join(place.root, 'data/catalog/beta/thumb.webp'), 1600000000, 1600000000);
      },
    }, async (desktop, place) => {
      const thumbs = await ipc(desktop, 'games:thumbs');
      assert.deepEqual(Object.keys(thumbs).sort(), ['alpha', 'beta']);
      assert.match(thumbs.alpha, /^http:\/\/127\.0\.0\.1:\d+\/thumb\/alpha\?v=1700000000$/);
      assert.match(thumbs.beta, /^http:\/\/127\.0\.0\.1:\d+\/thumb\/beta\?v=1600000000$/);

      // A preview browser of line 4242 as the scan finds one: a "chromium" whose profile names the line.
      const fakeBrowser = path.join(place.base, 'fake-preview', 'chromium');
      fs.mkdirSync(path.dirname(fakeBrowser));
      fs.copyFileSync('/bin/sh', fakeBrowser);
      fs.chmodSync(fakeBrowser, 0o755);
      const preview = spawn(fakeBrowser, ['-c', 'read x', 'chromium', `--user-data-dir=${path.join(place.base, 'FernwickPreview-4242')}`],
        { stdio: ['pipe', 'ignore', 'ignore'] });
      try {
        const found = await ipc(desktop, 'chrome:refresh');
        assert.ok(found.includes(4242), JSON.stringify(found));
        assert.deepEqual((await ipc(desktop, 'game:status')).chrome, found);
      } finally {
        preview.kill('SIGKILL');
        await once(preview, 'exit');
      }
      assert.ok(!(await ipc(desktop, 'chrome:refresh')).includes(4242));

      assert.equal(await ipc(desktop, 'admin:open', [4321]), true);
      assert.equal(await ipc(desktop, 'admin:open', ['not a port']), true);
      const labels = (await desktop.windowLabels()).filter((label) => /^admin-\d{13}$/.test(label));
      assert.equal(labels.length, 2, JSON.stringify(labels));
      const windows = await Promise.all(labels.map((label) => desktop.window(label)));
      assert.deepEqual(windows.map((w) => w.uri).sort(),
        [`http://127.0.0.1:${core.port}/admin`, 'http://127.0.0.1:4321/admin'].sort());
      for (const window of windows) {
        assert.equal(window.title, 'Bảng điều khiển game');
        assert.deepEqual([window.width, window.height, window.visible], [1100, 860, true]);
      }

      // Line 2 runs a game with its own voices; nothing opens a window for a "source" line.
      const ready = await waitFor(async () => {
        const status = await ipc(desktop, 'tts:status');
        return status.omni.state === 'ready' && status;
      }, { timeout: 60000, what: 'OmniVoice started by the line watch' });
      assert.ok(ready.omni.voices.length > 0);
      assert.deepEqual((await ipc(desktop, 'game:status')).electron, {});
      await waitFor(() => desktop.log().includes('[OmniVoice] Sẵn sàng'), { what: 'the ready log line' });
    });
  } finally {
    await core.close();
  }
});

test('game:open with an item without a usable line opens nothing and stores nothing', async () => {
  await withDesktopIn(display, {}, async (desktop) => {
    for (const item of [{}, 5, { id: 'x' }, { id: 0 }, null]) {
      assert.equal(await ipc(desktop, 'game:open', [item]), true, JSON.stringify(item));
    }
    const status = await ipc(desktop, 'game:status');
    assert.deepEqual(status.autoOpen, {});
    assert.deepEqual(status.electron, {});
  });
});
