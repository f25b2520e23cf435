// What the pages of the main window share: the core's status, the lines, the
// shown line and its last state, the game windows' status. The poll writes it;
// the pages read it and change only the members named below.
export const view = {
  // The first line's port until app:info tells the installation's own.
  basePort: 3001,
  // The remote viewing server's port until app:info tells the one it listens on.
  remotePort: 3090,
  core: { up: false, msg: '' },
  lines: [],
  curLine: 1,
  // The shown line's last state (a core.getState answer), or null.
  st: null,
  gs: { electron: {}, chrome: [], autoOpen: {} },
  // The sound outputs of the machine; null until they are asked.
  devices: null,
  // The game the user picked on a line before starting it, by line.
  selGame: {},
  // The line whose settings fill the form fields; 0 lets the next drawing fill them again.
  filledLine: 0,
  page: 'live',
};

export const EULER_MASK = '********';

export const OUT_BASE = [
  ['speaker', 'Loa máy'],
  ['cable', 'VB-Cable (vào live)'],
  ['source', 'Tiếng đi thẳng vào OBS (không cần cáp)'],
];

export function summaryOf(id) {
  return view.lines.find((l) => l && l.id === id);
}

export function portOf(id) {
  const entry = summaryOf(id);
  return entry && entry.port ? entry.port : view.basePort + id - 1;
}

export function curPort() { return portOf(view.curLine); }
export function curSummary() { return summaryOf(view.curLine); }
