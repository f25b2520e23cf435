// How soon a still game's picture comes: the real Fernwick under a private Xvfb with a
// stand-in core whose game page stands still, and the time from asking for the picture
// to its first JPEG, on the preview server's stream (what the Live page's box reads) and
// on the remote viewing stream (what another machine's viewer page reads). The tests
// only check that the picture comes; this is how fast. Used by bench/run.mjs (group
// "desktop-picture"); run alone it prints the figures as JSON: node bench/desktop_picture.mjs [RUNS].
import { fakeCore, makeDesktopRoot, sleep, startDesktop, startXvfb, waitFor } from '../tests/e2e/desktop_harness.mjs';
import { freePort } from '../tests/e2e/harness.mjs';
import { openRaw } from '../tests/e2e/view_fixtures.mjs';

const jpegStart = Buffer.from([0xff, 0xd8, 0xff]);

// Milliseconds from the request to the first JPEG byte of the answer.
async function firstPicture(port, target) {
  const asked = performance.now();
  const stream = openRaw(port, target);
  try {
    if (await stream.status !== 200) throw new Error(`${target} answered ${await stream.status}`);
    await waitFor(() => stream.data().includes(jpegStart), { timeout: 60000, interval: 1, what: `the first picture of ${target}` });
    return performance.now() - asked;
  } finally {
    stream.socket.destroy();
  }
}

// `runs` requests of each stream after one that is not counted; the window has stood
// still for `still` ms before the first. Gives { preview: [ms…], remote: [ms…] }.
export async function desktopPicture(runs = 5, still = 3000) {
  const display = await startXvfb();
  const core = await fakeCore([]);
  core.state.pages['/game.html'] = '<!doctype html><html><head><meta charset="utf-8"><title>g</title></head>'
    + '<body style="margin:0;background:#e0308f"><p style="margin:400px 0 0 300px;font-size:48px">still</p></body></html>';
  core.state.lines = [{ id: 1, port: core.port, game: { id: 'g' }, output: 'speaker' }];
  const place = makeDesktopRoot();
  const remotePort = await freePort();
  const desktop = startDesktop(place, display, { env: { FW_PORT: String(core.port), FW_REMOTE_PORT: String(remotePort) } });
  const figures = { preview: [], remote: [] };
  try {
    await desktop.ready();
    await waitFor(() => desktop.gameWindow(1), { timeout: 120000, what: 'the game window' });
    const { port: previewPort } = await desktop.preview();
    await sleep(still);
    for (let run = 0; run <= runs; run++) {
      const preview = await firstPicture(previewPort, '/pv/1');
      const remote = await firstPicture(remotePort, '/xa/1/v?w=540');
      if (run === 0) continue;
      figures.preview.push(preview);
      figures.remote.push(remote);
      // Each reader leaves before the next comes, so that every one starts a capture of its own.
      await sleep(1000);
    }
  } finally {
    await desktop.stop();
    place.cleanup();
    await core.close();
    display.stop();
  }
  return figures;
}

if (process.argv[1] === import.meta.filename) {
  console.log(JSON.stringify(await desktopPicture(Number(process.argv[2] ?? 3)), null, 1));
  process.exit(0);
}
