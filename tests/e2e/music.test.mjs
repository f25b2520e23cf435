// The line's music without a game: every music.* method answers the one error and
// nothing is served under /_music/.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { httpRequest, startCore } from './harness.mjs';

describe('music without a game', () => {
  let core;
  before(async () => { core = await startCore(); });
  after(() => core.cleanup());

  test('music.* methods: "Chưa mở game, hoặc game này có kho nhạc riêng"', async () => {
    const methods = ['music.set', 'music.add', 'music.state', 'music.order', 'music.retry', 'music.upload', 'music.toggle',
      'music.remove', 'music.folder'];
    for (const method of methods) {
      const answer = await httpRequest(core.port, {
        method: 'POST', path: '/rpc', body: JSON.stringify({ id: 1, method, params: { key: 'f:../x.mp3', text: 'https://youtu.be/dQw4w9WgXcQ' } }),
      });
      assert.equal(answer.status, 200, method);
      assert.deepEqual(JSON.parse(answer.text).error, { code: -32000, message: 'Chưa mở game, hoặc game này có kho nhạc riêng' }, method);
    }
  });

  test('/_music/ answers 404 with an empty body', async () => {
    for (const path of ['/_music/song.mp3', '/_music/yt/dQw4w9WgXcQ.m4a', '/_music/']) {
      const answer = await httpRequest(core.port, { path });
      assert.equal(answer.status, 404, path);
      assert.equal(answer.text, '', path);
    }
  });
});
