// The coin board of a busy live session: a board of 400,000 viewers, whose file is larger
// than any other file the core reads back, comes back whole after every restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeRoot, startCore, waitFor, rpcOk as ok } from './harness.mjs';

const viewers = 400000;
const boardFile = 'data/lifecycle/core-state.json';

// The entries of the board, in board order, with scores spread so that the top 20
// come from all over it.
const keyOf = (i) => `v${String(i).padStart(6, '0')}`;
const entryOf = (i) => ({
  key: keyOf(i), name: `Khán giả ${i}`, avatar: `https://p16.tiktokcdn.com/avt/${keyOf(i)}.jpeg`,
  score: ((i * 7919) % 100003) + 1, at: 1700000000000 + (i % 1000),
});
const member = (entry) => `${JSON.stringify(entry.key)}:${JSON.stringify(entry)}`;

// The board member as the core writes it (the keys of an entry in its own order).
function boardText() {
  const members = [];
  for (let i = 0; i < viewers; i++) members.push(member(entryOf(i)));
  return `{${members.join(',')}}`;
}

function expectedTop() {
  const order = Array.from({ length: viewers }, (_, i) => i);
  order.sort((a, b) => entryOf(b).score - entryOf(a).score || entryOf(a).at - entryOf(b).at || a - b);
  return order.slice(0, 20).map(keyOf);
}

// The saved board once the stopped game's save has reached the file.
async function savedAfterStop(core, newcomerScore) {
  await ok(core, 'core.stopGame');
  const file = core.file(boardFile);
  return waitFor(() => {
    try {
      const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
      return saved.board.newcomer?.score === newcomerScore ? saved : null;
    } catch {
      return null; // not written yet
    }
  }, { timeout: 60000, interval: 200, what: 'the save of the stopped game' });
}

test('a board of 400,000 viewers is saved and read back whole', async (t) => {
  const board = boardText();
  const files = { [boardFile]: `{"board":${board},"boardRoomId":"7001","donors":{"v000007":3},"recentEvents":[]}` };
  assert.ok(files[boardFile].length > 32 * 1024 * 1024, 'larger than the reads of other files allow');
  const root = makeRoot({ files });
  fs.cpSync(path.resolve(import.meta.dirname, '../fixtures/games/lifecycle'), path.join(root, 'games/lifecycle'), { recursive: true });
  const top = expectedTop();
  const newcomer = { key: 'newcomer', name: 'Người mới', coins: 5 };

  let core = await startCore({ root });
  t.after(() => core.cleanup());
  await ok(core, 'core.start', { game: 'lifecycle' });
  const listed = await ok(core, 'game.add', newcomer);
  assert.deepEqual(listed.map((e) => e.key), top, 'the top 20 of the whole board');
  assert.deepEqual(listed[0], entryOf(Number(top[0].slice(1))));
  let saved = await savedAfterStop(core, 5);
  // Written as it was read, the newcomer last.
  const text = fs.readFileSync(core.file(boardFile), 'utf8');
  assert.ok(text.startsWith(`{"board":${board.slice(0, -1)},"newcomer":{"key":"newcomer","name":"Người mới","avatar":"","score":5,"at":`));
  assert.deepEqual(saved.donors, { v000007: 3 });
  assert.equal(saved.boardRoomId, '7001');
  await core.stop();

  core = await startCore({ root });
  await ok(core, 'core.start', { game: 'lifecycle' });
  const again = await ok(core, 'game.add', { ...newcomer, coins: 1 });
  assert.deepEqual(again.map((e) => e.key), top);
  saved = await savedAfterStop(core, 6);
  const keys = Object.keys(saved.board);
  assert.equal(keys.length, viewers + 1);
  for (const i of [0, 1, 123456, viewers - 1]) {
    assert.equal(keys[i], keyOf(i));
    assert.deepEqual(saved.board[keyOf(i)], entryOf(i));
  }
  assert.equal(keys.at(-1), 'newcomer');
  assert.deepEqual(fs.readdirSync(path.dirname(core.file(boardFile))).filter((name) => name.includes('hong')), [], 'nothing kept aside as damaged');
});

// A call that must be answered within `ms`, however long the core would take.
async function answeredWithin(core, ms, method, params) {
  const response = await fetch(core.url('/rpc'), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
    signal: AbortSignal.timeout(ms),
  });
  const body = await response.json();
  if (!('result' in body)) throw new Error(`${method}: ${JSON.stringify(body)}`);
  return body.result;
}

// Objects that grow with the viewers are read in one pass: before, each member was looked
// for among those before it.
async function lifecycleCore(t, files) {
  const root = makeRoot({ files });
  fs.cpSync(path.resolve(import.meta.dirname, '../fixtures/games/lifecycle'), path.join(root, 'games/lifecycle'), { recursive: true });
  const core = await startCore({ root });
  t.after(() => core.cleanup());
  return core;
}

test('a game that keeps one member per viewer in its state, 100,000 of them, starts at once', async (t) => {
  const members = Array.from({ length: 100000 }, (_, i) => `"viewer_${i}":{"coins":${i}}`);
  const core = await lifecycleCore(t, { 'data/lifecycle/state.json': `{"starts":0,"stops":0,"configs":[],${members.join(',')}}` });
  // Before, the start held the line for 26 s.
  await answeredWithin(core, 15000, 'core.start', { game: 'lifecycle' });
  const kept = await answeredWithin(core, 15000, 'game.state');
  assert.equal(kept.starts, 1);
  assert.deepEqual(Object.keys(kept).slice(0, 5), ['starts', 'stops', 'configs', 'viewer_0', 'viewer_1']);
  assert.equal(Object.keys(kept).length, 100003);
  assert.deepEqual(kept.viewer_99999, { coins: 99999 });
});

test('a core.json of 1,000,000 members lets line 1 answer', async (t) => {
  // The channel as the core keeps it, without the "@" it may drop when it saves meanwhile.
  const settings = `{${Array.from({ length: 1000000 }, (_, i) => `"extra_${i}":${i}`).join(',')},"tiktokUser":"dong"}`;
  const core = await lifecycleCore(t, { 'data/core.json': settings });
  // Before, line 1 took more than 5 minutes over its settings.
  const state = await answeredWithin(core, 30000, 'core.getState');
  assert.equal(state.core.tiktokUser, 'dong');
  await answeredWithin(core, 15000, 'core.start', { game: 'lifecycle' });
  const saved = await waitFor(() => {
    const text = fs.readFileSync(core.file('data/core.json'), 'utf8');
    return text.includes('"lastGame": "lifecycle"') && JSON.parse(text);
  }, { timeout: 30000, interval: 200, what: 'core.json with the started game' });
  // The file's members in their order, after the defaults they did not name.
  const extras = Object.keys(saved).filter((key) => key.startsWith('extra_'));
  assert.equal(extras.length, 1000000);
  for (const i of [0, 1, 123456, 999999]) assert.equal(extras[i], `extra_${i}`);
  assert.equal(saved.extra_999999, 999999);
  assert.equal(saved.tiktokUser, 'dong');
});
