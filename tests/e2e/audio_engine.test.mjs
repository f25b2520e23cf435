// The shared audio engine in a real browser: which windows may sound, stored volumes,
// the output device search with Chromium's fake devices, effects and their gaps,
// instruments, the line's shared music store and the game's own music.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { countSources, wavFile } from './audio_fixtures.mjs';
import { startBrowserSuite, testPage, untilPage } from './browser.mjs';

const page = '/tts-cache/audio.html';

// Gives the fake output devices other names, keeping their ids (so routing to them works),
// and counts the finished device listings.
function relabelOutputs(labels) {
  const devices = navigator.mediaDevices;
  const list = devices.enumerateDevices.bind(devices);
  window.listings = 0;
  devices.enumerateDevices = async () => {
    const found = (await list()).map((d) => {
      if (d.kind !== 'audiooutput' || !labels[d.label]) return d;
      return { deviceId: d.deviceId, groupId: d.groupId, kind: d.kind, label: labels[d.label] };
    });
    window.listings++;
    return found;
  };
}

// Counts the music polls sent and those that have come back, answered or failed.
function countMusicPolls() {
  const send = window.fetch;
  window.musicPolls = 0;
  window.musicSettled = 0;
  window.fetch = (address, options) => {
    if (!String(address).includes('/api/music')) return send(address, options);
    window.musicPolls++;
    return send(address, options).finally(() => { window.musicSettled++; });
  };
}

const warningText = (p) => p.evaluate(() => document.querySelector('.fw-audio-warning')?.textContent ?? null);

describe('shared audio engine', () => {
  let suite;
  before(async () => {
    suite = await startBrowserSuite({
      pages: { 'audio.html': testPage({ scripts: ['/shared/audio.js'] }), 'bg.wav': wavFile(2, 44100) },
    });
  });
  after(() => suite.close());

  test('which windows sound: the muting table by address', async (t) => {
    const cases = [
      ['', { muted: true, outName: '', isApk: false }],
      ['?sound=1', { muted: false, outName: '', isApk: false }],
      ['?sound=0', { muted: true, outName: '', isApk: false }],
      ['?demo', { muted: false, outName: '', isApk: false }],
      ['?out=', { muted: true, outName: '', isApk: false }],
      ['?out=%20CABLE%20Input%20', { muted: false, outName: 'cable input', isApk: false }],
      ['?out=Loa&mute=1', { muted: true, outName: 'loa', isApk: false }],
      ['?sound=1&mute=1', { muted: true, outName: '', isApk: false }],
      ['?apk=1&sound=1', { muted: false, outName: '', isApk: true }],
    ];
    const { page: p } = await suite.open(t, page);
    for (const [query, want] of cases) {
      await p.goto(suite.core.url(page + query));
      const got = await p.evaluate(() => {
        const engine = new TempleAudioEngine({ bgMusic: null });
        return { muted: engine.muted, outName: engine.outName, isApk: engine.isApk, bgMuted: engine.bgAudio.muted };
      });
      assert.deepEqual(got, { ...want, bgMuted: want.muted }, query);
    }
    assert.equal(await p.evaluate(() => window.LiveAudio === window.TempleAudioEngine), true);
  });

  test('stored volumes are read clamped and written clamped', async (t) => {
    const { page: p } = await suite.open(t, page);
    const cases = [
      [null, null, 0.65, 0.95],
      ['0.4', '0.3', 0.4, 0.3],
      ['3', '-2', 1, 0],
      ['abc', '', 0.65, 0.95],
      ['Infinity', 'NaN', 0.65, 0.95],
    ];
    for (const [music, tts, wantMusic, wantTts] of cases) {
      const got = await p.evaluate(([m, s]) => {
        for (const [key, value] of [['temple_music_vol', m], ['temple_tts_vol', s]]) {
          if (value === null) localStorage.removeItem(key);
          else localStorage.setItem(key, value);
        }
        const engine = new TempleAudioEngine({ bgMusic: null });
        return [engine.musicVolume, engine.ttsVolume];
      }, [music, tts]);
      assert.deepEqual(got, [wantMusic, wantTts], `${music} ${tts}`);
    }
    const written = await p.evaluate(() => {
      const engine = new TempleAudioEngine({ bgMusic: null });
      engine.setMusicVolume(1.7);
      engine.setMusicVolume('0.2');
      engine.setTtsVolume(-1);
      const stored = [localStorage.getItem('temple_music_vol'), localStorage.getItem('temple_tts_vol')];
      const ducked = [0.1, 0.65].map((v) => { engine.setMusicVolume(v); return engine.getDuckedVolume(); });
      return { stored, ducked };
    });
    assert.deepEqual(written, { stored: ['1', '0'], ducked: [0.08, 0.23] });
  });

  test('output device search: picks the named device, passes over 16-channel and cable, warns', async (t) => {
    const cable = { 'Fake Audio Output 1': 'CABLE In 16ch (VB-Audio Virtual Cable)', 'Fake Audio Output 2': 'CABLE Input (VB-Audio Virtual Cable)' };
    const speakerAndCable = { 'Fake Audio Output 1': 'Loa (Realtek High Definition Audio)', 'Fake Audio Output 2': 'CABLE Input (VB-Audio Virtual Cable)' };
    const notFound = '⚠ Không tìm thấy thiết bị đã chọn — tiếng game đang ra LOA MÁY. Kiểm tra thiết bị rồi bấm "Mở lại cửa sổ xem trước"';
    const noCable = '⚠ Không tìm thấy VB-Cable — tiếng game đang ra LOA MÁY. Kiểm tra VB-Cable rồi bấm "Mở lại cửa sổ xem trước"';
    const cases = [
      { out: 'fake audio output 2', labels: {}, device: 'Fake Audio Output 2', warning: null },
      { out: 'cable', labels: cable, device: 'CABLE Input (VB-Audio Virtual Cable)', warning: null },
      { out: 'Realtek', labels: speakerAndCable, device: 'Loa (Realtek High Definition Audio)', warning: null },
      { out: 'input', labels: speakerAndCable, device: null, warning: notFound }, // a speaker choice never lands on the cable
      { out: 'khong co', labels: {}, device: null, warning: notFound },
      { out: 'vb-audio', labels: {}, device: null, warning: noCable },
      { out: 'realtek', labels: {}, device: null, warning: null },
    ];
    // One page at a time: seven pages listing devices at once starve each other on a busy machine.
    for (const { out, labels, device, warning } of cases) {
      const { page: p } = await suite.open(t, `${page}?out=${encodeURIComponent(out)}`, {
        clock: true, initScript: [[relabelOutputs, labels]],
      });
      await p.evaluate(() => {
        window.startedAt = Date.now();
        window.engine = new TempleAudioEngine({ bgMusic: null });
        window.engine.sinkReady.then(() => { window.settledAt = Date.now(); });
      });
      // Each listing that finds nothing is followed by a wait of 1.5 s: run the clock over it.
      for (let listing = 1; ; listing++) {
        const state = await untilPage(p, (n) => (window.settledAt ? 'settled' : window.listings >= n && 'listed'), listing, { what: `${out}: listing ${listing}` });
        if (state === 'settled') break;
        assert.ok(listing <= 5, `${out}: at most 4 more listings`);
        await p.clock.runFor(1500);
      }
      assert.ok(await p.evaluate(() => window.settledAt - window.startedAt) <= 8000, `${out}: settled within 8 s`);
      const result = await p.evaluate(async () => {
        const list = await navigator.mediaDevices.enumerateDevices();
        const chosen = list.find((d) => d.deviceId === window.engine.sinkId);
        return { label: chosen ? chosen.label : null, bgSink: window.engine.bgAudio.sinkId, sinkId: window.engine.sinkId };
      });
      assert.equal(result.label, device, out);
      if (device) assert.equal(result.bgSink, result.sinkId, `${out}: the music element follows`);
      assert.equal(await warningText(p), warning, out);
    }
  });

  test('effects: the gap table drops repeats that come too soon', async (t) => {
    const { page: p } = await suite.open(t, `${page}?sound=1`, { clock: true, initScript: countSources });
    const cases = [
      ['tick', 150, 1],
      ['tick', 200, 2],
      ['point', 50, 2],
      ['point', 30, 1],
      ['join', 60, 1],
      ['join', 70, 2],
      ['timeup', 450, 1],
      ['win', 800, 2],
    ];
    for (const [name, apart, sounds] of cases) {
      await p.evaluate((n) => { window.engine = new TempleAudioEngine({ bgMusic: null }); window.madeSources.oscillator = 0; window.engine.playSfx(n); }, name);
      await p.clock.runFor(apart);
      const made = await p.evaluate((n) => { window.engine.playSfx(n); return window.madeSources.oscillator / TempleAudioEngine.SFX[n].notes.length; }, name);
      assert.equal(made, sounds, `${name} ${apart} ms apart`);
    }
    const silent = await p.evaluate(() => {
      const engine = new TempleAudioEngine({ bgMusic: null });
      window.madeSources.oscillator = 0;
      engine.playSfx('nope');
      engine.playSfx('constructor');
      engine.sfxEnabled = false;
      engine.playSfx('coin');
      return window.madeSources.oscillator;
    });
    assert.equal(silent, 0);
    const noise = await p.evaluate(() => {
      const engine = new TempleAudioEngine({ bgMusic: null });
      window.madeSources.buffer = 0;
      window.madeSources.oscillator = 0;
      engine.playSfx('big');
      return window.madeSources;
    });
    assert.deepEqual(noise, { oscillator: 4, buffer: 1 });
  });

  test('a muted window makes no effect or instrument sound', async (t) => {
    const { page: p } = await suite.open(t, page, { initScript: countSources });
    const made = await p.evaluate(() => {
      const engine = new TempleAudioEngine({ bgMusic: null });
      engine.playSfx('coin');
      engine.playWoodenFish();
      engine.playTempleBell();
      engine.playSplash();
      return { ...window.madeSources, context: engine.ctx };
    });
    assert.deepEqual(made, { oscillator: 0, buffer: 0, context: null });
  });

  test('instruments make their partials', async (t) => {
    const { page: p } = await suite.open(t, `${page}?sound=1`, { clock: true, initScript: countSources });
    const cases = [
      ['playWoodenFish', [1.2], { oscillator: 1, buffer: 0 }],
      ['playTempleBell', [2], { oscillator: 4, buffer: 0 }],
      ['playIncenseChime', [], { oscillator: 2, buffer: 0 }],
      ['playSplash', [1], { oscillator: 0, buffer: 1 }],
      ['playFortuneShake', [], { oscillator: 5, buffer: 0 }],
    ];
    await p.evaluate(() => { window.engine = new TempleAudioEngine({ bgMusic: null }); });
    for (const [name, args, want] of cases) {
      await p.evaluate(([n, a]) => {
        window.madeSources.oscillator = 0;
        window.madeSources.buffer = 0;
        window.engine[n](...a);
      }, [name, args]);
      await p.clock.runFor(600);
      assert.deepEqual(await p.evaluate(() => window.madeSources), want, name);
    }
  });

  test('the shared music store: poll, skipped entries, WebSocket suppression, volume steps', async (t) => {
    const status = {
      shared: true, playing: true, files: [null, 7, '/_music/a.wav', '/_music/yt/b.wav'], vol: 60, ytVol: 60, duck: 25, shuffle: false,
    };
    // Long enough that a loaded machine never sees the first song end and the next begin
    // before the checks below look at what plays (8 kHz keeps the file small).
    const song = wavFile(60, 8000);
    const { page: p } = await suite.open(t, `${page}?sound=1`, {
      clock: true,
      initScript: countMusicPolls,
      route: async (pg) => {
        await pg.route(/\/api\/music$/, (route) => route.fulfill({ json: status }));
        await pg.route(/\/_music\//, (route) => route.fulfill({ body: song, contentType: 'audio/wav' }));
      },
    });
    await p.evaluate(() => { window.engine = new TempleAudioEngine({ bgMusic: null }); });
    await untilPage(p, () => window.engine.core.src !== '', null, { what: 'a song set' });
    const polls = () => p.evaluate(() => window.musicPolls);
    assert.equal(await polls(), 1);
    const playing = await p.evaluate(() => ({
      files: window.engine.core.files, src: window.engine.core.src, shown: window.FW_CORE_MUSIC, stage: !!window.engine.core.gain,
    }));
    assert.deepEqual(playing, { files: ['/_music/a.wav', '/_music/yt/b.wav'], src: '/_music/a.wav', shown: true, stage: true });

    await p.clock.runFor(6000);
    assert.equal(await polls(), 2, 'polled every 6 s');

    // A status over the WebSocket: the song now playing stays, the poll rests for 15 s.
    const kept = await p.evaluate(() => {
      window.engine.onWsMusic({ shared: true, playing: true, files: ['/_music/yt/b.wav', '/_music/a.wav'], shuffle: false });
      return [window.engine.core.src, window.engine.core.pick];
    });
    assert.deepEqual(kept, ['/_music/a.wav', 1]);
    await p.clock.runFor(12000);
    assert.equal(await polls(), 2, 'no poll within 15 s of a WebSocket status');
    await p.clock.runFor(6000);
    assert.equal(await polls(), 3, 'polling resumes');

    // A YouTube download at store volume 60 and YouTube volume 60, then ducked under speech.
    const steps = await p.evaluate(() => {
      const e = window.engine;
      e.onWsMusic({ shared: true, playing: true, files: ['/_music/yt/c.wav'], vol: 60, ytVol: 60, duck: 25 });
      const plain = e.coreMusicTarget();
      e.ttsPlaying = true;
      const ducked = e.coreMusicTarget();
      e.ttsPlaying = false;
      // A plain stand-in for the gain param: a real one is rewritten by the audio thread at
      // each render quantum, so what a step wrote could not be read back reliably.
      e.core.gain = { gain: { value: 0 } };
      e.core.level = 0;
      return { src: e.core.src, plain, ducked };
    });
    assert.equal(steps.src, '/_music/yt/c.wav');
    assert.ok(Math.abs(steps.plain - 0.6 * 0.85 * 0.6) < 1e-9, String(steps.plain));
    assert.ok(Math.abs(steps.ducked - 0.6 * 0.85 * 0.6 * 0.25) < 1e-9, String(steps.ducked));
    const gains = await p.evaluate(() => {
      const e = window.engine;
      e.coreVolumeStep();
      const first = e.core.gain.gain.value;
      e.ttsPlaying = true;
      e.coreVolumeStep();
      e.ttsPlaying = false;
      return [first, e.core.gain.gain.value];
    });
    // A quarter of the way each step, towards 1.6 times the target.
    const near = (a, b) => Math.abs(a - b) < 1e-6;
    const one = (1.6 * steps.plain) / 4;
    assert.ok(near(gains[0], one), String(gains[0]));
    assert.ok(near(gains[1], one + (1.6 * steps.ducked - one) / 4), String(gains[1]));
    const stopped = await p.evaluate(() => {
      window.engine.onWsMusic(undefined);
      return { shown: window.FW_CORE_MUSIC, src: window.engine.core.src, paused: window.engine.core.el.paused };
    });
    assert.deepEqual(stopped, { shown: false, src: '', paused: true });
  });

  test('game music: ducking, giving way to the shared store, and the synthesised fallback', async (t) => {
    const { page: p } = await suite.open(t, `${page}?sound=1`, {
      initScript: countSources,
      route: async (pg) => { await pg.route(/\/api\/music$/, (route) => route.fulfill({ json: { shared: false } })); },
    });
    await p.evaluate(() => {
      window.engine = new TempleAudioEngine({ bgMusic: '/tts-cache/bg.wav' });
      window.engine.startZenAmbience();
    });
    await untilPage(p, () => !window.engine.bgAudio.paused, null, { what: 'the game music plays' });
    const volumes = await p.evaluate(() => {
      const e = window.engine;
      const seen = [e.bgAudio.volume];
      e.setBgDucking(true);
      seen.push(e.bgAudio.volume);
      e.setBgDucking(false);
      seen.push(e.bgAudio.volume);
      return seen;
    });
    assert.deepEqual(volumes, [0.65, 0.23, 0.65]);

    await p.evaluate(() => window.engine.onWsMusic({ shared: true, playing: true, files: ['/tts-cache/bg.wav'] }));
    assert.deepEqual(await p.evaluate(() => [window.engine.bgAudio.paused, window.engine.zenWanted]), [true, true]);
    await p.evaluate(() => window.engine.onWsMusic({ shared: false }));
    await untilPage(p, () => !window.engine.bgAudio.paused, null, { what: 'the game music comes back' });
    await p.evaluate(() => window.engine.stopZenAmbience());
    assert.deepEqual(await p.evaluate(() => [window.engine.bgAudio.paused, window.engine.zenWanted]), [true, false]);

    // A game music file that fails gives way to the synthesised loop.
    await p.evaluate(() => {
      window.broken = new TempleAudioEngine({ bgMusic: '/tts-cache/missing.m4a' });
      window.broken.ensureAudioContext();
    });
    await untilPage(p, () => window.broken.useSynthMusicFallback, null, { what: 'the fallback' });
    const synth = await p.evaluate(() => {
      window.madeSources.oscillator = 0;
      window.broken.startZenAmbience();
      return { timer: !!window.broken.synthBgTimer, notes: window.madeSources.oscillator };
    });
    assert.deepEqual(synth, { timer: true, notes: 1 });
  });

  test('a sound failure leaves one console warning, again only after the step has worked', async (t) => {
    const refuseStorage = () => { Storage.prototype.setItem = () => { throw new Error('quota'); }; };
    let musicAnswers = 'fail';
    const { page: p, logs } = await suite.open(t, `${page}?sound=1`, {
      clock: true,
      initScript: [countMusicPolls, refuseStorage],
      route: async (pg) => {
        await pg.route(/\/api\/music$/, (route) => (musicAnswers === 'fail' ? route.abort() : route.fulfill({ json: { shared: false } })));
      },
    });
    const warnings = (text) => logs.filter((line) => line.startsWith('warning: ') && line.includes(text));
    const until = (what, check) => waitFor(check, { what });
    // Each mark is logged after what came before it, and the console keeps its order.
    const mark = async (name) => {
      await p.evaluate((n) => console.log(n), name);
      await until(name, () => logs.includes(`log: ${name}`));
    };

    await p.evaluate(() => {
      window.engine = new TempleAudioEngine({ bgMusic: null });
      window.engine.setMusicVolume(0.5);
      window.engine.setTtsVolume(0.5);
    });
    await mark('stored');
    assert.equal(warnings('[Âm thanh] không lưu được âm lượng').length, 1, logs.join('\n'));
    assert.deepEqual(await p.evaluate(() => [window.engine.musicVolume, window.engine.ttsVolume]), [0.5, 0.5]);

    const poll = '[Nhạc] không hỏi được kho nhạc';
    const polled = (n) => until(`poll ${n}`, () => p.evaluate((k) => window.musicSettled >= k, n));
    await until('the first failed poll', () => warnings(poll).length === 1);
    for (const [answer, polls] of [['fail', 2], ['ok', 3], ['fail', 4]]) {
      musicAnswers = answer;
      await p.clock.runFor(6000);
      await polled(polls);
    }
    await until('the failure after an answer', () => warnings(poll).length === 2);
    await mark('polled');
    assert.equal(warnings(poll).length, 2, logs.join('\n'));
  });

  test('diagnostics: timed lines, at most 200', async (t) => {
    const { page: p } = await suite.open(t, page);
    const diag = await p.evaluate(() => {
      const engine = new TempleAudioEngine({ bgMusic: null });
      const first = window.__fwAudioDiag[0];
      for (let i = 0; i < 250; i++) engine.diag(`line ${i}`);
      return { first, length: window.__fwAudioDiag.length, last: window.__fwAudioDiag.at(-1) };
    });
    assert.match(diag.first, /^\d\d:\d\d:\d\d init apk=false muted=true frame=null win=\d+x\d+$/);
    assert.equal(diag.length, 200);
    assert.match(diag.last, /^\d\d:\d\d:\d\d line 249$/);
  });

  test('diagnostics on the Android app: the early context and the visibility probe', async (t) => {
    const { page: p, logs } = await suite.open(t, `${page}?apk=1&sound=1`, { clock: true });
    await p.evaluate(() => { window.engine = new TempleAudioEngine({ bgMusic: null }); });
    assert.equal(await p.evaluate(() => window.engine.ctx), null);
    await p.clock.runFor(300);
    await p.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    const lines = await p.evaluate(() => window.__fwAudioDiag.map((line) => line.slice(9)));
    assert.match(lines[0], /^init apk=true muted=false frame=null /);
    assert.ok(lines.some((line) => /^ac-create sr=\d+ base=[\d.]+ out=[\d.]+ state=/.test(line)), lines.join('\n'));
    assert.ok(lines.some((line) => /^vis=visible tts=false ac=\w+$/.test(line)), lines.join('\n'));
    assert.ok(logs.some((line) => line.includes('[FW-AUDIO] init apk=true')), logs.join('\n'));
  });
});
