// What other machines may hold of a line, each by its own address. The suite runs
// itself again inside a private network namespace whose loopback device also carries
// the addresses of the line (10.77.0.1) and of three other machines, so the core sees
// real peers from elsewhere; no traffic leaves the namespace.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import net from 'node:net';
import { once } from 'node:events';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startCore, waitFor } from './harness.mjs';

const lineAddress = '10.77.0.1';
const machines = ['10.77.0.2', '10.77.0.3', '10.77.0.4'];
const key = '0123456789abcdef01234567';

if (!process.env.FW_PEERS_INSIDE) {
  const usable = spawnSync('unshare', ['-rn', 'true']).status === 0;
  test('per-address limits, inside a private network namespace', { skip: !usable && 'no user namespaces here' }, async () => {
    const addresses = [lineAddress, ...machines].map((address) => `ip addr add ${address}/24 dev lo`).join(' && ');
    const script = `ip link set lo up && ${addresses} && exec "$0" --test "$1"`;
    // As a run of its own, not a child of this runner: its failures must fail its exit code.
    const env = { ...process.env, FW_PEERS_INSIDE: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', ['-rn', 'sh', '-c', script, process.execPath, fileURLToPath(import.meta.url)],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const [code] = await once(child, 'exit');
    assert.equal(code, 0, output);
  });
} else {
  // A socket to the line from `from`; `gone` tells whether the core has closed it.
  const connectFrom = async (port, from) => {
    const socket = net.connect({ port, host: from === '127.0.0.1' ? from : lineAddress, localAddress: from });
    socket.on('error', () => {});
    await once(socket, 'connect');
    socket.gone = false;
    socket.on('close', () => { socket.gone = true; });
    socket.on('error', () => {});
    socket.resume();
    return socket;
  };
  // The status of one plain GET from `from`.
  const getFrom = async (port, from, path) => {
    const socket = await connectFrom(port, from);
    let text = '';
    socket.on('data', (chunk) => { text += chunk; });
    const host = from === '127.0.0.1' ? `127.0.0.1:${port}` : `${lineAddress}:${port}`;
    socket.write(`GET ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
    await waitFor(() => socket.gone, { what: `an answer to ${from}` });
    return text.slice(9, 12);
  };
  const upgradeFrom = async (port, from) => {
    const socket = await connectFrom(port, from);
    let text = '';
    socket.on('data', (chunk) => { text += chunk; });
    socket.write(`GET /ws?k=${key} HTTP/1.1\r\nHost: ${lineAddress}:${port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n`
      + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    await waitFor(() => text.includes('\r\n\r\n'), { what: `the upgrade answer to ${from}` });
    socket.status = text.slice(9, 12);
    return socket;
  };

  const useLine = async (t, env) => {
    const core = await startCore({ files: { 'data/view_key.txt': key }, env });
    t.after(() => core.cleanup());
    return core;
  };

  test('silent sockets of other machines take their share only, and the rest stays served', async (t) => {
    const core = await useLine(t, { FW_LINE_CONNECTIONS: '12', FW_LINE_LOOPBACK_ROOM: '4', FW_CONNECTIONS_PER_ADDRESS: '4' });
    const [first, second, third] = machines;
    // One machine past its cap pushes out its own oldest sockets, nobody else's.
    const flood = [];
    for (let i = 0; i < 10; i++) flood.push(await connectFrom(core.port, first));
    await waitFor(() => flood.slice(0, 6).every((socket) => socket.gone), { what: 'the oldest six to be closed' });
    assert.ok(flood.slice(6).every((socket) => !socket.gone));
    // Two machines fill what other machines may hold; a third is still served.
    const more = [];
    for (let i = 0; i < 4; i++) more.push(await connectFrom(core.port, second));
    assert.equal(await getFrom(core.port, third, `/tts-cache/none?k=${key}`), '404');
    await waitFor(() => flood[6].gone, { what: 'the oldest idle socket of another machine to make room' });
    // The room kept for this machine is there; on a full line the oldest idle of all makes room.
    const local = [];
    for (let i = 0; i < 5; i++) local.push(await connectFrom(core.port, '127.0.0.1'));
    assert.equal(await getFrom(core.port, '127.0.0.1', '/tts-cache/none'), '404');
    await waitFor(() => flood[7].gone, { what: 'the oldest idle socket to make room for this machine' });
    assert.ok(local.every((socket) => !socket.gone));
    for (const socket of [...flood, ...more, ...local]) socket.destroy();
  });

  test('WebSocket sessions of one machine stop at its cap with 503; others and this machine go on', async (t) => {
    const core = await useLine(t, { FW_WS_SESSIONS_PER_ADDRESS: '2' });
    const [first, second] = machines;
    const sessions = [await upgradeFrom(core.port, first), await upgradeFrom(core.port, first)];
    t.after(() => sessions.forEach((socket) => socket.destroy()));
    assert.deepEqual(sessions.map((socket) => socket.status), ['101', '101']);
    const over = await upgradeFrom(core.port, first);
    sessions.push(over);
    assert.equal(over.status, '503');
    const other = await upgradeFrom(core.port, second);
    sessions.push(other);
    assert.equal(other.status, '101');
  });
}
