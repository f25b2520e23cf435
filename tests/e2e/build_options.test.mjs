// The build a user makes: without options the desktop program's test control
// socket and its other test hooks are not part of it, and configuring it again
// changes nothing that would be built.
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

// A build with nothing changed builds nothing, also the first time again: scripts/build
// configures on every run, and a configure that wrote other command lines than the one
// before would compile and link anew what did not change (a relinked core is a new
// core to the desktop program, which restarts the core kept running).
test('a new build folder\'s second configure keeps every build command of the first', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-reconfigure-'));
  try {
    const commands = () => {
      execFileSync('cmake', ['-S', source, '-B', dir, '-G', 'Ninja', '-DFW_TEST_HOOKS=OFF', '-DFW_CORE_TESTS=OFF', '-DFW_UNITY=ON'], { stdio: 'ignore' });
      return execFileSync('ninja', ['-C', dir, '-t', 'commands', 'FernwickCore', 'Fernwick', 'fwbridge'], { encoding: 'utf8', maxBuffer: 64 << 20 })
        .split('\n');
    };
    const first = commands();
    const second = commands();
    assert.deepEqual(second.filter((line) => !first.includes(line)), []);
    assert.equal(second.length, first.length);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
