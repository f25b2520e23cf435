// The catch check runs on small trees built here, so each kind of dropped failure it
// must find is planted once, beside look-alikes it must let pass; the real tree is
// checked by the `catches` test of CTest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const script = path.resolve('scripts/check-catches');

function check(files) {
  const root = mkdtempSync(path.join(tmpdir(), 'fw-catches-'));
  try {
    for (const [file, text] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
      writeFileSync(path.join(root, file), text);
    }
    const run = spawnSync('python3', [script, '--root', root], { encoding: 'utf8' });
    return { status: run.status, output: run.stdout + run.stderr };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const dropped = [
  ['core/src/a.cpp', 'void f() {\n  try { g(); } catch (...) {}\n}\n'],
  ['core/src/a.cpp', 'void f() {\n  try { g(); } catch (std::exception const& e) {\n    // nothing to do\n  }\n}\n'],
  ['app/src/a.hpp', 'inline void f() { try { g(); } catch (...) { /* gone */ } }\n'],
  ['core/web/a.js', 'try { f(); } catch { /* fine */ }\n'],
  ['core/web/a.js', 'try { f(); } catch (e) {\n}\n'],
  ['core/web/a.js', 'load().catch(() => {});\n'],
  ['core/web/a.js', 'load().catch((e) => { /* later */ });\n'],
  ['core/web/a.js', 'load().catch(function () {});\n'],
  ['core/web/a.js', 'load()\n  .catch(_ => undefined);\n'],
  ['core/js/a.js', 'load().catch(async () => null);\n'],
  ['core/web/a.html', '<script>\n  try { f(); } catch (_) { /* no */ }\n</script>\n'],
  ['app/remote/a.html', '<script>load().catch(function (e) {});</script>\n'],
];

test('each kind of dropped failure is found, with its file and line', () => {
  // One tree for all: each case in a file of its own, named after its place in the table.
  const files = Object.fromEntries(dropped.map(([file, text], i) => [file.replace(/a\./, `case${i}.`), text]));
  const { status, output } = check(files);
  assert.equal(status, 1, output);
  for (const [file, text] of Object.entries(files)) {
    const line = text.split('\n').findIndex((row) => /catch/.test(row)) + 1;
    assert.match(output, new RegExp(`^${file.replace('.', '\\.')}:${line}: `, 'm'), `${text}\n${output}`);
  }
  assert.match(output, new RegExp(`^${dropped.length} catch\\(es\\) drop their failure`, 'm'));
});

test('catches that handle, log or show what failed pass, and so do look-alikes', () => {
  const { status, output } = check({
    'core/src/a.cpp': [
      'void f() {',
      '  try { g(); } catch (...) { log_line("warn", "[LỖI] " + fault_text(std::current_exception())); }',
      '  try { g(); } catch (std::exception const& e) { return e.what(); }',
      '  auto page = "try{x()}catch(e){}";',
      '  auto raw = R"(catch (...) {})";',
      '  // catch (...) {}',
      '  /* catch (...) {} */',
      '}',
    ].join('\n'),
    'core/web/a.js': [
      'try { f(); } catch (e) { console.warn("[Trang] f hỏng:", e); }',
      'load().catch((e) => say("Không tải được: " + e.message));',
      'load().catch(() => { shown = false; });',
      "const text = 'catch (e) {}';",
      'const pattern = /catch\\s*\\{\\}/;',
      'const template = `a ${b ? "catch {}" : `catch (e) {}`} c`;',
      "// load().catch(() => {});",
      'const ratio = total / count; const other = "}";',
      'promise.then(() => {}).catch(report);',
    ].join('\n'),
  });
  assert.equal(status, 0, output);
  assert.match(output, /No catch drops its failure/);
});
