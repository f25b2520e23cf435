// What the music suites share: a root with the music fixture game, the stand-in
// yt-dlp placed where a store looks for its tool, and readers of what it recorded.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, makeRoot } from './harness.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures');

// A root with games/musical and any further files (paths below the root).
export function musicRoot(files = {}) {
  const root = makeRoot({ files });
  fs.cpSync(path.join(fixtures, 'games/musical'), path.join(root, 'games/musical'), { recursive: true });
  return root;
}

// Settings that keep every store away from the real yt-dlp and the network: no system
// tool, and a release address where nobody listens.
export async function musicEnv(extra = {}) {
  return {
    FW_YTDLP_SYSTEM: '/nonexistent/yt-dlp',
    FW_YTDLP_RELEASE_BASE: `http://127.0.0.1:${await freePort()}`,
    FW_MUSIC_FIRST_WORKER_MS: '50',
    ...extra,
  };
}

// The stand-in tool as <folder>/yt-dlp, behaving as `mode` says (see the script).
export class FakeTool {
  constructor(folder, mode = 'ok') {
    this.folder = folder;
    fs.mkdirSync(folder, { recursive: true });
    fs.copyFileSync(path.join(fixtures, 'music/fake-yt-dlp'), path.join(folder, 'yt-dlp'));
    fs.chmodSync(path.join(folder, 'yt-dlp'), 0o755);
    this.mode(mode);
  }

  mode(mode) { fs.writeFileSync(path.join(this.folder, 'mode'), mode); }
  release() { fs.writeFileSync(path.join(this.folder, 'go'), ''); }
  listing(value) { fs.writeFileSync(path.join(this.folder, 'listing.json'), JSON.stringify(value)); }

  calls() {
    try {
      return fs.readFileSync(path.join(this.folder, 'calls.jsonl'), 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
    } catch {
      return [];
    }
  }
}

export async function ok(core, method, params) {
  const { body } = await core.rpc(method, params);
  assert.ok('result' in body, `${method}: ${JSON.stringify(body)}`);
  return body.result;
}

export async function fails(core, method, params) {
  const { body } = await core.rpc(method, params);
  assert.ok('error' in body, `${method}: ${JSON.stringify(body)}`);
  return body.error.message;
}

// Whether a process is gone, reaped included (a zombie still answers signal 0).
export function processGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
}

// The files and folders below a folder, as sorted paths relative to it (none when it is missing).
export function listTree(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder, { recursive: true }).map(String).sort();
}
