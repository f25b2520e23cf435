// Commentator lines: templates dealt without repeating too soon, names filled
// in, and sentences emitted in parts so that each part is read from the
// speech cache once it has been read before.

function shuffled(list) {
  const out = list.slice();
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

export function deck(lists) {
  const decks = new Map();

  function templates(kind) {
    const list = lists?.[kind];
    return Array.isArray(list) ? list : [];
  }

  function pick(kind) {
    const list = templates(kind);
    if (!list.length) return [];
    let current = decks.get(kind);
    // A game that swaps in a new list for a kind gets a deck of the new list.
    if (!current || current.source !== list || current.next >= current.cards.length) {
      const cards = shuffled(list);
      const last = current?.last;
      if (cards.length > 1 && cards[0] === last) {
        const j = 1 + Math.floor(Math.random() * (cards.length - 1));
        [cards[0], cards[j]] = [cards[j], cards[0]];
      }
      current = { source: list, cards, next: 0, last };
      decks.set(kind, current);
    }
    const card = current.cards[current.next++];
    current.last = card;
    return card;
  }

  return { pick, has: (kind) => templates(kind).length > 0 };
}

export function fill(template, names) {
  if (!Array.isArray(template)) return [];
  return template.map((part) => (typeof part === 'number' ? `${names?.[part] ?? ''}!` : part));
}

export function speak(ctx, type, data, parts, opts) {
  const given = opts ?? { read: 'always', gift: true };
  const options = { ...given, as: given.as || type };
  const pieces = Array.isArray(parts) ? parts.slice() : [];
  // The later parts go out first, so the core has read (and cached) them by
  // the time the page puts the sentence together.
  const sent = new Set();
  for (const part of pieces.slice(1)) {
    if (sent.has(part)) continue;
    sent.add(part);
    ctx.emit('castPart', { ttsText: part }, options);
  }
  return ctx.emit(
    type,
    { ...(data ?? {}), line: pieces.join(' '), parts: pieces, ttsText: pieces[0] ?? '' },
    options,
  );
}

export function rotation(list) {
  let order = [];
  let next = 0;
  return {
    next() {
      if (!Array.isArray(list) || !list.length) return null;
      if (next >= order.length) {
        order = list.slice().sort(() => Math.random() - 0.5);
        next = 0;
      }
      return order[next++];
    },
  };
}

// Every text a speech pre-reading tool should render, each once.
export function clips(...sources) {
  const texts = [];
  const found = new Set();
  const visited = new Set();
  function walk(value) {
    if (typeof value === 'string') {
      if (!found.has(value)) {
        found.add(value);
        texts.push(value);
      }
      return;
    }
    if (value === null || typeof value !== 'object' || visited.has(value)) return;
    visited.add(value);
    for (const item of Array.isArray(value) ? value : Object.values(value)) walk(item);
  }
  for (const source of sources) walk(source);
  return texts;
}
