// A small, synchronous stand-in for the parts of Node that rules scripts import:
// path, Buffer, fs, child_process, events and the music library. Everything goes
// through the host functions on __fw; nothing here caches or defers on its own.
const fw = globalThis.__fw;

const asText = (value) => (value === undefined || value === null ? '' : String(value));

// ---- path -----------------------------------------------------------------------

const base = fw.cwd();
const windowsStyle = /^[A-Za-z]:/.test(base) || base.includes('\\');
const sep = windowsStyle ? '\\' : '/';
const delimiter = windowsStyle ? ';' : ':';
const isSep = (c) => c === '/' || (windowsStyle && c === '\\');

function isAbsolute(p) {
  p = asText(p);
  return /^[A-Za-z]:[\\/]/.test(p) || /^[\\/]/.test(p);
}

function normalize(p) {
  p = asText(p).replace(/[\\/]/g, sep);
  const rootMatch = windowsStyle ? /^([A-Za-z]:)?(\\)?/.exec(p) : /^(\/)?/.exec(p);
  const root = rootMatch ? rootMatch[0] : '';
  const segments = [];
  for (const part of p.slice(root.length).split(sep)) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (segments.length > 0 && segments[segments.length - 1] !== '..') segments.pop();
      else if (!root) segments.push('..');
      continue;
    }
    segments.push(part);
  }
  const rest = segments.join(sep);
  if (root && rest) return root + rest;
  return root || rest || '.';
}

function join(...parts) {
  const kept = parts.filter((part) => part !== '' && part !== null && part !== undefined).map(String);
  if (kept.length === 0) return '.';
  return normalize(kept.join(sep));
}

function resolve(...parts) {
  let gathered = '';
  for (const part of parts) {
    const text = asText(part);
    if (isAbsolute(text)) gathered = text;
    else if (gathered === '') gathered = text;
    else if (text !== '') gathered = gathered + sep + text;
  }
  if (!isAbsolute(gathered)) gathered = fw.cwd() + sep + gathered;
  return normalize(gathered);
}

function stripTrailing(p) {
  while (p.length > 1 && isSep(p[p.length - 1])) p = p.slice(0, -1);
  return p;
}

function lastSep(p) {
  for (let i = p.length - 1; i >= 0; i--) if (isSep(p[i])) return i;
  return -1;
}

function dirname(p) {
  p = stripTrailing(asText(p));
  const at = lastSep(p);
  if (at < 0) return '.';
  if (at === 0) return p[0];
  const before = p.slice(0, at);
  if (/^[A-Za-z]:$/.test(before)) return before + p[at];
  return before;
}

function basename(p, ext) {
  p = stripTrailing(asText(p));
  let segment = p.slice(lastSep(p) + 1);
  if (ext !== undefined && ext !== null) {
    ext = String(ext);
    if (ext && segment.endsWith(ext) && segment !== ext) segment = segment.slice(0, -ext.length);
  }
  return segment;
}

function extname(p) {
  p = stripTrailing(asText(p));
  const segment = p.slice(lastSep(p) + 1);
  const dot = segment.lastIndexOf('.');
  return dot <= 0 ? '' : segment.slice(dot);
}

function relative(from, to) {
  const a = normalize(from).split(sep);
  const b = normalize(to).split(sep);
  let common = 0;
  while (common < a.length && common < b.length && a[common].toLowerCase() === b[common].toLowerCase()) common++;
  const up = a.slice(common).map(() => '..');
  return up.concat(b.slice(common)).join(sep);
}

const path = { sep, delimiter, isAbsolute, normalize, join, resolve, dirname, basename, extname, relative };
path.win32 = path;
path.posix = path;

// ---- Buffer ---------------------------------------------------------------------

class NodeBytes extends Uint8Array {
  toString(encoding) {
    return encoding === 'base64' ? fw.b64encode(this) : fw.utf8decode(this);
  }
}

class Buffer {
  static from(x, encoding) {
    if (x instanceof Uint8Array) {
      const copy = new NodeBytes(x.length);
      copy.set(x);
      return copy;
    }
    if (x instanceof ArrayBuffer) return new NodeBytes(x);
    if (Array.isArray(x)) return NodeBytes.from(x);
    const text = asText(x);
    return new NodeBytes(encoding === 'base64' ? fw.b64decode(text) : fw.utf8encode(text));
  }

  static isBuffer(x) {
    return x instanceof Uint8Array;
  }

  static concat(list) {
    const total = list.reduce((sum, part) => sum + part.length, 0);
    const out = new NodeBytes(total);
    let at = 0;
    for (const part of list) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }

  static byteLength(s) {
    return fw.utf8encode(asText(s)).byteLength;
  }

  static alloc(n) {
    return new NodeBytes(n);
  }
}

// ---- fs -------------------------------------------------------------------------

function fileError(code, p) {
  const error = new Error(`${code}: ${p}`);
  error.code = code;
  return error;
}

// What the file host functions accept as data: bytes as they are, other binary
// views as exactly the bytes they show, anything else as text.
function fileData(d) {
  if (d instanceof Uint8Array) return d;
  if (ArrayBuffer.isView(d)) return new Uint8Array(d.buffer, d.byteOffset, d.byteLength);
  return asText(d);
}

const fs = {
  existsSync(p) {
    return fw.fsExists(asText(p));
  },
  readFileSync(p, o) {
    p = asText(p);
    const encoding = typeof o === 'string' ? o : o && o.encoding;
    if (encoding) {
      const text = fw.fsReadText(p);
      if (text === undefined || text === null) throw fileError('ENOENT', p);
      return text;
    }
    const bytes = fw.fsReadBytes(p);
    if (bytes === undefined || bytes === null) throw fileError('ENOENT', p);
    return new NodeBytes(bytes);
  },
  writeFileSync(p, d) {
    p = asText(p);
    if (!fw.fsWrite(p, fileData(d))) throw fileError('EIO', p);
  },
  appendFileSync(p, d) {
    p = asText(p);
    if (!fw.fsAppend(p, fileData(d))) throw fileError('EIO', p);
  },
  readdirSync(p, o) {
    p = asText(p);
    const listing = fw.fsReaddir(p);
    if (listing === undefined || listing === null) throw fileError('ENOENT', p);
    const entries = JSON.parse(listing);
    if (o && o.withFileTypes) {
      return entries.map((entry) => ({
        name: entry.name,
        isFile: () => !entry.dir,
        isDirectory: () => entry.dir,
      }));
    }
    return entries.map((entry) => entry.name);
  },
  statSync(p) {
    p = asText(p);
    const text = fw.fsStat(p);
    if (text === undefined || text === null) throw fileError('ENOENT', p);
    const status = JSON.parse(text);
    const file = status.isFile;
    const dir = status.isDir;
    status.mtime = new Date(status.mtimeMs);
    status.isFile = () => file;
    status.isDirectory = () => dir;
    return status;
  },
  mkdirSync(p) {
    fw.fsMkdir(asText(p));
  },
  rmSync(p) {
    fw.fsRm(asText(p));
  },
  unlinkSync(p) {
    fw.fsRm(asText(p));
  },
  renameSync(a, b) {
    a = asText(a);
    if (!fw.fsRename(a, asText(b))) throw fileError('EIO', a);
  },
  copyFileSync(a, b) {
    a = asText(a);
    if (!fw.fsCopy(a, asText(b))) throw fileError('EIO', a);
  },
};
fs.lstatSync = fs.statSync;
fs.promises = {
  async writeFile(p, d) {
    return fs.writeFileSync(p, d);
  },
  async readFile(p, o) {
    return fs.readFileSync(p, o);
  },
  async rm(p) {
    return fs.rmSync(p);
  },
  async unlink(p) {
    return fs.rmSync(p);
  },
};

// ---- child_process ----------------------------------------------------------------

function finishLater(callback) {
  if (typeof callback === 'function') setTimeout(() => callback(null, '', ''), 0);
  return { on() { return this; }, kill() {} };
}

const child_process = {
  exec(cmd, o, cb) {
    const callback = typeof o === 'function' ? o : cb;
    fw.exec(asText(cmd));
    return finishLater(callback);
  },
  // The program gets its arguments one by one; no shell ever reads them.
  execFile(file, args, o, cb) {
    const list = Array.isArray(args) ? args.map(asText) : [];
    const callback = typeof args === 'function' ? args : typeof o === 'function' ? o : cb;
    fw.execFile(asText(file), JSON.stringify(list));
    return finishLater(callback);
  },
  spawn() {
    throw new Error('spawn không hỗ trợ trong FernwickCore');
  },
};

// ---- events -------------------------------------------------------------------------

class EventEmitter {
  constructor() {
    this._listeners = new Map();
  }

  on(name, fn) {
    if (!this._listeners.has(name)) this._listeners.set(name, []);
    this._listeners.get(name).push(fn);
    return this;
  }

  addListener(name, fn) {
    return this.on(name, fn);
  }

  once(name, fn) {
    const wrapper = (...args) => {
      this.off(name, wrapper);
      return fn.apply(this, args);
    };
    return this.on(name, wrapper);
  }

  off(name, fn) {
    const list = this._listeners.get(name);
    if (list) {
      const at = list.indexOf(fn);
      if (at >= 0) list.splice(at, 1);
    }
    return this;
  }

  removeListener(name, fn) {
    return this.off(name, fn);
  }

  removeAllListeners(name) {
    if (name === undefined) this._listeners.clear();
    else this._listeners.delete(name);
    return this;
  }

  emit(name, ...args) {
    const list = this._listeners.get(name);
    if (!list || list.length === 0) return false;
    for (const fn of [...list]) fn.apply(this, args);
    return true;
  }

  listenerCount(name) {
    const list = this._listeners.get(name);
    return list ? list.length : 0;
  }
}

// ---- music --------------------------------------------------------------------------

const AUDIO_EXT = ['.mp3', '.wav', '.m4a', '.aac', '.flac', '.ogg', '.opus', '.webm'];

if (!(globalThis.__musics instanceof Map)) globalThis.__musics = new Map();

function storeCall(handle, method, args) {
  const result = JSON.parse(fw.musicCall(handle, method, JSON.stringify(args)));
  if (result && typeof result === 'object' && result.__err) throw new Error(String(result.__err));
  return result;
}

class Music extends EventEmitter {
  constructor(o = {}) {
    super();
    this.h = fw.musicNew(JSON.stringify({ dir: o.dir, urlBase: o.urlBase ?? '', planFile: o.planFile, binDir: o.binDir }));
    this.dir = o.dir;
    this.log = typeof o.log === 'function' ? o.log : () => {};
    // The rules load that made the store, whose code its events run; 0 outside every load.
    this._load = fw.loadTag();
    globalThis.__musics.set(this.h, this);
  }

  scan() { return storeCall(this.h, 'scan', []); }
  entries() { return storeCall(this.h, 'entries', []); }
  playable() { return storeCall(this.h, 'playable', []); }
  keys() { return storeCall(this.h, 'keys', []); }
  state() { return storeCall(this.h, 'state', []); }
  setOrder(keys) { return storeCall(this.h, 'setOrder', [keys]); }
  toggle(key, on) { return storeCall(this.h, 'toggle', [key, on]); }
  remove(key) { return storeCall(this.h, 'remove', [key]); }
  retry(key) { return storeCall(this.h, 'retry', [key]); }
  addFiles(paths) { return storeCall(this.h, 'addFiles', [paths]); }

  addData(name, bytes) {
    const data = bytes instanceof Uint8Array ? bytes : Buffer.from(bytes);
    const result = JSON.parse(fw.musicAddData(this.h, asText(name), data));
    if (result && typeof result === 'object' && result.__err) throw new Error(String(result.__err));
    return result;
  }

  add(text) {
    return globalThis.__host.asyncCall((id) => fw.musicAdd(this.h, asText(text), id));
  }

  stop() {
    const result = storeCall(this.h, 'stop', []);
    globalThis.__musics.delete(this.h);
    return result;
  }

  // A store event reported by the core through __host.musicEvent.
  _storeEvent(kind, level, message) {
    if (kind === 'change') {
      this.emit('change');
    } else if (kind === 'log') {
      // A broken log function must not stop the store's reports; the core's log tells of it.
      try {
        this.log(level, message);
      } catch (error) {
        console.warn('[Nhạc] Hàm log của game bị lỗi:', error);
      }
    }
  }
}

function parseLinks(text) {
  return JSON.parse(fw.musicCall(0, 'parseLinks', JSON.stringify([asText(text)])));
}

// ---- globals --------------------------------------------------------------------------

globalThis.Buffer = Buffer;
if (typeof globalThis.process === 'undefined') {
  globalThis.process = { platform: 'linux', env: {}, cwd: () => fw.cwd(), versions: {}, on() {} };
}

export { path, Buffer, fs, child_process, EventEmitter, AUDIO_EXT, Music, parseLinks };
