// JSON-RPC over POST /rpc: the request rules, the reply form and the body limit.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { httpRequest, startCore } from './harness.mjs';

const limit = 41_943_040;

// A lines.list call padded with blanks to exactly `size` bytes.
function paddedCall(size) {
  const call = Buffer.from('{"id":"big","method":"lines.list"}');
  const body = Buffer.alloc(size, ' ');
  call.copy(body);
  return body;
}

describe('POST /rpc', () => {
  let core;
  before(async () => { core = await startCore(); });
  after(() => core.cleanup());

  const post = (body) => httpRequest(core.port, { method: 'POST', path: '/rpc', body });

  test('without a usable method: 400, -32600, "thiếu method"', async () => {
    const cases = [
      ['not json', null],
      ['', null],
      ['[{"method":"lines.list"}]', null],
      ['{"method":""}', null],
      ['{"method":5}', null],
      ['{"id":7,"params":{}}', 7],
      ['{"id":"a","method":"lines.list"} trailing', null],
    ];
    for (const [body, id] of cases) {
      const answer = await post(body);
      assert.equal(answer.status, 400, body);
      assert.equal(answer.headers['content-type'], 'application/json');
      assert.equal(answer.text, `{"jsonrpc":"2.0","id":${JSON.stringify(id)},"error":{"code":-32600,"message":"thiếu method"}}`, body);
    }
  });

  test('an unknown method: 200, -32000, "Không có lệnh: …" with the name as sent', async () => {
    const cases = [
      ['{"id":1,"method":"x.y"}', '1', 'x.y'],
      ['{"method":"Core.start"}', 'null', 'Core.start'],
      ['{"jsonrpc":"1.0","id":[1,{"a":2}],"method":" lines.list"}', '[1,{"a":2}]', ' lines.list'],
      ['{"id":"g","method":"game.spin","params":[1]}', '"g"', 'game.spin'],
    ];
    for (const [body, id, name] of cases) {
      const answer = await post(body);
      assert.equal(answer.status, 200, body);
      assert.equal(answer.text, `{"jsonrpc":"2.0","id":${id},"error":{"code":-32000,"message":"Không có lệnh: ${name}"}}`);
    }
  });

  test('a known method answers its result with the id unchanged', async () => {
    for (const id of [5, 'abc', null, { deep: [1, 2] }]) {
      const answer = await post(JSON.stringify({ id, method: 'lines.list', params: 'ignored' }));
      assert.equal(answer.status, 200);
      const reply = JSON.parse(answer.text);
      assert.deepEqual(Object.keys(reply), ['jsonrpc', 'id', 'result']);
      assert.deepEqual(reply.id, id);
      assert.equal(reply.result[0].port, core.port);
    }
  });

  test(`a body of ${limit + 1} bytes gets 413; one of ${limit} bytes is served`, async () => {
    const over = await post(paddedCall(limit + 1));
    assert.equal(over.status, 413);
    const exact = await post(paddedCall(limit));
    assert.equal(exact.status, 200);
    assert.equal(JSON.parse(exact.text).id, 'big');
  });

  test('a chunked body over the limit is refused as well', async () => {
    const { request } = await import('node:http');
    const status = await new Promise((resolve, reject) => {
      const call = request({ host: '127.0.0.1', port: core.port, method: 'POST', path: '/rpc', agent: false }, (response) => {
        response.resume();
        resolve(response.statusCode);
      });
      call.on('error', reject);
      const piece = Buffer.alloc(4 * 1024 * 1024, ' ');
      for (let sent = 0; sent <= limit; sent += piece.length) call.write(piece);
      call.end();
    });
    assert.equal(status, 413);
  });
});
