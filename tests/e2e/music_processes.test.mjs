// yt-dlp ends with the core that runs it: a core killed outright takes its download
// or listing with it, and a core asked to end takes also what yt-dlp itself started.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { useCore, waitFor } from './harness.mjs';
import { FakeTool, musicEnv, musicRoot, ok, processGone } from './music_fixtures.mjs';

// Gone, or dead and waiting for a parent to reap it: an orphan is left to whoever
// adopts it, which need not reap at once.
function processEnded(pid) {
  if (processGone(pid)) return true;
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

const download = 'https://youtu.be/AAAAAAAAAAA';
const listing = 'https://www.youtube.com/playlist?list=PLAAAAAAAAAA';
const cases = [
  { what: 'a download', text: download, signal: 'SIGKILL', helperEnds: false },
  { what: 'a playlist listing', text: listing, signal: 'SIGKILL', helperEnds: false },
  { what: 'a download', text: download, signal: 'SIGTERM', helperEnds: true },
  { what: 'a playlist listing', text: listing, signal: 'SIGTERM', helperEnds: true },
];

for (const row of cases) {
  test(`${row.what} ends with a core ended by ${row.signal}${row.helperEnds ? ', and so does what it started' : ''}`, async (t) => {
    const root = musicRoot();
    const bin = path.join(root, 'data/bin');
    const tool = new FakeTool(bin, 'hang+helper');
    const core = await useCore(t, { root, env: await musicEnv() });
    await ok(core, 'core.start', { game: 'musical' });
    // A listing answers only when it has ended, here with the core.
    const added = core.rpc('music.add', { text: row.text }).catch(() => null);
    const [{ pid }] = await waitFor(() => (tool.calls().length ? tool.calls() : null), { what: 'yt-dlp started' });
    const helper = await waitFor(() => {
      try {
        return Number(fs.readFileSync(path.join(bin, 'helper.pid'), 'utf8')) || null;
      } catch {
        return null;
      }
    }, { what: 'its helper started' });
    t.after(() => {
      for (const id of [pid, helper]) try { process.kill(id, 'SIGKILL'); } catch { /* ended */ }
    });

    core.child.kill(row.signal);
    await core.exited;
    await added;
    await waitFor(() => processEnded(pid), { timeout: 15000, what: `yt-dlp (${pid}) ended with the core` });
    // Of a core killed outright the kernel ends only the direct child.
    if (row.helperEnds) await waitFor(() => processEnded(helper), { timeout: 15000, what: `the helper (${helper}) ended` });
  });
}
