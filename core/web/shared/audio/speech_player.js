// The speech player: downloads each speech file whole, decodes it into memory and plays
// it without gaps (optionally faster, the pitch kept), falling back to a media element;
// every play ends, with its reason in the diagnostics, within its time limit.
// Owns on the engine: currentAudio, ttsAudio, ttsAudioRouted, ttsSeq, speechMaxGap; uses
// the speech volume ttsVolume (with ttsGain of the shared context) and the speed ttsRate.

var stopNote = failureNote('[TTS] không dừng hoặc chỉnh được câu đang đọc');
var finishNote = failureNote('[TTS] không dọn được câu vừa đọc');

function mediaTypeOf(address) {
  var path = String(address).split(/[?#]/)[0].toLowerCase();
  if (/\.ogg$/.test(path)) return 'audio/ogg';
  if (/\.wav$/.test(path)) return 'audio/wav';
  return 'audio/mpeg';
}

function initSpeechPlayerState(engine) {
  engine.currentAudio = null;
  engine.ttsAudio = null;
  engine.ttsAudioRouted = false;
  engine.ttsSeq = 0;
  engine.speechMaxGap = 0;
}

var SpeechPlayer = {
  setTtsVolume(volume) {
    if (!isNumber(volume)) return;
    this.ttsVolume = clamp(volume, 0, 1);
    storeVolume(TTS_VOL_KEY, this.ttsVolume);
    if (this.ttsGain) this.ttsGain.gain.value = this.muted ? 0 : this.ttsVolume;
    if (this.currentAudio) {
      try { this.currentAudio.volume = this.ttsVolume; } catch (error) { stopNote.fail(error); }
    }
  },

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
    } catch (error) {
      stopNote.fail(error);
    }
  },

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
  },

  async loadTtsBlob(address) {
    var loaded = await this.loadTtsBytes(address);
    if (!loaded) return null;
    return { url: URL.createObjectURL(new Blob([loaded.bytes], { type: loaded.type })), type: loaded.type, size: loaded.size, ms: loaded.ms };
  },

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
          try { play.source.stop(); } catch (error) { finishNote.fail(error); }
          disconnectAll([play.source]);
        }
        // The speech element is shared by every play: only its own play may stop it.
        if (play.element && play.element.fwPlay === play.seq) {
          clearElementHandlers(play.element);
          try { play.element.pause(); } catch (error) { finishNote.fail(error); }
        }
        if (self.currentAudio && self.currentAudio === play.handle) self.currentAudio = null;
        if (play.objectUrl) {
          var objectUrl = play.objectUrl;
          setTimeout(function () { URL.revokeObjectURL(objectUrl); }, 500);
        }
        var position = 0;
        try { position = play.position() || 0; } catch (error) { finishNote.fail(error); }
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
  },

  async runPlay(address, play, rate, finish, setLimit) {
    var loaded = await this.loadTtsBytes(address);
    if (play.done) return;
    if (!loaded) { finish('blob-fail'); return; }
    play.bytes = loaded.size;
    play.dlMs = loaded.ms;
    if (await this.playFromMemory(loaded, play, rate, finish, setLimit)) return;
    if (!play.done) await this.playOnElement(loaded, play, rate, finish, setLimit);
  },

  // The whole sentence is decoded before it sounds, so a busy machine cannot starve it mid-way.
  async playFromMemory(loaded, play, rate, finish, setLimit) {
    var AC = audioContextClass();
    if (!AC || (this.sinkId && !contextCanRoute(AC))) return false;
    var ctx = this.makeAudioContext();
    if (!ctx || !this.ttsGain) return false;
    if (this.sinkId && ctx.sinkId !== this.sinkId) await ttsTimeout(this.routeContext(ctx), 2000);
    if (ctx.state === 'suspended' && !this.muted) await ttsTimeout(ctx.resume().catch(resumeNote.fail), 800);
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
      if (ctx.state === 'suspended' && !self.muted) ctx.resume().catch(resumeNote.fail);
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
  },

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
  },

};
