// The host layer: the globals every line's machine offers (timers, console,
// queueMicrotask), the `ctx` handed to a game's rules, and `__host`, the only
// way the core reaches a game. Data crosses as JSON texts, never as objects.
import * as kitModule from 'fw:kit/index.js';

const fw = globalThis.__fw;
const kit = kitModule.kit ?? {};

const asText = (value) => (value === undefined || value === null ? '' : String(value));

// A thrown value whose reading throws again (a revoked proxy, a getter of `message`
// that throws) still has to be told as something, or the call it ended goes unanswered.
const unreadableText = 'Lỗi JS không đọc được';

// How a value reads in the log. Errors show their message over their stack, because
// the engine's stack text names only the places.
function textForm(value) {
  try {
    return describe(value);
  } catch {
    return unreadableText;
  }
}

function describe(value) {
  if (typeof value === 'string') return value;
  if (value !== null && value !== undefined && (typeof value === 'object' || typeof value === 'function') && 'stack' in value) {
    const stack = asText(value.stack);
    const message = typeof value.message === 'string' ? value.message : '';
    if (message && !stack.startsWith(message)) return stack ? `${message}\n${stack}` : message;
    return stack;
  }
  try {
    const json = JSON.stringify(value);
    return json === undefined ? '' : json;
  } catch {
    try {
      return String(value);
    } catch {
      return '';
    }
  }
}

const joinForm = (values) => values.map(textForm).join(' ');

// The engine's own errors for memory, size and recursion in the user's words; undefined
// for every other value, so that a game's own errors keep the words it gave them.
function engineText(error) {
  try {
    return fw.errorText(error);
  } catch {
    return undefined;
  }
}

// How a caught error reads in the log.
function faultForm(error) {
  const own = engineText(error);
  if (own === undefined) return textForm(error);
  let stack = '';
  try {
    stack = asText(error.stack);
  } catch {
    stack = '';
  }
  return stack ? `${own}\n${stack}` : own;
}

// JSON of a result: undefined reads as null, a value JSON cannot write as null,
// and a value without JSON form (a function) as undefined.
function jsonOf(value) {
  if (value === undefined) return 'null';
  try {
    return JSON.stringify(value);
  } catch {
    return 'null';
  }
}

const parseOr = (text, fallback) => (text === undefined || text === null || text === '' ? fallback : JSON.parse(text));
const deepCopy = (value) => JSON.parse(JSON.stringify(value));

// ---- the running game -------------------------------------------------------------

const HOST = 'host';
const cfg = {}; // one instance for the machine's life, refilled in place
const game = {
  info: null,
  rules: null,
  generation: 0, // which load the running rules came from
  state: {},
  lines: {},
  staged: null,
  saveTimer: 0,
  saveLatest: 0,
  pendingTurn: null,
};
let generations = 0;

// ---- loads ---------------------------------------------------------------------------

// Every rules load has its generation; 0 stands for the core's own code. The machine
// runs a promise job as the load that queued it and drops the jobs of a load that has
// ended, so that, with its timers and its pending host calls gone too, nothing of it
// runs again and all it holds can be collected.
let stagedLoad = 0; // the load staged, or being staged, beside the running one

function runningLoad() {
  return game.rules ? game.generation : 0;
}

function isEnded(owner) {
  return typeof owner === 'number' && owner !== 0 && owner !== runningLoad() && owner !== stagedLoad;
}

function publishLoads() {
  fw.liveLoads(runningLoad(), stagedLoad);
}

function asLoad(load, work) {
  const before = fw.loadTag(load);
  try {
    return work();
  } finally {
    fw.loadTag(before);
  }
}

const endedText = 'Lượt nạp luật này của game đã kết thúc (game đã dừng hoặc đã nạp lại), nên lệnh của nó không còn tác dụng';

function refill(target, values) {
  for (const key of Object.keys(target)) delete target[key];
  if (values && typeof values === 'object') Object.assign(target, values);
}

// ---- timers -------------------------------------------------------------------------

// Each timer remembers which load armed it, so that a game's timers end with the
// game: when it is unloaded, and when a reload swaps in new rules.
const timers = new Map();
let timerSeq = 0;
let armingOwner = null;
// Timers armed outside every call of the core: the body of a rules module being
// evaluated, or a promise job. Whose they are is settled by the next call: a stage
// gives them to the load it makes (the module body ran just before it), an unstage
// ends them with the load that failed, any other call gives them to the running game.
let hostDepth = 0;
let loose = [];

function delayOf(ms) {
  const n = Number(ms);
  return Number.isNaN(n) || n < 0 ? 0 : n;
}

// Who arms a timer, or starts a host call, now: the load whose code runs; outside every
// load (a module body, a job of the core's own) nobody yet.
function ownerNow() {
  const load = fw.loadTag();
  if (load !== 0) return load;
  return hostDepth > 0 ? runningOwner() : null;
}

function arm(fn, ms, args, repeat) {
  const id = ++timerSeq;
  const delay = delayOf(ms);
  const owner = armingOwner ?? ownerNow();
  // An ended load's timer is never armed.
  if (isEnded(owner)) return id;
  timers.set(id, { fn, args, delay, repeat, owner });
  if (owner === null) loose.push(id);
  fw.timer(id, delay);
  return id;
}

function clearTimer(handle) {
  const id = handle !== null && typeof handle === 'object' ? handle.__id : handle;
  if (timers.delete(id)) fw.clearTimer(id);
}

function withOwner(owner, work) {
  const before = armingOwner;
  armingOwner = owner;
  try {
    return work();
  } finally {
    armingOwner = before;
  }
}

function runningOwner() {
  return game.rules ? game.generation : 0;
}

// `owner` null ends the loose timers and host calls.
function claimLoose(owner) {
  if (loose.length === 0 && looseRequests.length === 0) return;
  const claimed = loose;
  loose = [];
  for (const id of claimed) {
    const timer = timers.get(id);
    if (!timer) continue;
    if (owner !== null) {
      timer.owner = owner;
    } else {
      timers.delete(id);
      fw.clearTimer(id);
    }
  }
  const requests = looseRequests;
  looseRequests = [];
  for (const id of requests) {
    const request = pending.get(id);
    if (!request) continue;
    if (owner !== null) request.owner = owner;
    else pending.delete(id);
  }
}

function cancelTimers(shouldCancel) {
  for (const [id, timer] of [...timers]) {
    if (timer.owner !== HOST && shouldCancel(timer.owner)) {
      timers.delete(id);
      fw.clearTimer(id);
    }
  }
}

// The loads that `shouldEnd` names end: their timers and the host calls they wait on go,
// unsettled, and the machine drops their jobs.
function endLoads(shouldEnd) {
  cancelTimers(shouldEnd);
  for (const [id, request] of [...pending]) {
    if (request.owner !== null && shouldEnd(request.owner)) pending.delete(id);
  }
  publishLoads();
  // A music store's events would call into the load that made it.
  const musics = globalThis.__musics;
  if (musics instanceof Map) {
    for (const [handle, store] of [...musics]) if (store && isEnded(store._load)) musics.delete(handle);
  }
}

const loadOf = (owner) => (typeof owner === 'number' ? owner : 0);

function fire(id) {
  const timer = timers.get(id);
  if (!timer) return;
  if (isEnded(timer.owner)) {
    timers.delete(id);
    fw.clearTimer(id);
    return;
  }
  if (timer.repeat) fw.timer(id, timer.delay);
  else timers.delete(id);
  try {
    asLoad(loadOf(timer.owner), () => withOwner(timer.owner, () => timer.fn.apply(undefined, timer.args)));
  } catch (error) {
    fw.warn('[Hẹn giờ] ' + faultForm(error));
  }
}

globalThis.setTimeout = (fn, ms, ...args) => arm(fn, ms, args, false);
globalThis.setInterval = (fn, ms, ...args) => arm(fn, ms, args, true);
globalThis.setImmediate = (fn, ...args) => arm(fn, 0, args, false);
globalThis.clearTimeout = clearTimer;
globalThis.clearInterval = clearTimer;
globalThis.queueMicrotask = (fn) => {
  Promise.resolve().then(() => fn());
};
globalThis.console = {
  log: (...values) => fw.log(joinForm(values)),
  info: (...values) => fw.log(joinForm(values)),
  warn: (...values) => fw.warn(joinForm(values)),
  error: (...values) => fw.warn(joinForm(values)),
  debug: () => {},
};

// ---- saving the state -------------------------------------------------------------------

// A save that fails is tried again at the next one; the last save, when the game
// closes, has no next one, so its failure is told. The saves on the way leave the disk
// to the writer thread, whose wait for the disk would otherwise stall the line's events;
// the last one waits for its outcome, and lands after them.
function writeState(closing) {
  if (!game.info) return;
  let written = false;
  try {
    const file = asText(game.info.stateFile);
    const text = JSON.stringify(game.state, null, 1);
    written = closing ? fw.fsWriteInTurn(file, text) : fw.fsWriteQueued(file, text);
  } catch {
    written = false;
  }
  if (!written && closing) fw.warn(`[Game] Không lưu được state.json của ${runningId()}`);
}

// The quiet wait alone never ends while the game keeps changing its state, so the first
// change after a write also arms a latest moment that later changes do not move.
const saveQuietMs = 1200;
const saveLatestMs = 5000;

function saveNow() {
  cancelSave();
  writeState();
}

function scheduleSave() {
  if (!game.info) return;
  if (game.saveTimer) clearTimer(game.saveTimer);
  game.saveTimer = withOwner(HOST, () => arm(saveNow, saveQuietMs, [], false));
  if (!game.saveLatest) game.saveLatest = withOwner(HOST, () => arm(saveNow, saveLatestMs, [], false));
}

function cancelSave() {
  if (game.saveTimer) clearTimer(game.saveTimer);
  if (game.saveLatest) clearTimer(game.saveLatest);
  game.saveTimer = 0;
  game.saveLatest = 0;
}

// ---- asynchronous host calls ----------------------------------------------------------

// Each pending call remembers the load that waits on it; a call started outside every
// load is settled to the next load like a loose timer.
const pending = new Map();
let requestSeq = 0;
let looseRequests = [];

function asyncCall(start, load) {
  const owner = load ?? armingOwner ?? ownerNow();
  // An ended load waits for ever, on a promise that nothing holds but itself.
  if (isEnded(owner)) return new Promise(() => {});
  const id = ++requestSeq;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject, owner });
    if (owner === null) looseRequests.push(id);
    try {
      start(id);
    } catch (error) {
      reject(error);
    }
  });
}

// ---- ctx ---------------------------------------------------------------------------------

function makeCtx(info, load) {
  const gameInfo = { id: info.id, dir: info.dir, dataDir: info.dataDir, meta: info.meta };
  const logName = () => (info.meta && info.meta.name) || info.id;
  // Once its load has ended, a ctx reaches nothing of the line: the state, the board and
  // the pages it would touch are another game's, or none.
  const live = () => {
    if (isEnded(load)) throw new Error(endedText);
  };
  const ctx = {
    game: gameInfo,
    get state() {
      live();
      return game.state;
    },
    save: () => scheduleSave(),
    emit(type, data, opts) {
      const event = JSON.parse(fw.emit(asText(type), JSON.stringify(data ?? {}), JSON.stringify(opts ?? {})));
      scheduleSave();
      return event;
    },
    broadcastState: () => fw.broadcastState(),
    say(text, prio) {
      const priority = Number(prio) || 1;
      return asyncCall((id) => fw.say(asText(text), priority, id), load);
    },
    sanitizeName: (v) => fw.sanitizeName(asText(v)),
    sanitizeText: (v) => fw.sanitizeText(asText(v)),
    isToxic: (v) => fw.isToxic(asText(v)),
    viPlain: (v) => fw.viPlain(asText(v)),
    setDefaultName: (v) => fw.setDefaultName(asText(v)),
    reloadScreens: () => fw.reloadScreens(),
    connected: () => fw.connected(),
    ttsBusy: () => fw.ttsBusy(),
    board: {
      add(key, name, avatar, coins) {
        const n = Number(coins);
        return fw.boardAdd(asText(key), asText(name), asText(avatar), Number.isNaN(n) ? 0 : n);
      },
      top(n) {
        return JSON.parse(fw.boardTop(Number(n) || 20));
      },
      reset: () => fw.boardReset(),
    },
    markDonor(key) {
      if (key) fw.markDonor(String(key));
    },
    isGifter: (key) => fw.isGifter(asText(key)),
    viewerCount: () => fw.viewerCount(),
    lastRealAt: () => fw.lastRealAt(),
    isSim: () => fw.isSim(),
    realActiveCount: (ms) => fw.realActiveCount(Number(ms) || 90000),
    simulate(fn) {
      fw.simBegin();
      try {
        return fn();
      } finally {
        fw.simEnd();
      }
    },
    get settings() {
      live();
      return JSON.parse(fw.settings());
    },
    kit,
    get cfg() {
      live();
      return cfg;
    },
    setCfg: (values) => JSON.parse(fw.setCfg(JSON.stringify(values ?? {}))),
    cfgChanged: (key) => fw.cfgChanged(asText(key)),
    get lines() {
      live();
      return game.lines;
    },
    log: (...values) => fw.log(`[${logName()}] ${joinForm(values)}`),
    reloadVoices: () => fw.reloadVoices(),
  };
  guardMembers(ctx, live, ['game', 'kit', 'say']);
  guardMembers(ctx.board, live, []);
  return ctx;
}

// Every function of `object` but those named checks `live` first (the getters do it themselves).
function guardMembers(object, live, open) {
  for (const [name, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(object))) {
    if (open.includes(name)) continue;
    if (typeof descriptor.value === 'function') {
      const fn = descriptor.value;
      descriptor.value = function (...args) {
        live();
        return fn.apply(this, args);
      };
      Object.defineProperty(object, name, descriptor);
    }
  }
}

// ---- __host --------------------------------------------------------------------------

const STATE_MARK = '\u0000state';
const CFG_MARK = '\u0000cfg';

function runningId() {
  return game.info ? game.info.id : '';
}

function errorMessage(error) {
  const own = engineText(error);
  if (own !== undefined) return own;
  let text = '';
  try {
    if (error && typeof error.message === 'string' && error.message) return error.message;
    text = String(error);
  } catch {
    return unreadableText;
  }
  return text || 'lỗi';
}

function becomeRunning(staged) {
  game.info = staged.info;
  game.rules = staged.rules;
  game.generation = staged.generation;
  game.staged = null;
  stagedLoad = 0;
  game.pendingTurn = null;
  // The rules that ran before, and loads that never ran, end here.
  endLoads((owner) => owner !== staged.generation);
}

const host = {
  stage(factory, infoText) {
    const info = JSON.parse(infoText);
    const replaced = stagedLoad;
    game.staged = null;
    const generation = ++generations;
    stagedLoad = generation;
    if (replaced !== 0 && replaced !== runningLoad()) endLoads((owner) => owner === replaced);
    else publishLoads();
    claimLoose(generation);
    let rules = factory;
    if (typeof factory === 'function') {
      const ctx = makeCtx(info, generation);
      rules = asLoad(generation, () => withOwner(generation, () => factory(ctx)));
    }
    if (rules === undefined || rules === null) rules = {};
    game.staged = { info, rules, generation };
    return jsonOf({
      hasWelcome: typeof rules.welcomeLine === 'function',
      defaultState: rules.defaultState || {},
    });
  },

  commit(stateText, cfgText, linesText) {
    if (!game.staged) throw new Error('Chưa có bộ luật nào chờ nạp');
    const state = parseOr(stateText, {});
    const values = parseOr(cfgText, {});
    const lines = parseOr(linesText, {});
    becomeRunning(game.staged);
    game.state = state;
    refill(cfg, values);
    game.lines = lines;
  },

  swap(cfgText, linesText) {
    if (!game.staged) throw new Error('Chưa có bộ luật nào chờ nạp');
    const values = parseOr(cfgText, {});
    const lines = parseOr(linesText, {});
    const staged = game.staged;
    becomeRunning(staged);
    const state = game.state;
    if (staged.rules.defaultState && state && typeof state === 'object') {
      let fresh = null;
      try {
        fresh = deepCopy(staged.rules.defaultState);
      } catch {
        fresh = null;
      }
      if (fresh && typeof fresh === 'object') {
        for (const key of Object.keys(fresh)) {
          if (!Object.prototype.hasOwnProperty.call(state, key)) state[key] = fresh[key];
        }
      }
    }
    refill(cfg, values);
    game.lines = lines;
  },

  unstage() {
    claimLoose(null);
    const generation = stagedLoad;
    game.staged = null;
    stagedLoad = 0;
    if (generation !== 0 && generation !== runningLoad()) endLoads((owner) => owner === generation);
    else publishLoads();
  },

  unload() {
    cancelSave();
    if (game.info) writeState(true);
    game.rules = null;
    game.info = null;
    game.state = {};
    game.pendingTurn = null;
    endLoads((owner) => stagedLoad === 0 || owner !== stagedLoad);
  },

  resetState() {
    let fresh = {};
    const defaults = game.rules && game.rules.defaultState;
    if (defaults) {
      try {
        fresh = deepCopy(defaults);
      } catch {
        fresh = {};
      }
    }
    game.state = fresh;
    scheduleSave();
  },

  setCfg(valuesText) {
    refill(cfg, JSON.parse(valuesText));
  },

  call(name, argsText) {
    const rules = game.rules;
    if (!rules) return undefined;
    const fn = rules[name];
    if (typeof fn !== 'function') return undefined;
    const parsed = parseOr(argsText, []);
    const args = (Array.isArray(parsed) ? parsed : []).map((arg) => (arg === STATE_MARK ? game.state : arg === CFG_MARK ? cfg : arg));
    const id = runningId();
    try {
      return jsonOf(fn.apply(rules, args));
    } catch (error) {
      fw.warn(`[${id}] lỗi ${name}: ${faultForm(error)}`);
      return undefined;
    }
  },

  has(name) {
    return !!game.rules && typeof game.rules[name] === 'function';
  },

  prop(name) {
    if (!game.rules) return 'null';
    return jsonOf(game.rules[name]);
  },

  comment(text) {
    const comment = JSON.parse(text);
    const lower = asText(comment.lower);
    const plain = asText(comment.plain);
    comment.has = (...phrases) => phrases.some((phrase) => plain.includes(` ${phrase} `));
    comment.word = (re) => re.test(` ${lower.replace(/[^\p{L}\p{M}\p{N}]+/gu, ' ')} `);
    game.pendingTurn = null;
    const none = JSON.stringify({ kind: 'none' });
    const rules = game.rules;
    if (!rules || typeof rules.onComment !== 'function') return none;
    let answer;
    try {
      answer = rules.onComment(comment);
    } catch (error) {
      fw.warn(`[${runningId()}] lỗi onComment: ${faultForm(error)}`);
      return none;
    }
    let turn = null;
    let limited = true;
    let noCd = false;
    if (answer !== null && answer !== undefined && typeof answer.run === 'function') {
      turn = { fn: answer.run, self: answer };
      limited = answer.limit !== false;
      noCd = !limited && answer.cooldown === false;
    } else if (typeof answer === 'function') {
      turn = { fn: answer, self: rules };
    }
    if (!turn) return none;
    game.pendingTurn = turn;
    return JSON.stringify({ kind: 'run', limited, noCd });
  },

  runPending() {
    const turn = game.pendingTurn;
    game.pendingTurn = null;
    if (!turn) return false;
    try {
      return !!turn.fn.call(turn.self);
    } catch (error) {
      fw.warn('[Game] lỗi khi chạy lượt lễ: ' + faultForm(error));
      return false;
    }
  },

  rpc(name, paramsText, id) {
    const table = game.rules && game.rules.rpc;
    if (!table || typeof table[name] !== 'function') return false;
    const owner = runningOwner();
    // Queued as the running load's, so a reload or a stop before its turn drops it; the
    // core answers the calls of rules that are gone.
    Promise.resolve()
      .then(() => withOwner(owner, () => table[name].call(table, parseOr(paramsText, {}))))
      .then(
        (value) => fw.done(id, jsonOf(value) ?? 'null'),
        (error) => fw.fail(id, errorMessage(error)),
      );
    return true;
  },

  fire,

  // The core calls this right after it cut a call off: none of that call's finally
  // blocks ran, so the marks they undo would stay and pass the dead call's owner on to
  // every timer armed later (a reload's module-level ones among them, which the swap
  // then ends). Outside every call, none of them is set.
  recover() {
    hostDepth = 0;
    armingOwner = null;
    fw.simEnd();
  },

  // Settled as the load that waits, so that what runs on is that load's; a load that
  // ended has no calls left here.
  resolve(id, valueText) {
    const request = pending.get(id);
    if (!request) return;
    pending.delete(id);
    const value = JSON.parse(valueText);
    asLoad(loadOf(request.owner), () => request.resolve(value));
  },

  reject(id, message) {
    const request = pending.get(id);
    if (!request) return;
    pending.delete(id);
    asLoad(loadOf(request.owner), () => request.reject(new Error(message)));
  },

  musicEvent(handle, kind, first, second) {
    const musics = globalThis.__musics;
    const store = musics instanceof Map ? musics.get(handle) : undefined;
    if (!store || typeof store._storeEvent !== 'function' || isEnded(store._load)) return;
    asLoad(loadOf(store._load), () => store._storeEvent(kind, first, second));
  },

  asyncCall,
};

// Every call of the core settles the loose timers first (stage and unstage do it
// themselves) and runs as the running load, so that what it arms and queues is the
// running game's, unless it says otherwise (a timer runs as its owner, a settled call
// as its waiter, a stage's factory as the new load). `has` and `asyncCall` are the
// scripts' own and stay as they are; `recover` sets the marks itself.
for (const [name, entry] of Object.entries(host)) {
  if (name === 'has' || name === 'asyncCall' || name === 'recover') continue;
  const settles = name !== 'stage' && name !== 'unstage';
  host[name] = function (...args) {
    if (settles) claimLoose(runningOwner());
    hostDepth++;
    try {
      return asLoad(runningLoad(), () => entry.apply(this, args));
    } finally {
      hostDepth--;
    }
  };
}

globalThis.__host = host;
