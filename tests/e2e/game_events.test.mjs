// Events a game's rules emit: their keys and forms, the reading rules that decide
// what is read aloud, the recent events kept with the game, and the host functions
// broadcastState and reloadScreens.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeRoot, useCore, waitFor } from './harness.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');

async function emitterCore(t) {
  const root = makeRoot();
  fs.cpSync(path.join(fixtures, 'emitter'), path.join(root, 'games', 'emitter'), { recursive: true });
  const core = await useCore(t, { root, env: { XDG_CONFIG_HOME: path.join(root, 'cfg'), XDG_STATE_HOME: path.join(root, 'state') } });
  await call(core, 'core.updateSettings', { ttsEnabled: true, ttsVoice: '' });
  await call(core, 'core.start', { game: 'emitter' });
  return core;
}

async function call(core, method, params) {
  const { body } = await core.rpc(method, params);
  assert.ok('result' in body, `${method}: ${JSON.stringify(body)}`);
  return body.result;
}

const emit = (core, type, data = {}, opts = {}, how = 'emit') => call(core, `game.${how}`, { type, data, opts });

async function nextOf(socket, method) {
  for (;;) {
    const message = await socket.next();
    if (message.method === method) return message;
  }
}

describe('ctx.emit', () => {
  test('the event keys in order, its id and timestamp, and the notification', async (t) => {
    const core = await emitterCore(t);
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    const event = await emit(core, 'join', { user: 'An' });
    assert.deepEqual(Object.keys(event), ['id', 'timestamp', 'type', 'user']);
    assert.match(event.id, /^evt_\d{13}_[0-9a-z]{4}$/);
    assert.match(event.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.ok(Math.abs(Date.parse(event.timestamp) - Number(event.id.split('_')[1])) < 1000);
    const notification = await nextOf(socket, 'live.event');
    assert.deepEqual(Object.keys(notification), ['jsonrpc', 'method', 'params']);
    assert.deepEqual(Object.keys(notification.params), ['event', 'state']);
    assert.deepEqual(notification.params.event, event);
    assert.deepEqual(notification.params.state.recentEvents[0], { id: event.id, timestamp: event.timestamp, type: 'join', text: '', coins: 0, user: 'An' });

    const replaced = await emit(core, 'gift', { type: 'other', giftName: 'Hoa hồng', coins: 5 });
    assert.deepEqual(Object.keys(replaced), ['id', 'timestamp', 'type', 'giftName', 'coins']);
    assert.equal(replaced.type, 'other');
    const state = (await nextOf(socket, 'live.event')).params.state;
    assert.deepEqual(state.recentEvents[0], { id: replaced.id, timestamp: replaced.timestamp, type: 'gift', text: 'Hoa hồng', coins: 5 });
    await socket.close();
  });

  test('reading rules: never, a repeated viewer, gifts, donors, simulated events and the per-type switch', async (t) => {
    const core = await emitterCore(t);
    const said = async (type, data, opts, how) => (await emit(core, type, data, opts, how)).ttsText;
    const steps = [
      ['never', ['chat', { uniqueId: 'v1', ttsText: 'một' }, { read: 'never' }], ''],
      ['first comment of a viewer', ['chat', { uniqueId: 'v1', ttsText: 'hai' }, {}], 'hai'],
      ['the same viewer again', ['chat', { uniqueId: 'v1', ttsText: 'ba' }, {}], ''],
      ['another viewer', ['chat', { user: 'Bình', ttsText: 'bốn' }, {}], 'bốn'],
      ['a gift of the repeated viewer', ['gift', { uniqueId: 'v1', ttsText: 'năm' }, { gift: true }], 'năm'],
      ['always', ['chat', { uniqueId: 'v1', ttsText: 'sáu' }, { read: 'always' }], 'sáu'],
      ['simulated', ['chat', { uniqueId: 'sim1', ttsText: 'bảy' }, {}, 'simEmit'], ''],
      ['switched on per type', ['lead', { ttsText: 'tám' }, { read: 'always' }], 'tám'],
    ];
    for (const [what, args, expected] of steps) assert.equal(await said(...args), expected, what);

    await call(core, 'game.donor', { key: 'v1' });
    assert.equal(await said('chat', { uniqueId: 'v1', ttsText: 'chín' }, {}), 'chín', 'a donor');
    await call(core, 'game.board', { key: 'v2' });
    assert.equal(await said('chat', { uniqueId: 'v2', ttsText: 'mười' }, {}), 'mười', 'on the coin board');
    assert.equal(await said('chat', { uniqueId: 'v2', ttsText: 'mười một' }, {}), 'mười một', 'on the coin board again');

    await call(core, 'core.setConfig', { game: 'emitter', values: { 'voice.read.lead': false } });
    assert.equal(await said('lead', { ttsText: 'a' }, { read: 'always' }), '', 'switched off by type');
    assert.equal(await said('castPart', { ttsText: 'b' }, { read: 'always', gift: true, as: 'lead' }), '', 'switched off by as');
    assert.equal(await said('castPart', { ttsText: 'c' }, { read: 'always', gift: true }), 'c');

    const voiced = await emit(core, 'gift', { ttsText: 'có giọng' }, { gift: true });
    assert.equal(voiced.ttsVoice, 'vi');
    const quiet = await emit(core, 'gift', { ttsText: 'x' }, { read: 'never' });
    assert.ok(!('ttsVoice' in quiet));
    await call(core, 'core.updateSettings', { ttsEnabled: false });
    assert.equal(await said('gift', { ttsText: 'tắt' }, { gift: true }), '', 'speech off');
  });

  test('35 recent events in core-state.json, 15 in the snapshot', async (t) => {
    const core = await emitterCore(t);
    await call(core, 'game.many', { count: 40 });
    const state = await call(core, 'core.getState');
    assert.deepEqual(state.recentEvents.map((entry) => entry.text), Array.from({ length: 15 }, (_, i) => `n${39 - i}`));
    assert.equal(state.recentEvents[14].coins, 25);
    assert.equal(state.recentEvents.at(-1).text, 'n25');
    const file = path.join(core.dataDir, 'emitter', 'core-state.json');
    const saved = await waitFor(() => {
      try { const recent = JSON.parse(fs.readFileSync(file, 'utf8')).recentEvents; return recent.length === 35 && recent; } catch { return false; }
    }, { what: 'core-state.json' });
    assert.equal(saved[0].text, 'n39');
    assert.equal(saved[34].text, 'n5');
  });

  test('broadcastState and reloadScreens reach the pages', async (t) => {
    const core = await emitterCore(t);
    const socket = await core.socket();
    await nextOf(socket, 'live.state');
    await call(core, 'game.state', {});
    assert.equal((await nextOf(socket, 'live.state')).params.game.id, 'emitter');
    await call(core, 'game.reload', {});
    assert.deepEqual((await nextOf(socket, 'live.reload')).params, { game: 'emitter' });
    await socket.close();
  });
});
