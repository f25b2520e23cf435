// Stand-ins for the line methods that the core's own pages call before the core has
// them: the page runs against the real core (pages, headers, guard), and /rpc answers
// by method name from a table; a method missing from the table goes on to the core.
// /ws is held by the test, which pushes notifications itself.
import { waitFor } from './harness.mjs';

// answers: method -> result, or (params, { port }) => result (throw for an error answer).
// Gives the list of calls as they arrive: { method, params, port, body }.
export async function stubRpc(page, answers) {
  const calls = [];
  await page.route('**/rpc', async (route) => {
    const request = route.request();
    let body = {};
    try { body = JSON.parse(request.postData() ?? '{}'); } catch { /* an unreadable call goes on below */ }
    const port = Number(new URL(request.url()).port);
    calls.push({ method: body.method, params: body.params, port, body });
    const answer = answers[body.method];
    // A poll may still be on its way when the test closes the page.
    if (answer === undefined) return route.continue().catch(() => {});
    let reply;
    try {
      const result = typeof answer === 'function' ? await answer(body.params ?? {}, { port }) : answer;
      reply = { jsonrpc: '2.0', id: body.id ?? null, result };
    } catch (error) {
      reply = { jsonrpc: '2.0', id: body.id ?? null, error: { code: -32000, message: error.message } };
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) }).catch(() => {});
  });
  return calls;
}

// Gives { sockets, notify(method, params) }: notify goes to the newest socket the page opened,
// once it has opened one.
export async function stubSocket(page) {
  const sockets = [];
  await page.routeWebSocket(/\/ws$/, (ws) => {
    sockets.push(ws);
    // playwright-core 1.49 opens a held socket after this handler and drops a failure of that
    // step as an unhandled rejection; a test that ends while the page opens one must not fail.
    const open = ws._afterHandle.bind(ws);
    ws._afterHandle = () => open().catch(() => {});
  });
  return {
    sockets,
    notify: async (method, params) => {
      await waitFor(() => sockets.length > 0, { what: 'the page socket' });
      sockets.at(-1).send(typeof params === 'string' ? params : JSON.stringify({ jsonrpc: '2.0', method, params }));
    },
  };
}

// What keeps a page from fitting its width: sideways scrolling, or a visible control
// that reaches past either edge.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const width = root.clientWidth;
    const problems = [];
    if (root.scrollWidth > width) problems.push(`the page is ${root.scrollWidth} px wide in ${width} px`);
    for (const node of document.querySelectorAll('button, input, select, textarea, a')) {
      const box = node.getBoundingClientRect();
      if (!box.width || !box.height || getComputedStyle(node).visibility === 'hidden') continue;
      if (box.left < -0.5 || box.right > width + 0.5)
        problems.push(`${node.tagName} "${(node.textContent || node.placeholder || node.id).trim().slice(0, 30)}" spans ${Math.round(box.left)}..${Math.round(box.right)}`);
    }
    return problems;
  });
}

export const phone = { width: 390, height: 844 };
export const desktop = { width: 1366, height: 800 };

// Every request the page makes must stay on its own line: no fonts or scripts from elsewhere.
export function recordRequests(page) {
  const urls = [];
  page.on('request', (request) => urls.push(request.url()));
  return urls;
}
