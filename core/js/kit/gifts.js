// Gift helpers: Vietnamese names to read out, a guard against gifts that the
// live room replays after a reconnect, and a batcher that turns a burst of
// gifts into one thank-you sentence.

const NAMES = {
  'rose': 'hoa hồng',
  'rosa': 'hoa hồng',
  'hamsa protect': 'bàn tay may mắn',
  'treasure clover': 'cỏ bốn lá',
  'heart me': 'trái tim',
  'hand hearts': 'trái tim',
  'hearts': 'trái tim',
  'love you so much': 'lời yêu thương',
  "you're awesome": 'lời khen',
  'wink wink': 'cái nháy mắt',
  'tiktok': 'quà TikTok',
  'finger heart': 'bắn tim',
  'lucky pig': 'heo may mắn',
  'ice cream': 'kem',
  'ice cream cone': 'kem',
  'doughnut': 'bánh donut',
  'donut': 'bánh donut',
  'hat': 'chiếc mũ',
  'cap': 'chiếc mũ',
  'sunglasses': 'kính râm',
  'perfume': 'nước hoa',
  'confetti': 'pháo giấy',
  'corgi': 'chó corgi',
  'swan': 'thiên nga',
  'money gun': 'súng tiền',
  'lightning bolt': 'tia sét',
  'coral': 'san hô',
  'galaxy': 'thiên hà',
  'lion': 'sư tử',
  'universe': 'vũ trụ',
};

const GENERIC = 'quà';

// An unknown gift falls back rather than being read out in English.
function vi(name, fallback = GENERIC) {
  const key = String(name ?? '').trim().toLowerCase();
  return Object.hasOwn(NAMES, key) ? NAMES[key] : fallback;
}

function giftId(gift) {
  const group = String(gift?.groupId ?? '');
  if (!/^[1-9][0-9]*$/.test(group)) return null;
  return group + ':' + String(gift.repeatCount);
}

// The list lives in the game state, so the guard also holds across a restart.
function seen(list, gift, max = 300) {
  const id = giftId(gift);
  if (id === null || !Array.isArray(list)) return false;
  if (list.includes(id)) return true;
  list.push(id);
  const cap = Number(max) >= 0 ? Number(max) : 300;
  while (list.length > cap) list.shift();
  return false;
}

function waitOf(ms) {
  const value = Number(typeof ms === 'function' ? ms() : ms);
  return value >= 0 ? value : 0;
}

function giverOf(gift) {
  return String(gift?.key || gift?.uniqueId || gift?.user || '');
}

function thanks({ ms, flush } = {}) {
  const open = new Map();

  function close(key, batch) {
    if (open.get(key) !== batch) return;
    open.delete(key);
    if (typeof flush === 'function') {
      flush(key, { who: [...batch.givers.values()], coins: batch.coins });
    }
  }

  function add(key, gift) {
    let batch = open.get(key);
    if (!batch) {
      batch = { givers: new Map(), coins: 0, timer: null };
      open.set(key, batch);
      // The batch closes a fixed time after it opened; a long streak must
      // not hold the thank-you back.
      const opened = batch;
      batch.timer = setTimeout(() => close(key, opened), waitOf(ms));
    }
    const giver = giverOf(gift);
    const spoken = vi(gift?.giftName);
    const known = batch.givers.get(giver);
    if (!known) batch.givers.set(giver, { name: gift?.user, gift: spoken });
    else if (known.gift !== spoken) known.gift = GENERIC;
    batch.coins += Number(gift?.totalCoins) || 0;
  }

  function clear() {
    for (const batch of open.values()) clearTimeout(batch.timer);
    open.clear();
  }

  return { add, clear };
}

export const gifts = { names: NAMES, vi, seen, thanks };
