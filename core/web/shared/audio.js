/* TempleAudioEngine: the sound of a game page — the line's shared music, the game's own
 * background music, synthesised effects and instruments, and the speech queue.
 * A window only makes sound when it was given an output device, is a demo page or was
 * asked for sound, so that a stream capture never leaks the game to the machine's speakers. */
(function () {
  'use strict';

  var MUSIC_VOL_KEY = 'temple_music_vol';
  var TTS_VOL_KEY = 'temple_tts_vol';
  var DIAG_LINES = 200;
  var SINK_WAIT_MS = 8000;
  var PREVIEW_BUTTON = '"Mở lại cửa sổ xem trước"';
  var CABLE_RE = /cable|vb-?audio/i;
  var SIXTEEN_CH_RE = /16 ?ch/i;
  var ZEN_NOTES = [261.63, 293.66, 329.63, 392.0, 440.0, 523.25];
  var OVERLAY_WAIT_CAP_MS = 6000;

  function noop() {}

  function isNumber(value) {
    return typeof value === 'number' && isFinite(value);
  }

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function safeCall(fn, arg) {
    if (typeof fn !== 'function') return;
    try { fn(arg); } catch (error) { console.warn('[TTS] callback', error); }
  }

  // The first of the promise and a timer that settles with the fallback; the timer never rejects.
  function ttsTimeout(promise, ms, fallback) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { resolve(fallback); }, ms);
      Promise.resolve(promise).then(
        function (value) { clearTimeout(timer); resolve(value); },
        function (error) { clearTimeout(timer); reject(error); });
    });
  }

  function readStoredVolume(key, fallback) {
    try {
      var text = localStorage.getItem(key);
      if (text === null || String(text).trim() === '') return fallback;
      var value = Number(text);
      return isFinite(value) ? clamp(value, 0, 1) : fallback;
    } catch (_) {
      return fallback;
    }
  }

  function storeVolume(key, value) {
    try { localStorage.setItem(key, String(value)); } catch (_) { /* storage refused */ }
  }

  function clockText(date) {
    var pad = function (n) { return (n < 10 ? '0' : '') + n; };
    return pad(date.getHours()) + ':' + pad(date.getMinutes()) + ':' + pad(date.getSeconds());
  }

  function audioContextClass() {
    return window.AudioContext || window.webkitAudioContext || null;
  }

  function contextCanRoute(AC) {
    return !!AC && typeof AC.prototype.setSinkId === 'function';
  }

  function mediaTypeOf(address) {
    var path = String(address).split(/[?#]/)[0].toLowerCase();
    if (/\.ogg$/.test(path)) return 'audio/ogg';
    if (/\.wav$/.test(path)) return 'audio/wav';
    return 'audio/mpeg';
  }

  function clearElementHandlers(element) {
    element.onended = element.onerror = element.ondurationchange = null;
    element.onwaiting = element.onstalled = element.onpause = null;
  }

  function disconnectAll(nodes) {
    for (var i = 0; i < nodes.length; i++) {
      try { nodes[i].disconnect(); } catch (_) { /* already gone */ }
    }
  }

  // Recipes of the shared effects: times in seconds, frequencies in Hz.
  var SFX = {
    join: { notes: [{ f: 520, f2: 880, dur: 0.11, gain: 0.16 }] },
    point: { gap: 45, notes: [{ f: 1320, dur: 0.07, gain: 0.07, type: 'triangle' }] },
    coin: { notes: [
      { f: 988, dur: 0.09, gain: 0.13, type: 'square' },
      { f: 1319, at: 0.075, dur: 0.32, gain: 0.13, type: 'square' }] },
    up: { notes: [
      { f: 523, dur: 0.12, gain: 0.14, type: 'triangle' },
      { f: 659, at: 0.09, dur: 0.12, gain: 0.14, type: 'triangle' },
      { f: 784, at: 0.18, dur: 0.12, gain: 0.14, type: 'triangle' },
      { f: 1047, at: 0.27, dur: 0.38, gain: 0.16, type: 'triangle' }] },
    down: { notes: [{ f: 440, f2: 220, dur: 0.3, gain: 0.13, type: 'triangle' }] },
    tick: { gap: 200, notes: [{ f: 880, dur: 0.05, gain: 0.1, type: 'square' }] },
    start: { notes: [
      { f: 660, dur: 0.12, gain: 0.14, type: 'square' },
      { f: 660, at: 0.18, dur: 0.12, gain: 0.14, type: 'square' },
      { f: 990, at: 0.36, dur: 0.5, gain: 0.16, type: 'square' }] },
    timeup: { gap: 500, notes: [
      { f: 196, dur: 0.7, gain: 0.2, type: 'sawtooth' },
      { f: 185, dur: 0.7, gain: 0.14, type: 'square' }] },
    win: { gap: 800, notes: [
      { f: 523, dur: 0.16, gain: 0.15, type: 'triangle' },
      { f: 523, at: 0.16, dur: 0.1, gain: 0.15, type: 'triangle' },
      { f: 523, at: 0.27, dur: 0.1, gain: 0.15, type: 'triangle' },
      { f: 659, at: 0.38, dur: 0.22, gain: 0.16, type: 'triangle' },
      { f: 784, at: 0.62, dur: 0.9, gain: 0.18, type: 'triangle' },
      { f: 1047, at: 0.62, dur: 0.9, gain: 0.1, type: 'sine' }] },
    gift: { notes: [
      { f: 1568, dur: 0.5, gain: 0.09 },
      { f: 2093, at: 0.07, dur: 0.5, gain: 0.08 },
      { f: 2637, at: 0.14, dur: 0.6, gain: 0.07 }] },
    big: { gap: 600, notes: [
      { f: 110, f2: 55, dur: 0.6, gain: 0.3 },
      { noise: true, filter: 'lowpass', f: 6000, f2: 800, dur: 0.5, gain: 0.12 },
      { f: 1568, at: 0.12, dur: 0.7, gain: 0.09 },
      { f: 2093, at: 0.2, dur: 0.7, gain: 0.08 },
      { f: 3136, at: 0.28, dur: 0.9, gain: 0.07 }] },
    whoosh: { notes: [{ noise: true, filter: 'bandpass', f: 400, f2: 3200, dur: 0.35, gain: 0.14, q: 0.8, attack: 0.12 }] },
  };

  class TempleAudioEngine {
    constructor(options) {
      options = options || {};
      this.sfxEnabled = true;
      var bgAddress = options.bgMusic === undefined ? '/assets/bg_chant.m4a' : options.bgMusic;
      this.bgMusicEnabled = !!bgAddress;
      this.ttsEnabled = true;
      this.ttsVoice = 'maichi';
      this.ttsRate = 1;
      this.onTtsStateChange = null;
      this.musicVolume = readStoredVolume(MUSIC_VOL_KEY, 0.65);
      this.ttsVolume = readStoredVolume(TTS_VOL_KEY, 0.95);

      this.ctx = null;
      this.ttsGain = null;
      this.unlocked = false;
      this.noise = null;
      this.splashNoise = null;
      this.sfxLastAt = {};
      this.useSynthMusicFallback = false;
      this.synthBgTimer = null;
      this.synthNote = 0;
      this.zenWanted = false;
      this.bgDucked = false;
      this.extDuck = false;

      this.ttsQueue = [];
      this.ttsPlaying = false;
      this.currentAudio = null;
      this.ttsAudio = null;
      this.ttsAudioRouted = false;
      this.ttsSeq = 0;
      this.ttsNextTimer = null;
      this.overlayTimer = null;
      this.overlayWaitSince = 0;
      this.speechMaxGap = 0;

      this.core = {
        on: false, files: [], key: '', el: null, pick: -1, src: '',
        vol: 60, shuffle: true, duck: 25, ytVol: 60, ctx: null, gain: null,
      };
      this.coreWsAt = 0;
      this.coreVolumeTimer = null;

      var self = this;
      this.bgAudio = new Audio();
      this.bgAudio.loop = true;
      this.bgAudio.preload = 'auto';
      this.bgAudio.volume = this.musicVolume;
      this.bgAudio.addEventListener('error', function () {
        if (!self.bgAudio.getAttribute('src')) return;
        self.useSynthMusicFallback = true;
        if (self.zenWanted && !self.core.on) self.startSynthBg();
      });
      if (bgAddress) this.bgAudio.src = bgAddress;

      // Where this window is shown decides whether it may sound, and where.
      var query = new URLSearchParams(location.search);
      var out = (query.get('out') || '').trim();
      this.muted = query.get('mute') === '1' || (!out && !query.has('demo') && query.get('sound') !== '1');
      this.outName = out.toLowerCase();
      this.isApk = query.get('apk') === '1' || /; wv\)/i.test(navigator.userAgent || '');
      this.sinkId = '';
      if (this.muted) this.bgAudio.muted = true;
      if (this.outName && !this.muted) {
        this.sinkReady = ttsTimeout(this.resolveOutputDevice().catch(noop), SINK_WAIT_MS);
      } else {
        this.sinkReady = Promise.resolve();
      }

      // The desktop overlay lowers the music while it reads aloud.
      window.__fwDuck = function (on) { self.extDuck = !!on; };
      this.diag('init apk=' + this.isApk + ' muted=' + this.muted + ' frame=' + query.get('frame') +
        ' win=' + window.innerWidth + 'x' + window.innerHeight);

      // On the Android app the output stream opens early, so the first sentence does not wait for it.
      if (this.isApk && !this.muted) {
        this.startDiagProbe();
        setTimeout(function () { self.ensureAudioContext(); }, 250);
      }

      // Browsers unlock sound on a gesture; a silent window needs neither that nor the shared music.
      if (!this.muted) {
        var resume = function () {
          if (self.ctx && self.ctx.state === 'suspended') self.ctx.resume().catch(noop);
        };
        ['pointerdown', 'touchend', 'click', 'keydown'].forEach(function (name) {
          window.addEventListener(name, resume, { passive: true });
        });
        this.startCoreMusic();
      }
    }

    // ---- Diagnostics ---------------------------------------------------------------

    diag(text) {
      try {
        var list = window.__fwAudioDiag;
        if (!Array.isArray(list)) list = window.__fwAudioDiag = [];
        list.push(clockText(new Date()) + ' ' + text);
        while (list.length > DIAG_LINES) list.shift();
        if (this.isApk) console.log('[FW-AUDIO] ' + text);
      } catch (_) { /* diagnostics never break the page */ }
    }

    startDiagProbe() {
      if (this.diagProbeOn) return;
      this.diagProbeOn = true;
      var self = this;
      try {
        document.addEventListener('visibilitychange', function () {
          self.diag('vis=' + document.visibilityState + ' tts=' + self.ttsPlaying +
            ' ac=' + (self.ctx ? self.ctx.state : 'none'));
        });
        var last = 0;
        var loggedAt = 0;
        var frame = function (now) {
          if (last) {
            var gap = now - last;
            if (self.ttsPlaying && gap > self.speechMaxGap) self.speechMaxGap = gap;
            if (((self.ttsPlaying && gap >= 120) || gap >= 350) && now - loggedAt >= 1500) {
              loggedAt = now;
              self.diag('jank gap=' + Math.round(gap) + 'ms tts=' + self.ttsPlaying);
            }
          }
          last = now;
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      } catch (_) { /* no probe then */ }
    }

    // ---- Output device -------------------------------------------------------------

    async listOutputs() {
      var devices = await navigator.mediaDevices.enumerateDevices();
      return devices.filter(function (d) { return d.kind === 'audiooutput'; });
    }

    async resolveOutputDevice() {
      var wanted = this.outName;
      try {
        if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) throw new Error('no device list');
        var devices = await this.listOutputs();
        if (!devices.some(function (d) { return d.label; })) {
          // Labels stay hidden until the page may use the microphone.
          try {
            var asked = navigator.mediaDevices.getUserMedia({ audio: true });
            asked.then(function (stream) { stream.getTracks().forEach(function (track) { track.stop(); }); }, noop);
            await ttsTimeout(asked.catch(noop), 3000);
          } catch (_) { /* refused: names stay hidden */ }
          devices = await this.listOutputs();
        }
        var wantsCable = CABLE_RE.test(wanted);
        var matching = function (list) {
          return list.filter(function (d) {
            var label = (d.label || '').toLowerCase();
            if (d.deviceId === 'default' || d.deviceId === 'communications') return false;
            if (label.indexOf(wanted) < 0) return false;
            return wantsCable || !CABLE_RE.test(label);
          });
        };
        var found = matching(devices);
        for (var attempt = 0; attempt < 4 && !found.length; attempt++) {
          await sleep(1500);
          devices = await this.listOutputs();
          found = matching(devices);
        }
        var chosen = found.filter(function (d) { return !SIXTEEN_CH_RE.test(d.label || ''); })[0] || found[0];
        if (!chosen) {
          console.warn('[Âm thanh] Không thấy thiết bị "' + wanted + '". Thiết bị có:',
            devices.map(function (d) { return d.label; }).join(', '));
          if (wantsCable) {
            this.showAudioWarning('Không tìm thấy VB-Cable — tiếng game đang ra LOA MÁY. Kiểm tra VB-Cable rồi bấm ' + PREVIEW_BUTTON);
          } else if (wanted.indexOf('realtek') < 0) {
            this.showAudioWarning('Không tìm thấy thiết bị đã chọn — tiếng game đang ra LOA MÁY. Kiểm tra thiết bị rồi bấm ' + PREVIEW_BUTTON);
          }
          return '';
        }
        this.sinkId = chosen.deviceId;
        console.log('[Âm thanh] Phát ra:', chosen.label);
        await this.applySink(this.bgAudio);
        if (this.ctx) await this.routeContext(this.ctx);
        if (wantsCable && typeof this.bgAudio.sinkId === 'string' && this.bgAudio.sinkId !== this.sinkId) {
          this.showAudioWarning('Chrome không cho chuyển tiếng sang VB-Cable — tiếng đang ra LOA MÁY.');
        }
        return this.sinkId;
      } catch (error) {
        console.warn('[Âm thanh] Không chọn được thiết bị:', error);
        return '';
      }
    }

    async applySink(element) {
      try {
        if (!this.sinkId || !element || typeof element.setSinkId !== 'function') return;
        if (element.sinkId === this.sinkId) return;
        await ttsTimeout(element.setSinkId(this.sinkId).catch(noop), 2000);
      } catch (_) { /* stays on the default device */ }
    }

    async routeContext(ctx) {
      try {
        if (!this.sinkId || !ctx || typeof ctx.setSinkId !== 'function') return;
        if (ctx.sinkId === this.sinkId) return;
        await ttsTimeout(ctx.setSinkId(this.sinkId).catch(noop), 2000);
      } catch (_) { /* stays on the default device */ }
    }

    showAudioWarning(text) {
      try {
        var bar = document.createElement('div');
        bar.className = 'fw-audio-warning';
        bar.textContent = '⚠ ' + text;
        bar.style.cssText = 'position:fixed;left:8px;right:8px;bottom:8px;z-index:2147483647;' +
          'background:#b00020;color:#fff;font-weight:bold;font-size:14px;font-family:sans-serif;' +
          'padding:10px 14px;border-radius:8px;box-shadow:0 2px 8px rgba(0,0,0,.4)';
        (document.body || document.documentElement).appendChild(bar);
        setTimeout(function () { bar.remove(); }, 20000);
      } catch (_) { /* nowhere to show it */ }
    }

    // ---- Audio context -------------------------------------------------------------

    makeAudioContext() {
      if (this.ctx) return this.ctx;
      var AC = audioContextClass();
      if (!AC) return null;
      var ctx = null;
      if (this.isApk) {
        // Larger output buffers on Android web views.
        try { ctx = new AC({ latencyHint: 'playback' }); } catch (_) { ctx = null; }
      }
      if (!ctx) {
        try { ctx = new AC(); } catch (_) { return null; }
      }
      this.ctx = ctx;
      try {
        this.ttsGain = ctx.createGain();
        this.ttsGain.gain.value = this.muted ? 0 : this.ttsVolume;
        this.ttsGain.connect(ctx.destination);
      } catch (_) { this.ttsGain = null; }
      if (this.sinkId) this.routeContext(ctx);
      var self = this;
      this.diag('ac-create sr=' + ctx.sampleRate + ' base=' + ctx.baseLatency + ' out=' + ctx.outputLatency + ' state=' + ctx.state);
      ctx.addEventListener('statechange', function () { self.diag('ac-state ' + ctx.state); });
      return ctx;
    }

    ensureAudioContext() {
      try {
        var ctx = this.makeAudioContext();
        if (ctx && ctx.state === 'suspended') ctx.resume().catch(noop);
        return ctx;
      } catch (_) {
        return null;
      }
    }

    ensureContext() {
      var ctx = this.ensureAudioContext();
      if (!this.unlocked) {
        this.unlocked = true;
        // The first effect of a page also brings its music in.
        if (this.bgMusicEnabled) this.startZenAmbience();
      }
      return ctx;
    }

    // ---- The game's own background music -------------------------------------------

    getDuckedVolume() {
      return Math.max(0.08, Math.round(this.musicVolume * 0.35 * 100) / 100);
    }

    currentBgVolume() {
      return this.bgDucked ? this.getDuckedVolume() : this.musicVolume;
    }

    startZenAmbience() {
      try {
        if (!this.bgMusicEnabled) return;
        this.zenWanted = true;
        if (this.core.on) return;
        if (this.useSynthMusicFallback) { this.startSynthBg(); return; }
        var self = this;
        var element = this.bgAudio;
        element.volume = this.currentBgVolume();
        if (!element.paused) return;
        this.sinkReady
          .then(function () { return self.applySink(element); })
          .then(function () { return element.play(); })
          .catch(function () {
            if (!element.error) return;
            self.useSynthMusicFallback = true;
            if (self.zenWanted && !self.core.on) self.startSynthBg();
          });
      } catch (_) { /* music is never worth breaking the page */ }
    }

    // keepWish: the shared store silences the game, whose wish for music survives.
    stopZenAmbience(keepWish) {
      if (!keepWish) this.zenWanted = false;
      try { this.bgAudio.pause(); } catch (_) { /* nothing playing */ }
      if (this.synthBgTimer) clearInterval(this.synthBgTimer);
      this.synthBgTimer = null;
    }

    setBgDucking(on) {
      this.bgDucked = !!on;
      if (this.bgMusicEnabled && !this.useSynthMusicFallback) {
        try { this.bgAudio.volume = this.currentBgVolume(); } catch (_) { /* ignore */ }
      }
    }

    startSynthBg() {
      if (this.synthBgTimer) return;
      var self = this;
      var step = function () { self.playSynthNote(); };
      this.synthBgTimer = setInterval(step, 3600);
      step();
    }

    playSynthNote() {
      try {
        if (!this.bgMusicEnabled || !this.ctx || this.muted || this.core.on) return;
        var frequency = ZEN_NOTES[this.synthNote++ % ZEN_NOTES.length];
        var level = this.currentBgVolume() * 0.18;
        if (level <= 0.002) return;
        var ctx = this.ctx;
        var t = ctx.currentTime;
        var osc = ctx.createOscillator();
        var gain = ctx.createGain();
        osc.type = 'sine';
        osc.frequency.value = frequency;
        gain.gain.setValueAtTime(0.0001, t);
        gain.gain.linearRampToValueAtTime(level, t + 0.6);
        gain.gain.exponentialRampToValueAtTime(0.0001, t + 4.2);
        osc.connect(gain);
        gain.connect(ctx.destination);
        osc.onended = function () { disconnectAll([osc, gain]); };
        osc.start(t);
        osc.stop(t + 4.25);
      } catch (_) { /* a lost note */ }
    }

    setMusicVolume(volume) {
      if (!isNumber(volume)) return;
      this.musicVolume = clamp(volume, 0, 1);
      storeVolume(MUSIC_VOL_KEY, this.musicVolume);
      if (!this.useSynthMusicFallback) {
        try { this.bgAudio.volume = this.currentBgVolume(); } catch (_) { /* ignore */ }
      }
    }

    setTtsVolume(volume) {
      if (!isNumber(volume)) return;
      this.ttsVolume = clamp(volume, 0, 1);
      storeVolume(TTS_VOL_KEY, this.ttsVolume);
      if (this.ttsGain) this.ttsGain.gain.value = this.muted ? 0 : this.ttsVolume;
      if (this.currentAudio) {
        try { this.currentAudio.volume = this.ttsVolume; } catch (_) { /* ignore */ }
      }
    }

    // ---- The line's shared music store ---------------------------------------------

    startCoreMusic() {
      var self = this;
      this.pollCoreMusic();
      setInterval(function () { self.pollCoreMusic(); }, 6000);
    }

    pollCoreMusic() {
      // A status over the WebSocket is fresher than anything the poll can bring.
      if (Date.now() - this.coreWsAt < 15000) return;
      var self = this;
      fetch('/api/music', { cache: 'no-store' })
        .then(function (response) { return response.ok ? response.json() : null; })
        .then(function (status) {
          if (status && Date.now() - self.coreWsAt >= 15000) self.applyCoreMusic(status);
        })
        .catch(noop);
    }

    onWsMusic(music) {
      this.coreWsAt = Date.now();
      this.applyCoreMusic(music && music.shared ? music : { shared: false });
    }

    applyCoreMusic(status) {
      try {
        status = status || {};
        var c = this.core;
        // Entries that are not addresses (null, numbers) are skipped rather than played.
        var files = Array.isArray(status.files)
          ? status.files.filter(function (f) { return typeof f === 'string' && f !== ''; })
          : [];
        var playing = !!(status.shared && status.playing && files.length);
        c.vol = isNumber(status.vol) ? status.vol : 60;
        c.duck = isNumber(status.duck) ? status.duck : 25;
        c.ytVol = isNumber(status.ytVol) ? status.ytVol : 60;
        c.shuffle = status.shuffle !== false;
        window.FW_CORE_MUSIC = playing;

        if (!playing) {
          if (!c.on) return;
          c.on = false;
          if (c.el) c.el.pause();
          c.src = '';
          c.key = '';
          c.pick = -1;
          c.files = [];
          this.stopCoreVolume();
          if (this.zenWanted && this.bgMusicEnabled) this.startZenAmbience();
          return;
        }
        if (!c.on) {
          c.on = true;
          this.stopZenAmbience(true);
        }
        var key = files.join('|');
        if (key === c.key && c.src) return;
        c.files = files;
        c.key = key;
        var at = c.src ? files.indexOf(c.src) : -1;
        if (at >= 0) {
          c.pick = at; // the song now playing goes on from where it is
          return;
        }
        this.playCoreFile(c.shuffle ? Math.floor(Math.random() * files.length) : 0);
      } catch (error) {
        console.warn('[Nhạc]', error);
      }
    }

    nextCoreFile() {
      var c = this.core;
      var count = c.files.length;
      if (!c.on || !count) return;
      var next;
      if (c.shuffle && count > 1) {
        do { next = Math.floor(Math.random() * count); } while (next === c.pick);
      } else {
        next = (c.pick + 1) % count;
      }
      this.playCoreFile(next);
    }

    playCoreFile(index) {
      var c = this.core;
      var self = this;
      if (!c.files.length) return;
      c.pick = index;
      var address = c.files[index];
      if (!c.el) {
        var element = new Audio();
        element.preload = 'auto';
        element.volume = 0;
        element.addEventListener('ended', function () { self.nextCoreFile(); });
        element.addEventListener('error', function () {
          if (!c.src) return;
          console.warn('[Nhạc] lỗi tệp', c.src);
          if (c.files.length > 1) setTimeout(function () { self.nextCoreFile(); }, 1500);
        });
        c.el = element;
        this.buildCoreVolumeStage();
      }
      if (c.src === address) {
        c.el.currentTime = 0;
      } else {
        c.src = address;
        c.el.src = address;
      }
      this.startCoreVolume();
      var el = c.el;
      this.sinkReady
        .then(function () { return self.applySink(el); })
        .then(function () { if (c.on && c.src === address) return el.play(); })
        .catch(noop);
    }

    // The compressor evens out songs of different loudness (downloads are often much louder).
    buildCoreVolumeStage() {
      var c = this.core;
      var AC = audioContextClass();
      if (!AC || (this.outName && !contextCanRoute(AC))) return;
      try {
        var ctx = new AC();
        var compressor = ctx.createDynamicsCompressor();
        compressor.threshold.value = -30;
        compressor.knee.value = 12;
        compressor.ratio.value = 8;
        compressor.attack.value = 0.005;
        compressor.release.value = 0.4;
        var gain = ctx.createGain();
        gain.gain.value = 0;
        var source = ctx.createMediaElementSource(c.el);
        source.connect(compressor);
        compressor.connect(gain);
        gain.connect(ctx.destination);
        c.el.volume = 1;
        c.ctx = ctx;
        c.gain = gain;
        var self = this;
        this.sinkReady.then(function () { return self.routeContext(ctx); }).catch(noop);
      } catch (error) {
        console.warn('[Nhạc] không dùng được bộ cân âm lượng:', error);
      }
    }

    coreMusicTarget() {
      var c = this.core;
      if (!c.on || this.muted) return 0;
      var target = c.vol / 100 * 0.85;
      if (c.src.indexOf('/_music/yt/') >= 0) target *= c.ytVol / 100;
      if (this.ttsPlaying || this.extDuck) target *= c.duck / 100;
      return clamp(target, 0, 1);
    }

    startCoreVolume() {
      if (this.coreVolumeTimer) return;
      var self = this;
      this.coreVolumeTimer = setInterval(function () { self.coreVolumeStep(); }, 200);
    }

    stopCoreVolume() {
      if (this.coreVolumeTimer) clearInterval(this.coreVolumeTimer);
      this.coreVolumeTimer = null;
    }

    coreVolumeStep() {
      try {
        var c = this.core;
        if (!c.src || !c.el) return;
        var target = this.coreMusicTarget();
        if (c.gain) {
          if (c.ctx.state === 'suspended') c.ctx.resume().catch(noop);
          var now = c.gain.gain.value;
          // 1.6 makes up for what the compressor takes off.
          c.gain.gain.value = now + (1.6 * target - now) / 4;
        } else {
          c.el.volume = clamp(c.el.volume + (target - c.el.volume) / 4, 0, 1);
        }
        if (c.on && c.el.paused && !c.el.ended && c.el.readyState > 2) c.el.play().catch(noop);
      } catch (_) { /* next step */ }
    }

    // ---- Effects -------------------------------------------------------------------

    noiseBuffer(ctx) {
      if (!this.noise) {
        var buffer = ctx.createBuffer(1, ctx.sampleRate, ctx.sampleRate);
        var data = buffer.getChannelData(0);
        for (var i = 0; i < data.length; i++) data[i] = Math.random() * 2 - 1;
        this.noise = buffer;
      }
      return this.noise;
    }

    playSfx(name, volume) {
      try {
        if (!this.sfxEnabled || this.muted) return;
        if (!Object.prototype.hasOwnProperty.call(SFX, name)) return;
        var recipe = SFX[name];
        var now = performance.now();
        var last = this.sfxLastAt[name];
        if (last !== undefined && now - last < (recipe.gap || 70)) return;
        this.sfxLastAt[name] = now;
        var ctx = this.ensureContext();
        if (!ctx) return;
        var level = volume === undefined ? 1 : (isNumber(volume) ? clamp(volume, 0, 1.5) : 0);
        level *= isNumber(this.sfxVolume) ? this.sfxVolume : 1;
        for (var i = 0; i < recipe.notes.length; i++) this.playNote(ctx, recipe.notes[i], level);
      } catch (_) { /* a lost effect */ }
    }

    playNote(ctx, note, level) {
      var start = ctx.currentTime + (note.at || 0);
      var dur = note.dur === undefined ? 0.15 : note.dur;
      var peak = Math.max(0.0002, (note.gain === undefined ? 0.15 : note.gain) * level);
      var gain = ctx.createGain();
      gain.gain.setValueAtTime(0.0001, start);
      gain.gain.linearRampToValueAtTime(peak, start + (note.attack === undefined ? 0.008 : note.attack));
      gain.gain.exponentialRampToValueAtTime(0.0001, start + dur);
      gain.connect(ctx.destination);
      var source;
      var nodes = [gain];
      if (note.noise) {
        source = ctx.createBufferSource();
        source.buffer = this.noiseBuffer(ctx);
        var filter = ctx.createBiquadFilter();
        filter.type = note.filter || 'bandpass';
        var f = note.f === undefined ? 1200 : note.f;
        filter.frequency.setValueAtTime(f, start);
        if (note.f2) filter.frequency.exponentialRampToValueAtTime(note.f2, start + dur);
        filter.Q.value = note.q === undefined ? 1 : note.q;
        source.connect(filter);
        filter.connect(gain);
        nodes.push(filter);
      } else {
        source = ctx.createOscillator();
        source.type = note.type || 'sine';
        source.frequency.setValueAtTime(note.f, start);
        if (note.f2) source.frequency.exponentialRampToValueAtTime(note.f2, start + dur * (note.glide === undefined ? 1 : note.glide));
        source.connect(gain);
      }
      nodes.push(source);
      source.onended = function () { disconnectAll(nodes); };
      source.start(start);
      source.stop(start + dur + 0.03);
    }

    // ---- Instruments ---------------------------------------------------------------

    instrumentContext() {
      if (!this.sfxEnabled || this.muted) return null;
      return this.ensureContext();
    }

    playWoodenFish(pitch) {
      try {
        var ctx = this.instrumentContext();
        if (!ctx) return;
        var base = 620 * (isNumber(pitch) ? pitch : 1) * (0.98 + Math.random() * 0.04);
        var t = ctx.currentTime;
        var osc = ctx.createOscillator();
        var filter = ctx.createBiquadFilter();
        var gain = ctx.createGain();
        osc.type = 'triangle';
        osc.frequency.setValueAtTime(1.4 * base, t);
        osc.frequency.exponentialRampToValueAtTime(base, t + 0.018);
        osc.frequency.exponentialRampToValueAtTime(0.82 * base, t + 0.14);
        filter.type = 'bandpass';
        filter.frequency.value = 1.15 * base;
        filter.Q.value = 4;
        gain.gain.setValueAtTime(0.001, t);
        gain.gain.linearRampToValueAtTime(0.28, t + 0.006);
        gain.gain.exponentialRampToValueAtTime(0.001, t + 0.15);
        osc.connect(filter);
        filter.connect(gain);
        gain.connect(ctx.destination);
        osc.onended = function () { disconnectAll([osc, filter, gain]); };
        osc.start(t);
        osc.stop(t + 0.16);
      } catch (_) { /* a lost stroke */ }
    }

    playTempleBell(intensity) {
      try {
        var ctx = this.instrumentContext();
        if (!ctx) return;
        var t = ctx.currentTime;
        var master = ctx.createGain();
        master.gain.value = 0.28 * Math.min(1, isNumber(intensity) ? intensity : 1);
        master.connect(ctx.destination);
        var partials = [[0.5, 0.22, 4.2], [1.0, 0.35, 3.6], [1.506, 0.16, 2.4], [2.0, 0.18, 1.9]];
        var left = partials.length;
        partials.forEach(function (partial) {
          var osc = ctx.createOscillator();
          var gain = ctx.createGain();
          osc.type = 'sine';
          osc.frequency.value = 174 * partial[0];
          gain.gain.setValueAtTime(0.0001, t);
          gain.gain.linearRampToValueAtTime(partial[1], t + 0.015);
          gain.gain.exponentialRampToValueAtTime(0.0001, t + partial[2]);
          osc.connect(gain);
          gain.connect(master);
          osc.onended = function () {
            disconnectAll([osc, gain]);
            if (--left === 0) disconnectAll([master]);
          };
          osc.start(t);
          osc.stop(t + partial[2] + 0.05);
        });
      } catch (_) { /* a lost bell */ }
    }

    playIncenseChime() {
      try {
        var ctx = this.instrumentContext();
        if (!ctx) return;
        [[528, 0], [660, 0.1]].forEach(function (note) {
          var t = ctx.currentTime + note[1];
          var osc = ctx.createOscillator();
          var gain = ctx.createGain();
          osc.type = 'sine';
          osc.frequency.value = note[0];
          gain.gain.setValueAtTime(0.0001, t);
          gain.gain.linearRampToValueAtTime(0.10, t + 0.015);
          gain.gain.exponentialRampToValueAtTime(0.0001, t + 1.1);
          osc.connect(gain);
          gain.connect(ctx.destination);
          osc.onended = function () { disconnectAll([osc, gain]); };
          osc.start(t);
          osc.stop(t + 1.15);
        });
      } catch (_) { /* a lost chime */ }
    }

    playFortuneShake() {
      if (!this.sfxEnabled || this.muted) return;
      var self = this;
      [1.32, 1.48, 1.32, 1.48, 1.32].forEach(function (pitch, i) {
        setTimeout(function () { self.playWoodenFish(pitch); }, i * 120);
      });
    }

    playSplash(intensity) {
      try {
        var ctx = this.instrumentContext();
        if (!ctx) return;
        if (!this.splashNoise) {
          var length = Math.round(ctx.sampleRate * 0.5);
          var buffer = ctx.createBuffer(1, length, ctx.sampleRate);
          var data = buffer.getChannelData(0);
          for (var i = 0; i < length; i++) data[i] = (Math.random() * 2 - 1) * Math.pow(1 - i / length, 3);
          this.splashNoise = buffer;
        }
        var t = ctx.currentTime;
        var source = ctx.createBufferSource();
        source.buffer = this.splashNoise;
        var filter = ctx.createBiquadFilter();
        filter.type = 'bandpass';
        filter.Q.value = 1.2;
        filter.frequency.setValueAtTime(1800, t);
        filter.frequency.exponentialRampToValueAtTime(500, t + 0.35);
        var gain = ctx.createGain();
        gain.gain.setValueAtTime(0.18 * Math.min(1.5, isNumber(intensity) ? intensity : 1), t);
        gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.45);
        source.connect(filter);
        filter.connect(gain);
        gain.connect(ctx.destination);
        source.onended = function () { disconnectAll([source, filter, gain]); };
        source.start(t);
        source.stop(t + 0.5);
      } catch (_) { /* a lost splash */ }
    }

    // ---- Speech queue --------------------------------------------------------------

    requestSpeechFile(item) {
      var started = Date.now();
      return fetch('/api/tts', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ text: item.text, voice: item.voice, prio: item.prio }),
      })
        .then(function (response) { return response.json(); })
        .then(function (answer) {
          return answer && answer.ok === true && typeof answer.url === 'string' && answer.url ? answer.url : null;
        })
        .catch(function () { return null; })
        .then(function (url) { item.fetchMs = Date.now() - started; return url; });
    }

    // A text that is not queued still gets its callbacks, the end after `endMs`.
    passOver(onStart, onEnd, endMs) {
      safeCall(onStart);
      if (endMs) setTimeout(function () { safeCall(onEnd); }, endMs);
      else safeCall(onEnd);
    }

    dropWaiting(item) {
      var at = this.ttsQueue.indexOf(item);
      if (at >= 0) this.ttsQueue.splice(at, 1);
      this.passOver(item.onStart, item.onEnd, 0);
    }

    enqueueTts(text, options) {
      try {
        options = options || {};
        var onStart = typeof options.onStart === 'function' ? options.onStart : null;
        var onEnd = typeof options.onEnd === 'function' ? options.onEnd : null;
        var said = text == null ? '' : String(text).trim();
        if (!this.ttsEnabled || !said) { this.passOver(onStart, onEnd, 5500); return; }

        var sim = !!options.sim;
        var prio = sim ? 0 : (isNumber(options.prio) ? clamp(options.prio, 1, 2) : 1);
        var queue = this.ttsQueue;
        var self = this;
        var waitingWhere = function (test) { return queue.filter(test); };

        if (sim) {
          // At most one simulated text waits, and none while real ones wait.
          if (queue.some(function (item) { return !item.sim; })) { this.passOver(onStart, onEnd, 3000); return; }
          waitingWhere(function (item) { return item.sim; }).forEach(function (item) { self.dropWaiting(item); });
        } else {
          waitingWhere(function (item) { return item.sim; }).forEach(function (item) { self.dropWaiting(item); });
        }
        // A gift is read right after what sounds now.
        if (prio === 2) waitingWhere(function (item) { return item.prio < 2; }).forEach(function (item) { self.dropWaiting(item); });

        if (queue.length >= 6) {
          var lowest = Math.min.apply(null, queue.map(function (item) { return item.prio; }));
          if (prio < lowest) { this.passOver(onStart, onEnd, 3000); return; }
          this.dropWaiting(queue.filter(function (item) { return item.prio === lowest; })[0]);
        }

        var item = {
          id: 'tts_' + Date.now() + '_' + Math.random().toString(36).slice(2, 6).padEnd(4, '0'),
          text: said,
          voice: String(options.voice || this.ttsVoice || 'maichi').toLowerCase(),
          url: options.url || null,
          onStart: onStart,
          onEnd: onEnd,
          sim: sim,
          prio: prio,
          addedAt: Date.now(),
          fetchPromise: null,
          fetchMs: null,
        };
        // Synthesis starts now, so files are being made while earlier items play.
        if (!item.url) item.fetchPromise = this.requestSpeechFile(item);

        var before = queue.findIndex(function (waiting) { return waiting.prio < item.prio; });
        if (before < 0) queue.push(item);
        else queue.splice(before, 0, item);
        this.processTtsQueue();
      } catch (error) {
        console.warn('[TTS]', error);
      }
    }

    reportTtsState(speaking, text) {
      safeCall(this.onTtsStateChange, { speaking: speaking, synthesizing: false, text: text });
    }

    processTtsQueue() {
      var self = this;
      if (this.ttsPlaying || this.ttsNextTimer || !this.ttsQueue.length) return;
      if (window.__fwOvSpeaking) {
        // The overlay reads aloud in this window; a flag it left set must not block us for ever.
        if (!this.overlayWaitSince) this.overlayWaitSince = Date.now();
        if (Date.now() - this.overlayWaitSince < OVERLAY_WAIT_CAP_MS) {
          if (!this.overlayTimer) {
            this.overlayTimer = setTimeout(function () { self.overlayTimer = null; self.processTtsQueue(); }, 200);
          }
          return;
        }
      }
      this.overlayWaitSince = 0;
      this.ttsPlaying = true;
      window.__fwGameSpeaking = true;
      var item = this.ttsQueue.shift();
      this.handleTtsItem(item).then(function () {
        self.ttsPlaying = false;
        window.__fwGameSpeaking = false;
        if (!self.ttsQueue.length) {
          self.setBgDucking(false);
          self.reportTtsState(false, '');
          return;
        }
        self.ttsNextTimer = setTimeout(function () { self.ttsNextTimer = null; self.processTtsQueue(); }, 200);
      });
    }

    async handleTtsItem(item) {
      var started = false;
      var ended = false;
      var takenAt = Date.now();
      try {
        if (takenAt - item.addedAt > 60000) throw new Error('stale ' + Math.round((takenAt - item.addedAt) / 1000) + 's');
        var url = item.url;
        if (!url && item.fetchPromise) url = await ttsTimeout(item.fetchPromise, 25000, null);
        if (!url) {
          this.diag('tts-skip no-url synth=' + (item.fetchMs == null ? '-' : item.fetchMs) + 'ms "' + item.text.slice(0, 24) + '"');
          started = ended = true;
          this.passOver(item.onStart, item.onEnd, 5500);
          return;
        }
        this.setBgDucking(true);
        this.reportTtsState(true, item.text);
        started = true;
        safeCall(item.onStart);
        await ttsTimeout(this.sinkReady, 10000);
        await this.playWavUrl(url, { text: item.text, fetchMs: item.fetchMs, waitQueueMs: takenAt - item.addedAt });
        ended = true;
        safeCall(item.onEnd);
      } catch (error) {
        this.diag('tts-queue-err ' + (error && error.message));
        console.warn('[TTS]', error);
        if (!started) safeCall(item.onStart);
        if (!ended) safeCall(item.onEnd);
      }
    }

    stopCurrentTts() {
      var current = this.currentAudio;
      if (!current) return;
      if (current.isSpeechHandle) {
        current.pause();
        return;
      }
      try {
        clearElementHandlers(current);
        current.pause();
      } catch (_) { /* already stopped */ }
    }

    async loadTtsBytes(address) {
      var started = performance.now();
      var abort = typeof AbortController === 'function' ? new AbortController() : null;
      var timer = abort ? setTimeout(function () { abort.abort(); }, 10000) : null;
      try {
        var response = await fetch(address, { cache: 'no-store', signal: abort ? abort.signal : undefined });
        if (!response.ok) {
          this.diag('tts-blob-http ' + response.status);
          return null;
        }
        var bytes = await response.arrayBuffer();
        if (bytes.byteLength <= 44) return null; // a header and no sound
        var type = (response.headers.get('content-type') || '').split(';')[0].trim() || mediaTypeOf(address);
        return { bytes: bytes, type: type, size: bytes.byteLength, ms: Math.round(performance.now() - started) };
      } catch (error) {
        this.diag('tts-blob-err ' + (error && error.message));
        return null;
      } finally {
        if (timer) clearTimeout(timer);
      }
    }

    async loadTtsBlob(address) {
      var loaded = await this.loadTtsBytes(address);
      if (!loaded) return null;
      return { url: URL.createObjectURL(new Blob([loaded.bytes], { type: loaded.type })), type: loaded.type, size: loaded.size, ms: loaded.ms };
    }

    playWavUrl(address, meta) {
      var self = this;
      meta = meta || {};
      return new Promise(function (resolve) {
        self.stopCurrentTts();
        var play = {
          seq: ++self.ttsSeq, mode: '-', startedAt: Date.now(), bytes: 0, dlMs: 0, decMs: 0, sampleRate: 0,
          stalls: 0, stallMax: 0, waits: 0, unexpectedPauses: 0, handle: null, source: null, element: null,
          objectUrl: null, limit: null, probe: null, done: false, position: function () { return 0; }, duration: 0,
        };
        self.speechMaxGap = 0;
        var rate = isNumber(self.ttsRate) ? clamp(self.ttsRate, 0.5, 2) : 1;

        var finish = function (reason) {
          if (play.done) return;
          play.done = true;
          clearTimeout(play.limit);
          clearInterval(play.probe);
          if (play.source) {
            play.source.onended = null;
            try { play.source.stop(); } catch (_) { /* not started */ }
            disconnectAll([play.source]);
          }
          // The speech element is shared by every play: only its own play may stop it.
          if (play.element && play.element.fwPlay === play.seq) {
            clearElementHandlers(play.element);
            try { play.element.pause(); } catch (_) { /* ignore */ }
          }
          if (self.currentAudio && self.currentAudio === play.handle) self.currentAudio = null;
          if (play.objectUrl) {
            var objectUrl = play.objectUrl;
            setTimeout(function () { URL.revokeObjectURL(objectUrl); }, 500);
          }
          var position = 0;
          try { position = play.position() || 0; } catch (_) { /* ignore */ }
          var text = String(meta.text || '').replace(/\s+/g, ' ').slice(0, 28);
          self.diag('tts#' + play.seq + ' ' + play.mode + ' ' + reason +
            ' pos=' + position.toFixed(2) + '/' + (play.duration || 0).toFixed(2) + 's' +
            ' wall=' + (Date.now() - play.startedAt) + 'ms' +
            ' synth=' + (meta.fetchMs == null ? '-' : meta.fetchMs) + 'ms' +
            ' dl=' + play.dlMs + 'ms dec=' + play.decMs + 'ms bytes=' + play.bytes + ' sr=' + play.sampleRate +
            ' stalls=' + play.stalls + '/' + Math.round(play.stallMax) + 'ms waits=' + play.waits +
            ' upause=' + play.unexpectedPauses + ' jank=' + Math.round(self.speechMaxGap) + 'ms' +
            ' q=' + self.ttsQueue.length + ' "' + text + '"');
          resolve();
        };
        var setLimit = function (ms, reason) {
          clearTimeout(play.limit);
          play.limit = setTimeout(function () { finish(reason); }, ms);
        };
        setLimit(30000, 'timeout30s');

        self.runPlay(address, play, rate, finish, setLimit).catch(function (error) {
          console.warn('[TTS] play', error);
          finish('exc');
        });
      });
    }

    async runPlay(address, play, rate, finish, setLimit) {
      var loaded = await this.loadTtsBytes(address);
      if (play.done) return;
      if (!loaded) { finish('blob-fail'); return; }
      play.bytes = loaded.size;
      play.dlMs = loaded.ms;
      if (await this.playFromMemory(loaded, play, rate, finish, setLimit)) return;
      if (!play.done) await this.playOnElement(loaded, play, rate, finish, setLimit);
    }

    // The whole sentence is decoded before it sounds, so a busy machine cannot starve it mid-way.
    async playFromMemory(loaded, play, rate, finish, setLimit) {
      var AC = audioContextClass();
      if (!AC || (this.sinkId && !contextCanRoute(AC))) return false;
      var ctx = this.makeAudioContext();
      if (!ctx || !this.ttsGain) return false;
      if (this.sinkId && ctx.sinkId !== this.sinkId) await ttsTimeout(this.routeContext(ctx), 2000);
      if (ctx.state === 'suspended' && !this.muted) await ttsTimeout(ctx.resume().catch(noop), 800);
      var self = this;
      var decodeStart = performance.now();
      var samples = await ttsTimeout(
        ctx.decodeAudioData(loaded.bytes.slice(0)).catch(function (error) {
          self.diag('dec-err ' + (error && (error.message || error.name)));
          return null;
        }), 8000, null);
      play.decMs = Math.round(performance.now() - decodeStart);
      if (play.done) return true;
      if (!samples) return false;
      play.sampleRate = samples.sampleRate;

      if (this.muted && ctx.state !== 'running') {
        // A silent window that was never unlocked still keeps the pace of the sentences.
        play.mode = 'muted-timer';
        play.duration = samples.duration;
        setTimeout(function () { finish('ended'); }, Math.max(50, samples.duration / rate * 1000));
        return true;
      }
      if (ctx.state !== 'running') return false;

      play.mode = 'pcm';
      var buffer = Math.abs(rate - 1) > 0.03 ? this.stretchAudioBuffer(samples, rate) : samples;
      this.ttsGain.gain.value = this.muted ? 0 : this.ttsVolume;
      var source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(this.ttsGain);
      play.source = source;
      play.duration = buffer.duration;
      var startedAt = ctx.currentTime;
      play.position = function () { return Math.min(buffer.duration, ctx.currentTime - startedAt); };
      source.onended = function () { finish('ended'); };
      var gain = this.ttsGain;
      var muted = this.muted;
      var handle = {
        isSpeechHandle: true,
        get paused() { return play.done; },
        get ended() { return play.done; },
        duration: buffer.duration,
        get currentTime() { return play.position(); },
        get volume() { return gain.gain.value; },
        set volume(value) { if (isNumber(value)) gain.gain.value = muted ? 0 : clamp(value, 0, 1); },
        pause: function () { finish('stop'); },
        onended: function () { finish('cut'); },
      };
      play.handle = handle;
      this.currentAudio = handle;
      source.start();
      setLimit(Math.ceil(buffer.duration * 1000) + 2500, 'dur-timeout');

      var lastWall = performance.now();
      var lastClock = ctx.currentTime;
      play.probe = setInterval(function () {
        if (ctx.state === 'suspended' && !self.muted) ctx.resume().catch(noop);
        var wall = performance.now();
        var clock = ctx.currentTime;
        var wallMs = wall - lastWall;
        var clockMs = (clock - lastClock) * 1000;
        if (wallMs >= 200) {
          if (clockMs < 0.45 * wallMs) {
            var stall = wallMs - clockMs;
            play.stalls++;
            play.stallMax = Math.max(play.stallMax, stall);
            self.diag('pcm-stall ' + Math.round(stall) + 'ms');
          }
          lastWall = wall;
          lastClock = clock;
        }
      }, 250);
      return true;
    }

    async playOnElement(loaded, play, rate, finish, setLimit) {
      var self = this;
      play.mode = 'el';
      var element = this.ttsAudio || (this.ttsAudio = new Audio());
      clearElementHandlers(element);
      element.fwPlay = play.seq;
      play.element = element;
      play.handle = element;
      play.objectUrl = URL.createObjectURL(new Blob([loaded.bytes], { type: loaded.type }));
      element.volume = this.ttsVolume;
      element.muted = this.muted;
      element.preservesPitch = true;
      element.defaultPlaybackRate = rate;
      element.playbackRate = rate;
      if (this.sinkId && !this.ttsAudioRouted) {
        this.ttsAudioRouted = true;
        await this.applySink(element);
        if (play.done) return;
      }
      play.position = function () { return element.currentTime; };
      element.onended = function () { finish('ended'); };
      element.onerror = function () {
        var error = element.error;
        self.diag('tts-el-err code=' + (error && error.code) + ' ' + ((error && error.message) || ''));
        finish('error');
      };
      element.ondurationchange = function () {
        if (!isNumber(element.duration) || element.duration <= 0) return;
        play.duration = element.duration;
        setLimit(Math.ceil(element.duration / rate * 1000) + 2500, 'dur-timeout');
      };
      element.onwaiting = function () { play.waits++; self.diag('waiting t=' + element.currentTime.toFixed(2)); };
      element.onstalled = function () { play.waits++; self.diag('stalled t=' + element.currentTime.toFixed(2)); };
      element.onpause = function () {
        if (element.ended || play.done) return;
        play.unexpectedPauses++;
        self.diag('unexpected-pause t=' + element.currentTime.toFixed(2));
      };
      element.src = play.objectUrl;
      this.currentAudio = element;
      element.play().catch(function () { finish('play-reject'); });

      var lastWall = performance.now();
      var lastPos = 0;
      play.probe = setInterval(function () {
        var pos = element.currentTime;
        if (pos <= 0.02) { lastWall = performance.now(); lastPos = pos; return; }
        var wall = performance.now();
        var wallMs = wall - lastWall;
        if (wallMs < 180) return;
        var mediaMs = (pos - lastPos) / rate * 1000;
        if (!element.paused && mediaMs < 0.45 * wallMs) {
          play.stalls++;
          play.stallMax = Math.max(play.stallMax, wallMs - mediaMs);
          self.diag('el-stutter ' + Math.round(wallMs - mediaMs) + 'ms');
        }
        lastWall = wall;
        lastPos = pos;
      }, 220);
    }

    // Faster speech with the pitch kept: waveform-similarity overlap-add, Hann window, 50 % overlap.
    stretchAudioBuffer(buffer, speed) {
      try {
        var rate = buffer.sampleRate;
        var length = buffer.length;
        var channels = buffer.numberOfChannels;
        var W = Math.round(rate * 0.032);
        if (W % 2) W += 1;
        if (W < 256) W = 256;
        if (length <= 2 * W) return buffer;
        var Hs = W / 2;
        var Ha = Hs * speed;
        var S = Math.max(16, Math.round(rate * 0.008));
        var outLength = Math.max(W + Hs, Math.round(length / speed));
        var window_ = new Float32Array(W);
        for (var w = 0; w < W; w++) window_[w] = 0.5 * (1 - Math.cos(2 * Math.PI * w / W));
        var input = [];
        var output = [];
        for (var c = 0; c < channels; c++) {
          input.push(buffer.getChannelData(c));
          output.push(new Float32Array(outLength));
        }
        var i;
        for (c = 0; c < channels; c++) {
          for (i = 0; i < Hs; i++) output[c][i] = input[c][i];
          for (i = Hs; i < W; i++) output[c][i] = input[c][i] * window_[i];
        }
        var last = length - W;
        var firstOut = output[0];
        var firstIn = input[0];
        for (var k = 1; ; k++) {
          var p = k * Hs;
          if (p + W > outLength) break;
          var nominal = Math.round(k * Ha);
          var from = clamp(nominal - S, 0, last);
          var to = clamp(nominal + S, 0, last);
          var best = clamp(nominal, 0, last);
          var bestScore = -1e30;
          for (var candidate = from; candidate <= to; candidate += 2) {
            var score = 0;
            for (i = 0; i < Hs; i += 4) score += firstOut[p + i] * firstIn[candidate + i];
            if (score > bestScore) { bestScore = score; best = candidate; }
          }
          for (c = 0; c < channels; c++) {
            var out = output[c];
            var inp = input[c];
            for (i = 0; i < Hs; i++) out[p + i] += inp[best + i] * window_[i];
            for (i = Hs; i < W; i++) out[p + i] = inp[best + i] * window_[i];
          }
        }
        var result = this.ctx
          ? this.ctx.createBuffer(channels, outLength, rate)
          : new AudioBuffer({ length: outLength, numberOfChannels: channels, sampleRate: rate });
        for (c = 0; c < channels; c++) result.copyToChannel(output[c], c);
        return result;
      } catch (_) {
        return buffer;
      }
    }
  }

  TempleAudioEngine.SFX = SFX;
  TempleAudioEngine.ttsTimeout = ttsTimeout;
  window.TempleAudioEngine = TempleAudioEngine;
  window.LiveAudio = TempleAudioEngine;
})();
