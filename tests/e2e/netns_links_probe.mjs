// Run inside a private network namespace: starts the core there and prints what a
// page of another machine would need, the links and the state, as one JSON line.
import fs from 'node:fs';
import path from 'node:path';
import { makeRoot, startCore } from './harness.mjs';

const root = makeRoot();
const core = await startCore({ root, env: { XDG_CONFIG_HOME: path.join(root, 'cfg'), XDG_STATE_HOME: path.join(root, 'state') } });
try {
  const { body } = await core.rpc('core.getState');
  const answer = await core.fetch('/api/state');
  const apiState = answer.ok ? await answer.text() : '';
  const socket = await core.socket();
  const first = JSON.stringify(await socket.next());
  await socket.close();
  const viewKey = fs.readFileSync(path.join(core.dataDir, 'view_key.txt'), 'utf8').trim();
  console.log(JSON.stringify({ port: core.port, links: body.result.links, apiState, first, viewKey }));
} finally {
  await core.stop();
  await core.cleanup();
}
