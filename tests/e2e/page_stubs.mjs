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

// The characters of the page's texts (and its buttons' placeholders and titles) that no
// installed font draws: each is drawn in its element's font and compared with a
// character that no font has, which shows as the empty box.
export function undrawnCharacters(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 48;
    const pen = canvas.getContext('2d', { willReadFrequently: true });
    const picture = (font, character) => {
      pen.clearRect(0, 0, 48, 48);
      pen.font = font;
      pen.fillText(character, 4, 36);
      return canvas.toDataURL();
    };
    const byFont = new Map();
    const take = (font, value) => {
      if (!byFont.has(font)) byFont.set(font, new Set());
      // Marks, joiners and variation selectors draw nothing alone.
      for (const character of value || '') if (!/[\s\p{M}\p{Cf}]/u.test(character)) byFont.get(font).add(character);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode())
      if (node.parentElement) take(getComputedStyle(node.parentElement).font, node.nodeValue);
    for (const node of document.querySelectorAll('[placeholder], [title]')) {
      take(getComputedStyle(node).font, node.getAttribute('placeholder'));
      take(getComputedStyle(node).font, node.getAttribute('title'));
    }
    const missing = [];
    for (const [font, characters] of byFont) {
      const box = picture(font, '\uE000');
      for (const character of characters)
        if (picture(font, character) === box) missing.push(`U+${character.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ${character}`);
    }
    return missing;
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
