// Finding names (provinces, teams, characters) in viewers' comments. Viewers
// type without diacritics, glue words together, stretch letters ("hoaaaa")
// and slip on the keyboard, so a name is looked for in three ever looser
// passes, and the loosest one only ever guesses on short comments.

const COMBINING_MARKS = /[\u0300-\u036f]/g;

function withoutMarks(text) {
  return String(text)
    .normalize('NFD')
    .replace(COMBINING_MARKS, '')
    .replace(/đ/g, 'd')
    .replace(/Đ/g, 'D')
    .toLowerCase();
}

// Must give the same text as the `plain` the core puts on every comment, so
// that a phrase test written against one works against the other.
export function toPlain(text) {
  const plain = withoutMarks(text ?? '').replace(/[^a-z0-9]+/g, ' ').trim();
  return ' ' + plain + ' ';
}

function unrepeat(text) {
  return text.replace(/([a-z])\1+/g, '$1');
}

export function squeeze(s) {
  return unrepeat(String(s ?? '').replace(/[^a-z]/g, ''));
}

// Optimal string alignment distance: a swap of neighbours is one slip, which
// is how "ngehan" is typed for "nghean".
export function typoDist(a, b, max) {
  a = String(a ?? '');
  b = String(b ?? '');
  const limit = typeof max === 'number' && max >= 0 ? max : Infinity;
  if (Math.abs(a.length - b.length) > limit) return limit + 1;
  const rows = a.length + 1;
  const cols = b.length + 1;
  const d = [];
  for (let i = 0; i < rows; i++) {
    d.push(new Array(cols).fill(0));
    d[i][0] = i;
  }
  for (let j = 0; j < cols; j++) d[0][j] = j;
  for (let i = 1; i < rows; i++) {
    for (let j = 1; j < cols; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      let best = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) {
        best = Math.min(best, d[i - 2][j - 2] + 1);
      }
      d[i][j] = best;
    }
  }
  return d[a.length][b.length];
}

function sameLetters(a, b) {
  return a.length === b.length && [...a].sort().join('') === [...b].sort().join('');
}

function padded(plain) {
  const text = String(plain ?? '');
  return text.startsWith(' ') && text.endsWith(' ') ? text : ' ' + text.trim() + ' ';
}

export function createMatcher(entries, options = {}) {
  const list = Array.isArray(entries) ? entries : [];
  const opts = options ?? {};

  const names = {};
  const ids = [];
  const keys = [];
  for (const [id, name, keywords] of list) {
    names[id] = name;
    ids.push(id);
    for (const keyword of Array.isArray(keywords) ? keywords : []) keys.push([String(keyword), id]);
  }
  // Longest first, so "ba ria vung tau" wins over "ba ria"; sort is stable,
  // so equal lengths keep the order of the entries.
  keys.sort((x, y) => y[0].length - x[0].length);

  const squeezedKeys = keys.map(([keyword, id]) => [squeeze(keyword), id]);
  const unrepeatedKeys = keys.map(([keyword, id]) => [unrepeat(keyword), id]);
  const joined = new Map();
  for (const [keyword, id] of squeezedKeys) {
    if (keyword.length >= 6) joined.set(keyword, id);
  }
  const notNames = new Set();
  for (const text of opts.notNames ?? []) {
    notNames.add(String(text));
    notNames.add(squeeze(text));
  }
  const filler = new Set((opts.filler ?? []).map(String));

  function exact(plain) {
    for (const [keyword, id] of keys) {
      if (plain.includes(' ' + keyword + ' ')) return id;
    }
    return null;
  }

  function inSentence(plain) {
    const text = padded(plain);
    const stretched = unrepeat(text);
    for (const [keyword, id] of unrepeatedKeys) {
      if (stretched.includes(' ' + keyword + ' ')) return id;
    }
    for (const word of text.split(/\s+/)) {
      if (!word) continue;
      const id = joined.get(squeeze(word));
      if (id !== undefined) return id;
    }
    return null;
  }

  function fuzzy(plain) {
    const words = padded(plain).replace(/[0-9]/g, ' ').split(/\s+/).filter(Boolean);
    const kept = words.filter((word) => !filler.has(word));
    const candidates = [];
    for (const group of [words, kept]) {
      if (group.length < 1 || group.length > 4) continue;
      const candidate = squeeze(group.join(''));
      if (!candidates.includes(candidate)) candidates.push(candidate);
    }

    let best = 3;
    let guess = null;
    let tie = false;
    for (const candidate of candidates) {
      if (candidate.length < 2 || notNames.has(candidate)) continue;
      for (const [keyword, id] of squeezedKeys) {
        if (keyword === candidate) return id;
        if (keyword.length < 5 || keyword[0] !== candidate[0]) continue;
        const allowed = keyword.length >= 9 ? 2 : 1;
        const distance = typoDist(candidate, keyword, allowed);
        if (distance > allowed) continue;
        // Short names only forgive swapped letters: "nghe anh" sounds like
        // "nghean" but is a different phrase.
        if (keyword.length < 7 && !sameLetters(candidate, keyword)) continue;
        if (distance < best) {
          best = distance;
          guess = id;
          tie = false;
        } else if (distance === best && id !== guess) {
          tie = true;
        }
      }
    }
    return tie ? null : guess;
  }

  function find(c) {
    const plain =
      c !== null && typeof c === 'object'
        ? padded(typeof c.plain === 'string' ? c.plain : toPlain(c.text))
        : toPlain(c);
    return exact(plain) ?? inSentence(plain) ?? fuzzy(plain);
  }

  return {
    find,
    inSentence,
    fuzzy,
    name: (id) => (Object.hasOwn(names, id) ? names[id] : undefined),
    names,
    ids,
    entries: list,
    keys,
  };
}
