// The names the page keeps on window on purpose: the test suites and the web
// inspector read and set the shown state and call a few page actions by them.
// Everything else stays inside the modules.
import { esc, fmt, toast, cleanUser } from './ui.js';
import { view, curPort } from './state.js';
import { busy, go, switchLine, startGame, renderOut, showStudio } from './app.js';
import { thumbs, thumbsRetryAt, coreThumbTriedAt, hotIds, refreshThumbs } from './chooser.js';
import { paintContact } from './repair.js';

// Members of the shared state, read and written through.
const shared = ['st', 'lines', 'curLine', 'devices', 'selGame'];

// Module values, read only; each getter reads the live binding.
const readOnly = {
  busy: () => busy,
  thumbs: () => thumbs,
  thumbsRetryAt: () => thumbsRetryAt,
  coreThumbTriedAt: () => coreThumbTriedAt,
  hotIds: () => hotIds,
};

const actions = { esc, fmt, toast, cleanUser, curPort, go, switchLine, startGame, renderOut, showStudio, refreshThumbs, paintContact };

export function exposePage() {
  for (const name of shared)
    Object.defineProperty(window, name, { get: () => view[name], set: (value) => { view[name] = value; }, configurable: true });
  for (const [name, read] of Object.entries(readOnly)) Object.defineProperty(window, name, { get: read, configurable: true });
  for (const [name, action] of Object.entries(actions)) Object.defineProperty(window, name, { value: action, configurable: true });
}
