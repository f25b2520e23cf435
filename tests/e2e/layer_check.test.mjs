// The layer check runs on small trees built here, so each kind of fault it must
// catch is planted once; the real tree is checked by the `layers` tests of CTest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const script = path.resolve('scripts/check-layers');

// A clean checkout in miniature: each program's folders include only downwards.
const cleanTree = {
  'core/CMakeLists.txt': 'add_library(fwcore OBJECT a.cpp)\nadd_executable(FernwickCore main.cpp)\n',
  'core/src/base/log.hpp': '#pragma once\n',
  'core/src/lines/line_engine.hpp': '#include "base/log.hpp"\n',
  'core/src/main.cpp': '#include "lines/line_engine.hpp"\n',
  'app/CMakeLists.txt': 'add_library(fwapp STATIC a.cpp)\ntarget_link_libraries(fwapp PUBLIC fmt::fmt)\n',
  'app/src/base/log.hpp': '#pragma once\n',
  'app/src/core/core_link.hpp': '#include "base/log.hpp"\n#include "base/missing_generated.hpp"\n',
  'app/src/shell/app.hpp': '#include "core/core_link.hpp"\n#include "app_context.hpp"\n',
  'app/src/shell/app_context.hpp': '#pragma once\n',
  'app/src/main.cpp': '#include "shell/app.hpp"\n',
  'app/tests/shell_test.cpp': '#include "shell/app.hpp"\n',
};

function check(program, planted = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'fw-layers-'));
  try {
    for (const [file, text] of Object.entries({ ...cleanTree, ...planted })) {
      mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
      writeFileSync(path.join(root, file), text);
    }
    const run = spawnSync('python3', [script, program, '--root', root], { encoding: 'utf8' });
    return { status: run.status, output: run.stdout + run.stderr };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

test('a clean tree passes for both programs', () => {
  for (const program of ['core', 'app']) {
    const { status, output } = check(program);
    assert.equal(status, 0, output);
    assert.match(output, /No cycle; every include points down the layer order/);
  }
});

const faults = [
  {
    name: 'an upward include of the desktop program',
    program: 'app',
    planted: { 'app/src/base/log.hpp': '#include "shell/app.hpp"\n' },
    expected: [/base\/log\.hpp includes shell\/app\.hpp: shell\/ is not below base\//, /cycle: base -> shell -> core -> base/],
  },
  {
    name: 'an include between equal-looking folders out of order',
    program: 'app',
    planted: { 'app/src/core/core_link.hpp': '#include "shell/app_context.hpp"\n' },
    expected: [/core\/core_link\.hpp includes shell\/app_context\.hpp: shell\/ is not below core\//],
  },
  {
    name: 'a folder of the desktop program outside the order',
    program: 'app',
    planted: { 'app/src/extras/more.hpp': '#include "base/log.hpp"\n' },
    expected: [/folder extras\/ has no place in the layer order/],
  },
  {
    name: 'an upward include of the core',
    program: 'core',
    planted: { 'core/src/base/log.hpp': '#include "lines/line_engine.hpp"\n' },
    expected: [/base\/log\.hpp includes lines\/line_engine\.hpp: lines\/ is not below base\//],
  },
  {
    name: 'the desktop program reaching into the core by a relative path',
    program: 'app',
    planted: { 'app/src/shell/app_context.hpp': '#include "../../../core/src/base/log.hpp"\n' },
    expected: [/app\/src\/shell\/app_context\.hpp includes \.\.\/\.\.\/\.\.\/core\/src\/base\/log\.hpp, a file of core\//],
  },
  {
    name: 'the desktop program including a header only the core has',
    program: 'app',
    planted: { 'app/tests/shell_test.cpp': '#include "lines/line_engine.hpp"\n' },
    expected: [/app\/tests\/shell_test\.cpp includes lines\/line_engine\.hpp, which only core\/src has/],
  },
  {
    name: 'the core including a header only the desktop program has',
    program: 'core',
    planted: { 'core/src/lines/line_engine.hpp': '#include "shell/app.hpp"\n' },
    expected: [/core\/src\/lines\/line_engine\.hpp includes shell\/app\.hpp, which only app\/src has/],
  },
  {
    name: 'the desktop program linking a library of the core',
    program: 'app',
    planted: { 'app/CMakeLists.txt': 'add_library(fwapp STATIC a.cpp)\ntarget_link_libraries(fwapp PUBLIC $<LINK_ONLY:fwcore>)\n' },
    expected: [/app\/CMakeLists\.txt links fwcore, a library of core\//],
  },
  {
    name: 'a circle between the files of live/ through a source that implements another header',
    program: 'core',
    planted: {
      'core/src/live/session.hpp': '#pragma once\n',
      'core/src/live/session.cpp': '#include "live/session.hpp"\n\n#include "live/viewers.hpp"\n',
      'core/src/live/viewers.hpp': '#pragma once\n',
      'core/src/live/viewer_rows.cpp': '// The rows.\n#include "live/viewers.hpp"\n\n#include "live/session.hpp"\n',
    },
    expected: [/cycle inside live\/: session -> viewers -> session/],
  },
];

test('files of live/ that include one way pass, a table of rows that includes both among them', () => {
  const { status, output } = check('core', {
    'core/src/live/session.hpp': '#pragma once\n',
    'core/src/live/viewers.hpp': '#include "live/session.hpp"\n',
    'core/src/live/viewers.cpp': '#include "live/viewers.hpp"\n\n#include "live/session.hpp"\n',
    'core/src/live/live_rows.cpp': '#include "live/session.hpp"\n#include "live/viewers.hpp"\n',
  });
  assert.equal(status, 0, output);
  assert.match(output, /No cycle between the files of live\//);
});

for (const { name, program, planted, expected } of faults) {
  test(`fails on ${name}`, () => {
    const { status, output } = check(program, planted);
    assert.equal(status, 1, output);
    assert.match(output, /Layer check failed:/);
    for (const line of expected) assert.match(output, line);
  });
}
