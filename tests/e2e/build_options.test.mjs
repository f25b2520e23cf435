// The build a user makes without options: the desktop program's test control
// socket and its other test hooks are not part of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const source = path.resolve(import.meta.dirname, '../..');

test('a build configured without options leaves the test hooks out of the desktop program', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-user-build-'));
  try {
    execFileSync('cmake', ['-S', source, '-B', dir, '-G', 'Ninja', '-DFW_CORE_TESTS=OFF'], { stdio: 'ignore' });
    assert.match(fs.readFileSync(path.join(dir, 'CMakeCache.txt'), 'utf8'), /^FW_TEST_HOOKS:BOOL=OFF$/m);
    const commands = execFileSync('ninja', ['-C', dir, '-t', 'commands', 'Fernwick'], { encoding: 'utf8', maxBuffer: 64 << 20 });
    assert.match(commands, /src\/main\.cpp/, 'the program is built from its sources');
    assert.doesNotMatch(commands, /src\/testing\//);
    assert.doesNotMatch(commands, /-D\s*FW_TEST_HOOKS/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
