// What the live suites share: a core pointed at local fakes of TikTok with the liveroom
// game installed, and small readers of what the core sends its pages.
import fs from 'node:fs';
import path from 'node:path';
import { makeRoot, useCore, waitFor, rpcOk as ok } from './harness.mjs';
import { startTiktok } from './tiktok_fakes.mjs';

const fixtures = path.resolve(import.meta.dirname, '../fixtures/games');
export const apiKey = 'k3y-for-the-fake-sign-service';

// The next notification of one of `methods`, skipping the others.
export async function nextOf(socket, ...methods) {
  for (;;) {
    const message = await socket.next(8000);
    if (methods.includes(message.method)) return message;
  }
}

// Every notification of `methods` until `until` (a predicate on one of them) has come.
export async function collect(socket, methods, until) {
  const seen = [];
  for (;;) {
    const message = await nextOf(socket, ...methods);
    seen.push(message);
    if (until(message, seen)) return seen;
  }
}

export const count = (text, part) => text.split(part).length - 1;

// The state snapshot a new page receives first.
export async function stateOf(core) {
  const socket = await core.socket();
  const state = await nextOf(socket, 'live.state');
  await socket.close();
  return state.params;
}

// A core whose TikTok addresses are the fakes, with the liveroom game installed.
export async function liveCore(t, { env = {}, settings, port } = {}) {
  const tiktok = await startTiktok();
  t.after(() => tiktok.close());
  const root = makeRoot();
  fs.cpSync(path.join(fixtures, 'liveroom'), path.join(root, 'games', 'liveroom'), { recursive: true });
  if (settings) {
    fs.mkdirSync(path.join(root, 'data'), { recursive: true });
    fs.writeFileSync(path.join(root, 'data', 'core.json'), JSON.stringify(settings));
  }
  const core = await useCore(t, {
    root,
    port,
    env: {
      ...tiktok.env,
      EULER_API_KEY: apiKey,
      XDG_CONFIG_HOME: path.join(root, 'user-config'),
      FW_TIKTOK_HEARTBEAT_MS: '60000',
      ...env,
    },
  });
  return { core, tiktok };
}

export async function gameCalls(core, hook) {
  const calls = await ok(core, 'game.calls', {});
  return hook ? calls.filter((call) => call.hook === hook) : calls;
}

// Connects through the sign service to `room` and waits for the answer.
export async function connectRoom(core, tiktok, user = 'chu_phong', room = '7001') {
  tiktok.site.rooms.set(user, room);
  const answer = await ok(core, 'live.connect', { username: `@${user}` });
  await waitFor(() => tiktok.push.open().length === 1, { what: 'push connection' });
  return answer;
}
