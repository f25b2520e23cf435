// A connection that breaks leaves a trace only at the log's debug level, which
// FW_LOG_DEBUG turns on: on a streamer's network resets are common and mostly harmless.
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import { test } from 'node:test';
import { sleep, useCore } from './harness.mjs';

// Reads until the text holds `pattern`; the connection is known to be served by then.
// (Leaving a `for await` over the socket would close it.)
function readUntil(socket, pattern) {
  return new Promise((resolve, reject) => {
    let text = '';
    const take = (chunk) => {
      text += chunk;
      if (!pattern.test(text)) return;
      socket.off('data', take);
      resolve(text);
    };
    socket.on('data', take);
    socket.once('close', () => reject(new Error(`connection ended before ${pattern}: ${text}`)));
  });
}

// Each case breaks one connection with a reset while the core waits to read from it.
const cases = [
  {
    name: 'a request half sent',
    async break(port) {
      const socket = net.connect({ port, host: '127.0.0.1' });
      await once(socket, 'connect');
      socket.write(`GET /launcher HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
      await readUntil(socket, /\r\n\r\n/);
      socket.write('GET /launcher HTTP/1.1\r\nHo');
      socket.resetAndDestroy();
    },
    logged: /\[Máy chủ\] Cổng \d+: kết nối từ máy này hỏng khi đọc yêu cầu: Connection reset by peer/,
  },
  {
    name: 'an open WebSocket session',
    async break(port) {
      const socket = net.connect({ port, host: '127.0.0.1' });
      await once(socket, 'connect');
      socket.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n`
        + 'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
      // The first state snapshot follows the switch: the session is reading by then.
      await readUntil(socket, /live\.state/);
      socket.resetAndDestroy();
    },
    logged: /\[WebSocket\] Cổng \d+: phiên hỏng khi đọc tin: Connection reset by peer/,
  },
];

test('a reset connection is logged when FW_LOG_DEBUG is on', async (t) => {
  const core = await useCore(t, { env: { FW_LOG_DEBUG: '1' } });
  for (const { name, break: breakOne, logged } of cases) {
    await breakOne(core.port);
    await core.waitForOutput(logged, { stream: 'stdout' }).catch((error) => {
      throw new Error(`${name}: ${error.message}\n${core.describe()}`);
    });
    assert.match(core.log, logged, name);
  }
});

test('a reset connection leaves no line while FW_LOG_DEBUG is off', async (t) => {
  const core = await useCore(t);
  for (const { break: breakOne } of cases) await breakOne(core.port);
  // Showing that nothing comes needs a wait; the test above shows how soon it would.
  await sleep(1500);
  for (const { name, logged } of cases) assert.doesNotMatch(core.stdout + core.log, logged, name);
});
