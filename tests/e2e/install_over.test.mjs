// scripts/install-over, which puts built programs into a root where they may be running:
// a target that already holds what would be installed keeps its file and its time (the
// desktop program restarts a core whose file is newer than the core), a changed one is
// replaced by a new file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const script = path.resolve(import.meta.dirname, '../../scripts/install-over');
const long = new Date('2024-05-01T10:00:00Z');

function place() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-install-'));
  return { dir, file: (name) => path.join(dir, name), remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

function install(...args) {
  execFileSync(script, args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

// What tells a file apart from the one it was: its inode and its modification time.
function identity(file) {
  const info = fs.statSync(file);
  return { ino: info.ino, mtime: info.mtimeMs, mode: info.mode & 0o777 };
}

// A small program with debug sections, as the builds make them.
function programWithDebug(at, body) {
  const source = `${at}.c`;
  fs.writeFileSync(source, `int main(void) { return ${body}; }\n`);
  execFileSync('cc', ['-g', '-O0', '-o', at, source]);
  fs.rmSync(source);
}

test('a file that holds what would be installed is left as it is; a changed one is replaced', () => {
  const cases = [
    { what: 'the same bytes', strip: false, same: true },
    { what: 'other bytes', strip: false, same: false },
    { what: 'the same program without its debug sections', strip: true, same: true },
    { what: 'another program without its debug sections', strip: true, same: false },
  ];
  for (const { what, strip, same } of cases) {
    const here = place();
    try {
      const source = here.file('built');
      const target = here.file('installed');
      if (strip) {
        programWithDebug(source, 3);
        if (same) install('--strip-debug', source, target);
        else { programWithDebug(here.file('older'), 4); install('--strip-debug', here.file('older'), target); }
      } else {
        fs.writeFileSync(source, 'FernwickCore v2\n', { mode: 0o755 });
        fs.writeFileSync(target, same ? 'FernwickCore v2\n' : 'FernwickCore v1\n', { mode: 0o755 });
      }
      fs.utimesSync(target, long, long);
      const before = identity(target);

      install(...(strip ? ['--strip-debug'] : []), source, target);

      const after = identity(target);
      if (same) {
        assert.deepEqual(after, before, `${what}: the installed file is untouched`);
      } else {
        assert.notEqual(after.ino, before.ino, `${what}: a new file, so that a running program keeps its own`);
        assert.ok(after.mtime > before.mtime, `${what}: the new file has a new time`);
      }
      if (strip) {
        assert.doesNotMatch(execFileSync('readelf', ['-S', target], { encoding: 'utf8' }), /\.debug_info/, `${what}: no debug sections`);
        assert.equal(spawnSync(target).status, 3, `${what}: the built program runs`);
      } else {
        assert.equal(fs.readFileSync(target, 'utf8'), 'FernwickCore v2\n', what);
      }
      assert.equal(after.mode, 0o755, `${what}: the source's mode`);
      assert.deepEqual(fs.readdirSync(here.dir).filter((name) => name.startsWith('.')), [], `${what}: no temporary file left`);
    } finally {
      here.remove();
    }
  }
});

test('a folder is installed file by file: unchanged files keep their time, a changed mode is taken over', () => {
  const here = place();
  try {
    const source = here.file('games');
    const target = here.file('root-games');
    fs.mkdirSync(path.join(source, 'dem-xu'), { recursive: true });
    fs.writeFileSync(path.join(source, 'dem-xu', 'game.json'), '{"name":"Đếm xu"}\n');
    fs.writeFileSync(path.join(source, 'dem-xu', 'rules.js'), 'export const goal = 500;\n');
    fs.writeFileSync(path.join(source, 'dem-xu', 'run.sh'), '#!/bin/sh\n', { mode: 0o755 });
    install(source, target);
    const installed = (name) => path.join(target, 'dem-xu', name);
    fs.chmodSync(installed('run.sh'), 0o644);
    for (const name of ['game.json', 'rules.js', 'run.sh']) fs.utimesSync(installed(name), long, long);
    const before = Object.fromEntries(['game.json', 'rules.js', 'run.sh'].map((name) => [name, identity(installed(name))]));
    fs.writeFileSync(path.join(source, 'dem-xu', 'rules.js'), 'export const goal = 800;\n');

    install(source, target);

    assert.deepEqual(identity(installed('game.json')), before['game.json']);
    assert.deepEqual(identity(installed('run.sh')), { ...before['run.sh'], mode: 0o755 });
    assert.notEqual(identity(installed('rules.js')).ino, before['rules.js'].ino);
    assert.equal(fs.readFileSync(installed('rules.js'), 'utf8'), 'export const goal = 800;\n');
  } finally {
    here.remove();
  }
});
