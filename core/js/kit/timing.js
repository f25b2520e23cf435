// Per-viewer cooldowns, a coalescing delayed call and a share counter. Timers
// are the host layer's, so everything fires on the line thread.

function millis(ms) {
  const value = Number(typeof ms === 'function' ? ms() : ms);
  return value >= 0 ? value : 0;
}

// The length is read at every use, so a changed setting applies at once.
export function cooldown(ms, max = 5000) {
  const marks = new Map();
  const cap = Number(max) >= 1 ? Number(max) : 5000;

  function left(key) {
    if (!marks.has(key)) return 0;
    return Math.max(0, marks.get(key) + millis(ms) - Date.now());
  }

  function ready(key) {
    return !marks.has(key) || Date.now() - marks.get(key) >= millis(ms);
  }

  function mark(key) {
    marks.delete(key);
    marks.set(key, Date.now());
    while (marks.size > cap) marks.delete(marks.keys().next().value);
  }

  function ok(key) {
    if (!ready(key)) return false;
    mark(key);
    return true;
  }

  return { ready, mark, ok, left, clear: () => marks.clear() };
}

export function soon(fn, ms = 1500) {
  let timer = null;

  function fire() {
    timer = null;
    fn();
  }

  function run() {
    if (timer === null) timer = setTimeout(fire, millis(ms));
  }
  run.flush = () => {
    if (timer === null) return;
    clearTimeout(timer);
    fire();
  };
  run.cancel = () => {
    if (timer === null) return;
    clearTimeout(timer);
    timer = null;
  };
  return run;
}

// Counts live in a store that the game keeps (normally its state), so a
// share half filled survives a restart.
export function meter(per) {
  function share() {
    const value = Number(typeof per === 'function' ? per() : per);
    return value >= 1 ? value : 1;
  }

  function count(store, key) {
    return Number(store[key]) || 0;
  }

  function add(store, key, n = 1) {
    const size = share();
    const step = Number(n) || 0;
    const next = Math.min(size, count(store, key) + step);
    store[key] = next;
    return next >= size;
  }

  return {
    add,
    full: (store, key) => count(store, key) >= share(),
    take: (store, key) => {
      store[key] = 0;
    },
  };
}
