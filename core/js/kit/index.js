// The rules kit: pieces that more than one game needs. It holds no state of
// its own; every piece keeps its state in what it returns or in objects the
// game passes in (normally parts of the game state, to survive a restart).

import { createMatcher, toPlain, typoDist, squeeze } from './match.js';
import { provinces } from './provinces.js';
import { gifts } from './gifts.js';
import { cooldown, soon, meter } from './timing.js';
import { deck, fill, speak, rotation, clips } from './caster.js';
import { rounds } from './rounds.js';

const FIRST_NAMES = ['Lan', 'Minh', 'Tú', 'Hà', 'Khoa', 'Vy', 'Nam', 'Thảo'];
const FAMILY_NAMES = ['Nguyễn', 'Trần', 'Lê', 'Phạm', 'Hoàng'];

function simUser(pool = 40) {
  const size = Number(pool) >= 1 ? Math.floor(Number(pool)) : 40;
  const n = Math.floor(Math.random() * size);
  const key = 'sim_' + n;
  return {
    user: FIRST_NAMES[n % 8] + ' ' + FAMILY_NAMES[n % 5],
    uniqueId: key,
    key,
    avatar: '',
  };
}

function pickOne(list) {
  if (!list || !list.length) return undefined;
  return list[Math.floor(Math.random() * list.length)];
}

function keyOf(o) {
  for (const field of ['key', 'uniqueId', 'user']) {
    const value = o?.[field];
    if (value === undefined || value === null) continue;
    const text = String(value);
    // Cut by code points, so a name never ends in half an emoji.
    if (text !== '') return Array.from(text).slice(0, 60).join('');
  }
  return '';
}

export const kit = {
  match: { create: createMatcher, toPlain, typoDist, squeeze },
  provinces,
  gifts,
  cooldown,
  soon,
  meter,
  deck,
  fill,
  speak,
  rotation,
  clips,
  rounds,
  simUser,
  pickOne,
  keyOf,
};
