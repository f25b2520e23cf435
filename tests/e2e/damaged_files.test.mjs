// A file the core wrote for itself and reads at start, found damaged there: the core goes on
// with defaults, but the damaged bytes are kept beside the file under a name that says so,
// and the log names both, before the next change rewrites the file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { freeConsecutivePorts, makeRoot, useCore, waitFor, rpcOk as ok } from './harness.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');

// The first half of a file as the core would have written it: what a crash or a full disk
// outside the core's own writes leaves behind.
const cutInHalf = (text) => text.slice(0, Math.floor(text.length / 2));

const readJsonOrNull = (file) => {
  try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return null; }
};

// The kept copies of `file`: the files beside it named after it with the mark.
const keptCopies = (file) => fs.readdirSync(path.dirname(file))
  .filter((name) => name.startsWith(`${path.basename(file)}.hong-`))
  .map((name) => path.join(path.dirname(file), name));

const startGame = (core) => ok(core, 'core.start', { game: 'lifecycle' });

const cases = [
  {
    name: 'lines.json',
    file: 'data/lines.json',
    tag: '[Line]',
    text: ({ port2, port3 }) => JSON.stringify([{ id: 2, port: port2 }, { id: 3, port: port3 }], null, 2),
    // The lines of the damaged list keep their folders; the new line takes the free id 2.
    files: { 'data/line-2/core.json': '{"ttsVoice": "line2"}', 'data/line-3/core.json': '{"ttsVoice": "line3"}' },
    change: (core) => ok(core, 'lines.add'),
    written: (list, { port2 }) => Array.isArray(list) && list.length === 1 && list[0].id === 2 && list[0].port === port2,
    after: (core) => {
      assert.equal(core.readData('line-2/core.json'), '{"ttsVoice": "line2"}');
      assert.equal(core.readData('line-3/core.json'), '{"ttsVoice": "line3"}');
    },
  },
  {
    name: 'core.json of line 1',
    file: 'data/core.json',
    tag: '[Line 1]',
    text: ({ port1 }) => JSON.stringify({ port: port1, ttsVoice: 'kept', commentLimitSec: 4 }, null, 2),
    change: (core) => ok(core, 'core.updateSettings', { commentLimitSec: 9 }),
    written: (settings) => settings?.commentLimitSec === 9,
  },
  {
    name: 'state.json of a game',
    file: 'data/lifecycle/state.json',
    tag: '[Game]',
    text: () => JSON.stringify({ starts: 7, stops: 6, configs: [['rounds']] }, null, 1),
    change: async (core) => { await startGame(core); await ok(core, 'core.stopGame'); },
    written: (state) => state?.starts === 1 && state.stops === 1,
  },
  {
    name: 'core-state.json of a game (its coin board)',
    file: 'data/lifecycle/core-state.json',
    tag: '[Game]',
    text: () => JSON.stringify({
      board: { u1: { key: 'u1', name: 'An', avatar: '', score: 3, at: 1 }, u2: { key: 'u2', name: 'Bình', avatar: '', score: 2, at: 2 } },
      boardRoomId: '', donors: {}, recentEvents: [],
    }),
    change: async (core) => { await startGame(core); await ok(core, 'game.add', { key: 'u9', name: 'Chi', coins: 1 }); },
    written: (saved) => saved?.board?.u9?.score === 1,
  },
  {
    name: 'config.json of a game',
    file: 'data/lifecycle/config.json',
    tag: '[Game]',
    text: () => JSON.stringify({ rounds: 7, title: 'Mục tiêu 777' }, null, 2),
    change: async (core) => { await startGame(core); await ok(core, 'core.setConfig', { values: { mode: 'hard' } }); },
    written: (config) => config?.mode === 'hard',
  },
];

function gameRoot(files) {
  const root = makeRoot({ files });
  fs.cpSync(path.join(fixtures, 'lifecycle'), path.join(root, 'games', 'lifecycle'), { recursive: true });
  return root;
}

describe('a damaged file at start is kept beside itself before a change rewrites it', () => {
  for (const item of cases) {
    test(item.name, async (t) => {
      const [port1, port2, port3] = await freeConsecutivePorts(3);
      const ports = { port1, port2, port3 };
      const damaged = cutInHalf(item.text(ports));
      const root = gameRoot({ ...item.files, [item.file]: damaged });
      const core = await useCore(t, { root, port: port1 });
      const file = core.file(item.file);

      await item.change(core);
      await waitFor(() => item.written(readJsonOrNull(file), ports), { what: `${item.file} rewritten` });

      const copies = keptCopies(file);
      assert.equal(copies.length, 1, core.describe());
      assert.equal(fs.readFileSync(copies[0], 'utf8'), damaged);
      const told = `${item.tag} ${file} bị hỏng, không đọc được; đã giữ bản sao ${copies[0]}.`;
      await waitFor(() => core.log.includes(told), { what: 'the log line' });
      item.after?.(core);
    });
  }

  test('a missing file is no damage: nothing is kept and nothing is told', async (t) => {
    const [port1] = await freeConsecutivePorts(3);
    const core = await useCore(t, { root: gameRoot({}), port: port1 });
    for (const item of cases) await item.change(core);
    const configFile = core.file('data/lifecycle/config.json');
    await waitFor(() => readJsonOrNull(configFile)?.mode === 'hard', { what: 'config.json' });
    await waitFor(() => fs.existsSync(core.file('data/lifecycle/core-state.json')), { what: 'core-state.json' });
    const marked = fs.readdirSync(core.dataDir, { recursive: true }).filter((name) => name.includes('.hong-'));
    assert.deepEqual(marked, []);
    assert.doesNotMatch(core.log, /bị hỏng/);
  });
});
