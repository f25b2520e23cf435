// The speech queue of the shared audio engine in a real browser, with /api/tts
// stubbed: admission and priorities, synthesis at enqueue, the waits and limits,
// the in-memory player with its stretch, and the element fallback.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { wavFile } from './audio_fixtures.mjs';
import { startBrowserSuite, testPage, untilPage } from './browser.mjs';

const page = '/tts-cache/speech.html';

// In the page: an engine, a log of callbacks with their (page clock) times, and helpers.
function speechKit() {
  window.log = [];
  window.kit = {
    engine: null,
    make() {
      window.kit.engine = new TempleAudioEngine({ bgMusic: null });
      return window.kit.engine;
    },
    say(text, options = {}) {
      window.kit.engine.enqueueTts(text, {
        ...options,
        onStart: () => window.log.push(['start', text, Date.now()]),
        onEnd: () => window.log.push(['end', text, Date.now()]),
      });
    },
    waiting: () => window.kit.engine.ttsQueue.map((item) => item.text),
    events: (text) => window.log.filter((entry) => entry[1] === text).map((entry) => entry[0]),
  };
}

// Synthesis that never answers: the queue's own waits decide.
async function hangingSynthesis(p, bodies) {
  await p.route(/\/api\/tts$/, (route) => { bodies?.push(route.request().postDataJSON()); });
}

describe('speech queue', () => {
  let suite;
  before(async () => {
    suite = await startBrowserSuite({
      pages: {
        'speech.html': testPage({ scripts: ['/shared/audio.js'] }),
        'short.wav': wavFile(0.3),
        'empty.wav': wavFile(0),
        'junk.wav': Buffer.alloc(300, 7),
      },
    });
  });
  after(() => suite.close());

  const openKit = (t, query = '', options = {}) => suite.open(t, page + query, { clock: true, initScript: speechKit, ...options });

  test('admission: gifts drop waiting comments, simulated texts never pile up, six is the limit', async (t) => {
    const bodies = [];
    const { page: p } = await openKit(t, '', { route: (pg) => hangingSynthesis(pg, bodies) });
    const run = (steps) => p.evaluate((list) => {
      window.log.length = 0;
      window.kit.make();
      for (const [text, options] of list) window.kit.say(text, options);
      return { waiting: window.kit.waiting(), log: window.log.map(([what, text]) => `${what} ${text}`) };
    }, steps);

    const cases = [
      {
        what: 'a gift drops the waiting comments and is read next',
        steps: [['c0'], ['c1'], ['c2'], ['g', { prio: 2 }]],
        waiting: ['g'], log: ['start c1', 'end c1', 'start c2', 'end c2'],
      },
      {
        what: 'priorities: gifts before comments, equal ones in arrival order',
        steps: [['c0'], ['c1'], ['c2', { prio: 1.2 }], ['c3', { prio: 'x' }]],
        waiting: ['c2', 'c1', 'c3'], log: [],
      },
      {
        what: 'a simulated text replaces the waiting one and gives way to a real text',
        steps: [['c0'], ['s1', { sim: true }], ['s2', { sim: true }], ['c1']],
        waiting: ['c1'], log: ['start s1', 'end s1', 'start s2', 'end s2'],
      },
      {
        what: 'a simulated text is refused while a real one waits',
        steps: [['c0'], ['c1'], ['s1', { sim: true, prio: 2 }]],
        waiting: ['c1'], log: ['start s1'],
      },
      {
        what: 'six waiting comments: the first of them gives way to a seventh',
        steps: [['c0'], ['c1'], ['c2'], ['c3'], ['c4'], ['c5'], ['c6'], ['c7']],
        waiting: ['c2', 'c3', 'c4', 'c5', 'c6', 'c7'], log: ['start c1', 'end c1'],
      },
      {
        what: 'six waiting gifts refuse a comment',
        steps: [['c0'], ['g1', { prio: 2 }], ['g2', { prio: 2 }], ['g3', { prio: 2 }], ['g4', { prio: 2 }], ['g5', { prio: 2 }], ['g6', { prio: 2 }], ['c1']],
        waiting: ['g1', 'g2', 'g3', 'g4', 'g5', 'g6'], log: ['start c1'],
      },
      { what: 'an empty text is not queued', steps: [['  ']], waiting: [], log: ['start   '] },
    ];
    for (const { what, steps, waiting, log } of cases) {
      const got = await run(steps);
      assert.deepEqual(got, { waiting, log }, what);
    }

    // A refused text ends 3 s after it started; an empty or disabled one after 5.5 s.
    const ends = await p.evaluate(() => {
      window.log.length = 0;
      const engine = window.kit.make();
      window.kit.say('c0');
      for (let i = 1; i <= 6; i++) window.kit.say(`g${i}`, { prio: 2 });
      window.kit.say('refused');
      window.kit.say('');
      engine.ttsEnabled = false;
      window.kit.say('disabled');
      return window.log.length;
    });
    assert.equal(ends, 3);
    await p.clock.runFor(6000);
    const times = await p.evaluate(() => window.log.map(([what, text, at]) => [what, text, at]));
    const span = (text) => {
      const [start, end] = ['start', 'end'].map((what) => times.find((e) => e[0] === what && e[1] === text)[2]);
      return end - start;
    };
    assert.equal(span('refused'), 3000);
    assert.equal(span(''), 5500);
    assert.equal(span('disabled'), 5500);

    // Each accepted text asked for its file at once, with its voice and priority.
    assert.deepEqual(bodies.slice(0, 4), [
      { text: 'c0', voice: 'maichi', prio: 1 },
      { text: 'c1', voice: 'maichi', prio: 1 },
      { text: 'c2', voice: 'maichi', prio: 1 },
      { text: 'g', voice: 'maichi', prio: 2 },
    ]);
    assert.equal(bodies.find((b) => b.text === 's1').prio, 0);
    await p.evaluate(() => { window.kit.make(); window.kit.say('Giọng', { voice: 'NgocHuyen' }); });
    await waitFor(() => bodies.at(-1)?.text === 'Giọng', { what: 'the last synthesis request' });
    assert.deepEqual(bodies.at(-1), { text: 'Giọng', voice: 'ngochuyen', prio: 1 });
  });

  test('stale texts are skipped, missing files end 5.5 s later, the overlay wait has a cap', async (t) => {
    const { page: p } = await openKit(t, '', { route: (pg) => hangingSynthesis(pg) });
    await p.evaluate(() => {
      window.kit.make();
      for (const text of ['a', 'b', 'c', 'd']) window.kit.say(text);
    });
    // Each synthesis is given up after 25 s, so the fourth text has waited more than 60 s.
    for (let ms = 0; ms < 80000; ms += 500) await p.clock.runFor(500);
    const result = await p.evaluate(() => ({
      log: window.log.map(([what, text, at]) => [what, text, at]),
      diag: window.__fwAudioDiag.filter((line) => /tts-/.test(line)),
    }));
    const at = (what, text) => result.log.find((e) => e[0] === what && e[1] === text)?.[2];
    assert.equal(at('end', 'a') - at('start', 'a'), 5500, 'no file: the end comes 5.5 s later');
    assert.ok(at('start', 'a') >= 25000, 'the synthesis was awaited 25 s');
    assert.equal(at('start', 'd'), at('end', 'd'), 'stale: both callbacks at once');
    assert.ok(result.diag.some((line) => / tts-queue-err stale/.test(line)), result.diag.join('\n'));
    assert.equal(result.diag.filter((line) => / tts-skip no-url /.test(line)).length, 3);

    // A flag the overlay left set holds the queue for 6 s at most.
    await p.evaluate(() => {
      window.kit.make();
      window.__fwOvSpeaking = true;
      window.kit.say('after overlay');
    });
    await p.clock.runFor(5800);
    assert.equal(await p.evaluate(() => window.__fwGameSpeaking), false);
    await p.clock.runFor(400);
    assert.equal(await p.evaluate(() => window.__fwGameSpeaking), true);
  });

  test('a file is played from memory while the music is lowered', async (t) => {
    const { page: p } = await suite.open(t, `${page}?sound=1`, {
      initScript: speechKit,
      route: (pg) => pg.route(/\/api\/tts$/, (route) => route.fulfill({ json: { ok: true, cached: false, voice: 'vi', url: '/tts-cache/short.wav' } })),
    });
    await p.evaluate(() => {
      const engine = window.kit.make();
      window.states = [];
      window.stretched = 0;
      const stretch = engine.stretchAudioBuffer.bind(engine);
      engine.stretchAudioBuffer = (...args) => { window.stretched++; return stretch(...args); };
      engine.onTtsStateChange = (state) => window.states.push({ ...state, ducked: engine.bgDucked, flag: window.__fwGameSpeaking });
      engine.ttsRate = 1.02;
      window.kit.say('xin chào');
    });
    await untilPage(p, () => window.states.length === 2, null, { what: 'the sentence to end' });
    const first = await p.evaluate(() => ({
      states: window.states, stretched: window.stretched, log: window.kit.events('xin chào'),
      diag: window.__fwAudioDiag.filter((line) => / tts#/.test(line)),
      after: [window.kit.engine.bgDucked, window.__fwGameSpeaking, window.kit.engine.currentAudio],
    }));
    assert.deepEqual(first.states, [
      { speaking: true, synthesizing: false, text: 'xin chào', ducked: true, flag: true },
      { speaking: false, synthesizing: false, text: '', ducked: false, flag: false },
    ]);
    assert.equal(first.stretched, 0, 'a speed within 0.03 of 1 plays the samples unchanged');
    assert.deepEqual(first.log, ['start', 'end']);
    assert.match(first.diag[0], / tts#1 pcm ended pos=[\d.]+\/0\.30s .*bytes=28844 sr=\d+ .*"xin chào"$/);
    assert.deepEqual(first.after, [false, false, null]);

    await p.evaluate(() => { window.kit.engine.ttsRate = 1.3; window.kit.say('nhanh'); });
    await untilPage(p, () => window.states.length === 4, null, { what: 'the faster sentence' });
    assert.equal(await p.evaluate(() => window.stretched), 1);
  });

  test('files that are missing, empty or undecodable end their play with their reason', async (t) => {
    const { page: p } = await suite.open(t, `${page}?sound=1`, { initScript: speechKit });
    const cases = [
      ['/tts-cache/empty.wav', / tts#\d+ - blob-fail /, null],
      ['/tts-cache/none.wav', / tts#\d+ - blob-fail /, / tts-blob-http 404/],
      ['/tts-cache/junk.wav', / tts#\d+ el (error|play-reject) /, / dec-err /],
    ];
    await p.evaluate(() => window.kit.make());
    for (const [url, ending, before] of cases) {
      await p.evaluate((u) => { window.__fwAudioDiag.length = 0; window.log.length = 0; window.kit.say('câu', { url: u }); }, url);
      await untilPage(p, () => window.log.length === 2 && !window.kit.engine.ttsPlaying, null, { what: url });
      const diag = await p.evaluate(() => window.__fwAudioDiag.join('\n'));
      assert.match(diag, ending, `${url}\n${diag}`);
      if (before) assert.match(diag, before, `${url}\n${diag}`);
    }
  });

  test('a muted window whose sound was never unlocked keeps the pace of the sentences', async (t) => {
    const locked = () => {
      const Native = window.AudioContext;
      window.AudioContext = class extends Native {
        constructor(...args) { super(...args); super.suspend(); }
        resume() { return Promise.resolve(); }
      };
    };
    const { page: p } = await suite.open(t, page, { initScript: [speechKit, locked] });
    await p.evaluate(() => { window.kit.make(); window.kit.say('im lặng', { url: '/tts-cache/short.wav' }); });
    await untilPage(p, () => window.log.length === 2, null, { what: 'the silent sentence' });
    const diag = await p.evaluate(() => window.__fwAudioDiag.filter((line) => / tts#/.test(line)));
    assert.match(diag[0], / tts#1 muted-timer ended pos=[\d.]+\/0\.30s /);
  });

  test('the stretch keeps the pitch and gives the expected length', async (t) => {
    const { page: p } = await suite.open(t, page, { initScript: speechKit });
    const cases = [
      { rate: 48000, seconds: 1, speed: 1.3, length: 36923 },
      { rate: 44100, seconds: 1, speed: 0.8, length: 55125 },
      { rate: 48000, seconds: 3072 / 48000, speed: 1.3, length: 3072, same: true },
    ];
    for (const { rate, seconds, speed, length, same } of cases) {
      const got = await p.evaluate(([sampleRate, s, factor]) => {
        const engine = window.kit.make();
        const input = new AudioBuffer({ length: Math.round(sampleRate * s), numberOfChannels: 2, sampleRate });
        for (let c = 0; c < 2; c++) {
          const data = input.getChannelData(c);
          for (let i = 0; i < data.length; i++) data[i] = Math.sin((2 * Math.PI * 440 * i) / sampleRate);
        }
        const output = engine.stretchAudioBuffer(input, factor);
        // Rising zero crossings in the middle of the output tell its pitch.
        const data = output.getChannelData(1);
        let crossings = 0;
        const from = Math.floor(data.length / 4);
        const to = Math.floor((3 * data.length) / 4);
        for (let i = from + 1; i < to; i++) if (data[i - 1] < 0 && data[i] >= 0) crossings++;
        return { length: output.length, same: output === input, channels: output.numberOfChannels, pitch: (crossings * sampleRate) / (to - from) };
      }, [rate, seconds, speed]);
      assert.equal(got.length, length, `${rate} ${speed}`);
      assert.equal(got.same, !!same);
      assert.equal(got.channels, 2);
      if (!same) assert.ok(Math.abs(got.pitch - 440) < 440 * 0.05, `pitch kept: ${got.pitch}`);
    }
  });
});
