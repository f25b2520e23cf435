// The rules kit is plain script with relative imports only, so node can load
// the very files that are compiled into the core.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { kit } from '../../core/js/kit/index.js';
import { createMatcher, toPlain, typoDist, squeeze } from '../../core/js/kit/match.js';
import { provinces } from '../../core/js/kit/provinces.js';
import { gifts } from '../../core/js/kit/gifts.js';
import { cooldown, soon, meter } from '../../core/js/kit/timing.js';
import { deck, fill, speak, rotation, clips } from '../../core/js/kit/caster.js';
import { rounds } from '../../core/js/kit/rounds.js';

// The mock clock shows the end of a tick to every timer fired within it, so
// time goes on in small steps that land on each timer's due time.
function fakeTime(t) {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: 0 });
  return (ms, step = 50) => {
    for (let left = ms; left > 0; left -= step) t.mock.timers.tick(Math.min(step, left));
  };
}

// Enough of ctx for the pieces that emit, save, broadcast and log.
function fakeCtx(state = {}) {
  const calls = [];
  return {
    calls,
    state,
    save: () => calls.push('save'),
    broadcastState: () => calls.push('broadcast'),
    log: (...values) => calls.push('log ' + values.join(' ')),
    emit: (type, data, opts) => {
      calls.push({ type, data, opts });
      return { type, ...data };
    },
  };
}

describe('kit entry', () => {
  test('exposes every piece under its name', () => {
    assert.equal(kit.match.create, createMatcher);
    assert.equal(kit.match.toPlain, toPlain);
    assert.equal(kit.provinces, provinces);
    assert.equal(kit.gifts, gifts);
    for (const [name, fn] of Object.entries({ cooldown, soon, meter, deck, fill, speak, rotation, clips, rounds })) {
      assert.equal(kit[name], fn, name);
    }
  });

  test('keyOf takes the first non-empty of key, uniqueId, user', () => {
    const cases = [
      [{ key: '', uniqueId: 'u1', user: 'An' }, 'u1'],
      [{ key: 'k', uniqueId: 'u1' }, 'k'],
      [{ user: 'Bình' }, 'Bình'],
      [{ uniqueId: 42 }, '42'],
      [{ key: 'x'.repeat(80) }, 'x'.repeat(60)],
      [{ key: '😀'.repeat(61) }, '😀'.repeat(60)],
      [{}, ''],
      [undefined, ''],
    ];
    for (const [o, want] of cases) assert.equal(kit.keyOf(o), want, JSON.stringify(o));
  });

  test('simUser builds a consistent fake viewer from one draw', (t) => {
    const random = t.mock.method(Math, 'random', () => 0.5);
    assert.deepEqual(kit.simUser(), { user: 'Khoa Nguyễn', uniqueId: 'sim_20', key: 'sim_20', avatar: '' });
    assert.equal(kit.simUser(10).key, 'sim_5');
    random.mock.mockImplementation(() => 0.999);
    assert.equal(kit.simUser(3).user, 'Tú Lê');
  });

  test('pickOne draws from the list, undefined when empty', () => {
    assert.equal(kit.pickOne([]), undefined);
    assert.equal(kit.pickOne(['a']), 'a');
    assert.ok(['a', 'b'].includes(kit.pickOne(['a', 'b'])));
  });
});

describe('match', () => {
  test('toPlain matches the plain form of comments', () => {
    const cases = [
      ['Hà Nội ơi!!', ' ha noi oi '],
      ['', '  '],
      [null, '  '],
      ['Đắk Lắk', ' dak lak '],
      ['TP.HCM', ' tp hcm '],
      ['  Sài   Gòn 123 ', ' sai gon 123 '],
      ['Huế 😀 ơi', ' hue oi '],
      ['ĐỒNG THÁP', ' dong thap '],
      ['Quảng Ngãi', ' quang ngai '],
    ];
    for (const [text, want] of cases) assert.equal(toPlain(text), want, String(text));
  });

  test('squeeze keeps letters and drops repeats', () => {
    const cases = [
      [toPlain('Sài Gòn 123'), 'saigon'],
      ['thanh hoaa', 'thanhoa'],
      ['aaa-bbb c', 'abc'],
      ['', ''],
    ];
    for (const [text, want] of cases) assert.equal(squeeze(text), want, text);
  });

  test('typoDist counts a neighbour swap as one slip', () => {
    const cases = [
      ['nghean', 'ngehan', 1, 1],
      ['abc', 'abcdef', 2, 3],
      ['kitten', 'sitting', 5, 3],
      ['same', 'same', 0, 0],
      ['ab', 'ba', 2, 1],
    ];
    for (const [a, b, max, want] of cases) assert.equal(typoDist(a, b, max), want, `${a}/${b}`);
  });

  test('province comments: exact, in a sentence, guessed, or nothing', () => {
    const cases = [
      // exact phrases
      ['sai gon', 'tphcm'],
      ['Sài Gòn', 'tphcm'],
      ['BMT', 'daklak'],
      ['Bà Rịa Vũng Tàu cố lên', 'bariavungtau'],
      ['hn oi', 'hanoi'],
      // in a sentence: stretched letters and glued words
      ['toi den tu thanh hoaaaa', 'thanhhoa'],
      ['que minh thanhhoa nha', 'thanhhoa'],
      ['nhatrang đâu rồi', 'khanhhoa'],
      // guessed from slips in short comments
      ['ngehan', 'nghean'],
      ['team ngehan nhe', 'nghean'],
      ['ha nooi', 'hanoi'],
      ['thanh hao', 'thanhhoa'],
      ['buon ma thuat', 'daklak'],
      ['thua thie nh ue', 'hue'],
      ['anh o thua thie nh ue', 'hue'],
      // nothing
      ['nghe anh', null],
      ['tay nguyen', null],
      ['mien tay', null],
      ['ngehan huong rat dep lam', null],
      ['thua thie n h ue', null],
      ['chào cả nhà', null],
      ['', null],
    ];
    for (const [comment, want] of cases) assert.equal(provinces.find(comment), want, comment);
  });

  test('find reads the plain form of a comment object', () => {
    assert.equal(provinces.find({ plain: ' sai gon ', text: 'không liên quan' }), 'tphcm');
    assert.equal(provinces.find({ text: 'Đà Lạt' }), 'lamdong');
  });

  test('inSentence and fuzzy work on their own', () => {
    const m = provinces.matcher;
    assert.equal(m.inSentence(' ha noiii '), 'hanoi');
    assert.equal(m.inSentence(' ngehan '), null);
    assert.equal(m.fuzzy(' ngehan '), 'nghean');
    assert.equal(m.fuzzy(' saigon '), 'tphcm');
  });

  test('two names equally close to a slip give no guess', () => {
    const one = [['an', 'Thành An', ['thanh an']]];
    const two = [...one, ['un', 'Thành Un', ['thanh un']]];
    assert.equal(createMatcher(one).find('thanh on'), 'an');
    assert.equal(createMatcher(two).find('thanh on'), null);
  });

  test('keywords are searched longest first, entry order among equals', () => {
    const m = createMatcher([
      ['a', 'A', ['ab', 'abcd']],
      ['b', 'B', ['wxyz']],
    ]);
    assert.deepEqual(m.keys, [['abcd', 'a'], ['wxyz', 'b'], ['ab', 'a']]);
    assert.deepEqual(m.ids, ['a', 'b']);
    assert.deepEqual(m.names, { a: 'A', b: 'B' });
    assert.equal(m.name('b'), 'B');
    assert.equal(m.name('toString'), undefined);
  });

  test('filler words are dropped before guessing, not-names never guessed', () => {
    const m = createMatcher([['hp', 'Hải Phòng', ['hai phong']]], { filler: ['doi'], notNames: ['haiphog'] });
    assert.equal(m.find('doi haiphonng'), 'hp');
    assert.equal(m.find('hai phog'), null);
  });
});

describe('provinces', () => {
  test('the table holds 63 provinces in three regions', () => {
    const scores = provinces.empty();
    assert.deepEqual(Object.keys(scores), provinces.ids);
    assert.equal(provinces.ids.length, 63);
    assert.ok(Object.values(scores).every((v) => v === 0));
    assert.notEqual(provinces.empty(), scores);
    assert.deepEqual(provinces.regions.flatMap((r) => r[2]), provinces.ids);
    assert.deepEqual(provinces.regions.map((r) => [r[0], r[1], r[2].length, r[2][0]]), [
      ['bac', 'Miền Bắc', 25, 'laichau'],
      ['trung', 'Miền Trung', 19, 'thanhhoa'],
      ['nam', 'Miền Nam', 19, 'binhphuoc'],
    ]);
  });

  test('every row is findable by its own name and has a stamp', () => {
    for (const [id, name, keywords] of provinces.list) {
      if (id !== 'bariavungtau') assert.equal(keywords[0], toPlain(name).trim(), id);
      assert.equal(provinces.find(name), id, name);
      assert.match(provinces.stamp[id], /\S/, id);
    }
    for (const pair of provinces.derbies) {
      assert.ok(pair.every((id) => provinces.ids.includes(id)), pair.join('-'));
    }
  });

  test('spoken names and lines', () => {
    const cases = [
      ['thanhhoa', 'Thanh Hóa', 'Thanh Hóa. Nem chua, biển Sầm Sơn.'],
      ['dienbien', 'Điện Biên', 'Điện Biên. Chiến trường Điện Biên Phủ.'],
      ['tphcm', 'Thành phố Hồ Chí Minh', 'Thành phố Hồ Chí Minh. Chợ Bến Thành, cơm tấm.'],
      ['nowhere', undefined, 'undefined.'],
    ];
    for (const [id, spoken, line] of cases) {
      assert.equal(provinces.sayName(id), spoken, id);
      assert.equal(provinces.line(id), line, id);
    }
    assert.equal(provinces.name('tphcm'), 'TP.HCM');
    assert.equal(provinces.name('nowhere'), undefined);
  });
});

describe('gifts', () => {
  test('vi reads gift names in Vietnamese, never in English', () => {
    const cases = [
      [[' Rose '], 'hoa hồng'],
      [['Galaxy'], 'thiên hà'],
      [["You're Awesome"], 'lời khen'],
      [['Dragon'], 'quà'],
      [['Dragon', ''], ''],
      [[undefined], 'quà'],
      [['constructor'], 'quà'],
    ];
    for (const [args, want] of cases) assert.equal(gifts.vi(...args), want, String(args[0]));
  });

  test('seen guards against replayed gifts', () => {
    const list = [];
    const cases = [
      [{ groupId: 0, repeatCount: 1 }, false],
      [{ groupId: 'abc', repeatCount: 1 }, false],
      [{ groupId: '07', repeatCount: 1 }, false],
      [{ repeatCount: 1 }, false],
    ];
    for (const [gift, want] of cases) assert.equal(gifts.seen(list, gift), want, JSON.stringify(gift));
    assert.deepEqual(list, []);

    assert.equal(gifts.seen(list, { groupId: 7, repeatCount: 1 }), false);
    assert.equal(gifts.seen(list, { groupId: '7', repeatCount: 1 }), true);
    assert.equal(gifts.seen(list, { groupId: 7, repeatCount: 2 }), false);
    assert.deepEqual(list, ['7:1', '7:2']);

    const short = [];
    for (let n = 1; n <= 4; n++) gifts.seen(short, { groupId: n, repeatCount: 1 }, 3);
    assert.deepEqual(short, ['2:1', '3:1', '4:1']);
  });

  test('thanks gathers one batch per key that closes after ms', (t) => {
    const advance = fakeTime(t);
    const flushed = [];
    const batcher = gifts.thanks({ ms: 3000, flush: (key, batch) => flushed.push({ at: Date.now(), key, ...batch }) });
    const gift = (user, giftName, totalCoins) => ({ user, uniqueId: user.toLowerCase(), giftName, totalCoins });

    batcher.add('red', gift('An', 'Rose', 1));
    advance(1000);
    batcher.add('blue', gift('Bảo', 'Galaxy', 1000));
    advance(1000);
    batcher.add('red', gift('An', 'Lion', 29999));
    batcher.add('red', gift('Chi', 'Rose', 1));
    advance(2000);
    batcher.add('red', gift('Dũng', 'Dragon'));
    advance(3000);

    assert.deepEqual(flushed, [
      { at: 3000, key: 'red', who: [{ name: 'An', gift: 'quà' }, { name: 'Chi', gift: 'hoa hồng' }], coins: 30001 },
      { at: 4000, key: 'blue', who: [{ name: 'Bảo', gift: 'thiên hà' }], coins: 1000 },
      { at: 7000, key: 'red', who: [{ name: 'Dũng', gift: 'quà' }], coins: 0 },
    ]);
  });

  test('thanks.clear drops open batches without flushing', (t) => {
    const advance = fakeTime(t);
    const flushed = [];
    const batcher = gifts.thanks({ ms: () => 500, flush: (key) => flushed.push(key) });
    batcher.add('a', { user: 'An', giftName: 'Rose' });
    batcher.clear();
    advance(1000);
    batcher.add('b', { user: 'An', giftName: 'Rose' });
    advance(500);
    assert.deepEqual(flushed, ['b']);
  });
});

describe('timing', () => {
  test('cooldown allows one use per key per period', (t) => {
    const advance = fakeTime(t);
    const cd = cooldown(1000);
    assert.equal(cd.ok('a'), true);
    assert.equal(cd.ok('a'), false);
    assert.equal(cd.left('a'), 1000);
    assert.equal(cd.ready('b'), true);
    advance(600);
    assert.equal(cd.left('a'), 400);
    assert.equal(cd.ok('a'), false);
    advance(400);
    assert.equal(cd.ready('a'), true);
    assert.equal(cd.ok('a'), true);
    cd.clear();
    assert.equal(cd.ok('a'), true);
  });

  test('cooldown reads its length at every use and forgets the oldest keys', (t) => {
    const advance = fakeTime(t);
    let ms = 5000;
    const cd = cooldown(() => ms, 2);
    cd.mark('a');
    advance(1000);
    assert.equal(cd.ready('a'), false);
    ms = 1000;
    assert.equal(cd.ready('a'), true);
    ms = 'không phải số';
    assert.equal(cd.left('a'), 0);

    ms = 5000;
    cd.mark('b');
    cd.mark('a');
    cd.mark('c');
    assert.deepEqual(['a', 'b', 'c'].map((k) => cd.ready(k)), [false, true, false]);
  });

  test('soon runs once, ms after the first call of a burst', (t) => {
    const advance = fakeTime(t);
    const runs = [];
    const run = soon(() => runs.push(Date.now()));
    for (let i = 0; i < 10; i++) {
      run();
      advance(100);
    }
    advance(499);
    assert.deepEqual(runs, []);
    advance(1);
    assert.deepEqual(runs, [1500]);

    run();
    run.flush();
    assert.deepEqual(runs, [1500, 1500]);
    run();
    run.cancel();
    run.flush();
    advance(5000);
    assert.deepEqual(runs, [1500, 1500]);
  });

  test('meter fills to one share and stays full until taken', () => {
    const m = meter(5);
    const store = {};
    const steps = [
      [3, false, 3],
      [4, true, 5],
      [1, true, 5],
    ];
    for (const [n, want, count] of steps) {
      assert.equal(m.add(store, 'k', n), want, `add ${n}`);
      assert.equal(store.k, count);
    }
    assert.equal(m.full(store, 'k'), true);
    m.take(store, 'k');
    assert.equal(store.k, 0);
    assert.equal(m.full(store, 'k'), false);
  });

  test('meter shares below one count as one', () => {
    for (const per of [0, -3, 'x', () => 0.5]) {
      const store = {};
      assert.equal(meter(per).add(store, 'k'), true, String(per));
      assert.equal(store.k, 1);
    }
  });
});

describe('caster', () => {
  test('a deck never deals one template twice in a row, across decks too', () => {
    const lists = { one: [['only']], two: [['a'], ['b']], three: [['x'], ['y'], ['z']] };
    const d = deck(lists);
    for (const kind of ['one', 'two', 'three']) {
      const size = lists[kind].length;
      const dealt = Array.from({ length: size * 40 }, () => d.pick(kind));
      for (let i = 0; i < dealt.length; i += size) {
        assert.equal(new Set(dealt.slice(i, i + size)).size, size, `${kind}: each deck holds every template`);
      }
      if (size > 1) {
        dealt.forEach((tpl, i) => assert.notEqual(tpl, dealt[i - 1], `${kind}: repeat at ${i}`));
      }
    }
    assert.equal(d.pick('one'), lists.one[0]);
    assert.deepEqual(d.pick('none'), []);
    assert.deepEqual([d.has('two'), d.has('none')], [true, false]);
  });

  test('fill puts names with an exclamation mark in place of numbers', () => {
    assert.deepEqual(fill([0, 'lên số một!'], ['Hà Nội']), ['Hà Nội!', 'lên số một!']);
    assert.deepEqual(fill(['Trận', 0, 'gặp', 1], ['A', 'B']), ['Trận', 'A!', 'gặp', 'B!']);
  });

  test('speak sends the later parts first, each once, then the sentence', () => {
    const ctx = fakeCtx();
    const event = speak(ctx, 'lead', { team: 'hanoi' }, ['A', 'B', 'B', 'C']);
    const opts = { read: 'always', gift: true, as: 'lead' };
    assert.deepEqual(ctx.calls, [
      { type: 'castPart', data: { ttsText: 'B' }, opts },
      { type: 'castPart', data: { ttsText: 'C' }, opts },
      { type: 'lead', data: { team: 'hanoi', line: 'A B B C', parts: ['A', 'B', 'B', 'C'], ttsText: 'A' }, opts },
    ]);
    assert.equal(event.type, 'lead');

    const quiet = fakeCtx();
    speak(quiet, 'lead', {}, ['A'], { read: 'never', as: 'intro' });
    assert.deepEqual(quiet.calls[0].opts, { read: 'never', as: 'intro' });
  });

  test('rotation gives every element once per cycle', () => {
    const list = [1, 2, 3, 4];
    const r = rotation(list);
    for (let cycle = 0; cycle < 3; cycle++) {
      assert.deepEqual(Array.from(list, () => r.next()).sort(), list);
    }
    assert.equal(rotation([]).next(), null);
  });

  test('clips lists every text once, in the order first met', () => {
    const looped = { a: 'x' };
    looped.self = looped;
    assert.deepEqual(clips('a', ['b', ['c', 'a']], { k: { deep: ['d', 'b'] }, n: 5 }, null, looped), ['a', 'b', 'c', 'd', 'x']);
  });
});

describe('rounds', () => {
  test('play and break alternate; each change is saved and broadcast', (t) => {
    const advance = fakeTime(t);
    const ctx = fakeCtx();
    const seen = [];
    const r = rounds(ctx, {
      phases: [{ name: 'play', sec: 2 }, { name: 'break', sec: () => 1 }],
      onEnter: (phase, state) => seen.push(`enter ${phase} ${state.rounds.round}`),
      onLeave: (phase) => seen.push(`leave ${phase}`),
    });
    r.start();
    assert.deepEqual(ctx.state.rounds, { round: 1, phase: 'play', endsAt: 2000 });
    assert.ok(r.is('play'));
    advance(1500);
    assert.equal(r.left(), 500);
    advance(500);
    assert.deepEqual(ctx.state.rounds, { round: 1, phase: 'break', endsAt: 3000 });
    advance(1000);
    assert.deepEqual(ctx.state.rounds, { round: 2, phase: 'play', endsAt: 5000 });
    assert.deepEqual(seen, ['leave play', 'enter break 1', 'leave break', 'enter play 2']);
    assert.deepEqual(ctx.calls, ['save', 'broadcast', 'save', 'broadcast']);
    assert.deepEqual(r.public(), { round: 2, phase: 'play', endsAt: 5000, sec: 2, serverNow: 3000 });

    r.stop();
    advance(10000);
    assert.equal(ctx.state.rounds.phase, 'play');
  });

  test('a phase shorter than one second lasts one second', (t) => {
    const advance = fakeTime(t);
    for (const sec of [0, -5, 0.2, 'x', () => 0, undefined]) {
      const r = rounds(fakeCtx(), { phases: [{ name: 'a', sec }, { name: 'b', sec: 5 }] });
      r.restart();
      assert.equal(r.left(), 1000, String(sec));
      assert.equal(r.public().sec, 1);
    }
    advance(0);
  });

  test('ticks report the time left; hook errors are logged and the cycle goes on', (t) => {
    const advance = fakeTime(t);
    const ctx = fakeCtx();
    const ticks = [];
    const r = rounds(ctx, {
      phases: [{ name: 'only', sec: 1 }],
      tickMs: 250,
      onTick: (phase, state, left) => ticks.push(left),
      onEnter: () => {
        throw new Error('hỏng');
      },
    });
    r.start();
    advance(1000);
    assert.deepEqual(ticks, [750, 500, 250]);
    assert.deepEqual(ctx.state.rounds, { round: 2, phase: 'only', endsAt: 2000 });
    assert.deepEqual(ctx.calls, ['save', 'log lỗi vòng đấu: hỏng', 'broadcast']);
  });

  test('a hook error that cannot be read is logged as such and the cycle goes on', (t) => {
    const advance = fakeTime(t);
    const ctx = fakeCtx();
    const r = rounds(ctx, {
      phases: [{ name: 'only', sec: 1 }],
      onEnter: () => {
        const { proxy, revoke } = Proxy.revocable({}, {});
        revoke();
        throw proxy;
      },
    });
    r.start();
    advance(1000);
    assert.deepEqual(ctx.state.rounds, { round: 2, phase: 'only', endsAt: 2000 });
    assert.deepEqual(ctx.calls, ['save', 'log lỗi vòng đấu: Lỗi JS không đọc được', 'broadcast']);
  });

  test('a stored record resumes; a long-passed end advances one phase only', (t) => {
    const advance = fakeTime(t);
    const phases = [{ name: 'play', sec: 60 }, { name: 'break', sec: 10 }, { name: 'vote', sec: 10 }];
    advance(1_000_000, 1_000_000);
    const ctx = fakeCtx({ rounds: { round: 4, phase: 'play', endsAt: 1 } });
    const r = rounds(ctx, { phases });
    r.start();
    advance(500);
    assert.deepEqual(ctx.state.rounds, { round: 4, phase: 'break', endsAt: 1_010_500 });

    const renamed = fakeCtx({ rounds: { round: 7, phase: 'old', endsAt: 1 } });
    rounds(renamed, { phases }).start();
    assert.deepEqual(renamed.state.rounds, { round: 7, phase: 'play', endsAt: 1_060_500 });
  });

  test('skip, restart and clamp', (t) => {
    fakeTime(t);
    let playSec = 60;
    const ctx = fakeCtx({ rounds: { round: 3, phase: 'play', endsAt: 60_000 } });
    const r = rounds(ctx, { phases: [{ name: 'play', sec: () => playSec }, { name: 'break', sec: 10 }] });
    playSec = 20;
    r.clamp();
    assert.equal(ctx.state.rounds.endsAt, 20_000);
    playSec = 90;
    r.clamp();
    assert.equal(ctx.state.rounds.endsAt, 20_000);
    r.skip();
    assert.deepEqual(ctx.state.rounds, { round: 3, phase: 'break', endsAt: 10_000 });
    r.restart();
    assert.deepEqual(ctx.state.rounds, { round: 1, phase: 'play', endsAt: 90_000 });
  });

  test('rounds without phases refuses to start', () => {
    for (const options of [undefined, {}, { phases: [] }]) {
      assert.throws(() => rounds(fakeCtx(), options), { message: 'kit.rounds: thiếu phases' });
    }
  });
});
