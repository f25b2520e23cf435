// The game's own background music: a looping file, ducked under speech, that gives way
// to the line's shared music store and comes back when the store stops (the game's wish,
// zenWanted, survives). When the file fails, a synthesised loop takes over for good.
// Owns on the engine: bgAudio, useSynthMusicFallback, synthBgTimer, synthNote, zenWanted, bgDucked.

var ZEN_NOTES = [261.63, 293.66, 329.63, 392.0, 440.0, 523.25];

// Browsers refuse to play before the user has touched the page; that is told once.
var bgPlayNote = failureNote('[Nhạc] nhạc nền của game chưa phát được');
var bgVolumeNote = failureNote('[Nhạc] không đổi được nhạc nền của game');
var synthNoteNote = failureNote('[Nhạc] không phát được nốt nhạc nền');

function initBackgroundState(engine) {
  engine.useSynthMusicFallback = false;
  engine.synthBgTimer = null;
  engine.synthNote = 0;
  engine.zenWanted = false;
  engine.bgDucked = false;
}

// An element without source when the game has no music of its own.
function createBackgroundElement(engine, address) {
  var element = new Audio();
  engine.bgAudio = element;
  element.loop = true;
  element.preload = 'auto';
  element.volume = engine.musicVolume;
  element.addEventListener('error', function () {
    if (!engine.bgAudio.getAttribute('src')) return;
    engine.useSynthMusicFallback = true;
    if (engine.zenWanted && !engine.core.on) engine.startSynthBg();
  });
  if (address) element.src = address;
}

var BackgroundMusic = {
  getDuckedVolume() {
    return Math.max(0.08, Math.round(this.musicVolume * 0.35 * 100) / 100);
  },

  currentBgVolume() {
    return this.bgDucked ? this.getDuckedVolume() : this.musicVolume;
  },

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
        .catch(function (error) {
          bgPlayNote.fail(error);
          if (!element.error) return;
          self.useSynthMusicFallback = true;
          if (self.zenWanted && !self.core.on) self.startSynthBg();
        });
    } catch (error) {
      bgPlayNote.fail(error);
    }
  },

  // keepWish: the shared store silences the game, whose wish for music survives.
  stopZenAmbience(keepWish) {
    if (!keepWish) this.zenWanted = false;
    try { this.bgAudio.pause(); } catch (error) { bgVolumeNote.fail(error); }
    if (this.synthBgTimer) clearInterval(this.synthBgTimer);
    this.synthBgTimer = null;
  },

  setBgDucking(on) {
    this.bgDucked = !!on;
    if (this.bgMusicEnabled && !this.useSynthMusicFallback) {
      try { this.bgAudio.volume = this.currentBgVolume(); } catch (error) { bgVolumeNote.fail(error); }
    }
  },

  startSynthBg() {
    if (this.synthBgTimer) return;
    var self = this;
    var step = function () { self.playSynthNote(); };
    this.synthBgTimer = setInterval(step, 3600);
    step();
  },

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
    } catch (error) {
      synthNoteNote.fail(error);
    }
  },

  setMusicVolume(volume) {
    if (!isNumber(volume)) return;
    this.musicVolume = clamp(volume, 0, 1);
    storeVolume(MUSIC_VOL_KEY, this.musicVolume);
    if (!this.useSynthMusicFallback) {
      try { this.bgAudio.volume = this.currentBgVolume(); } catch (error) { bgVolumeNote.fail(error); }
    }
  },
};
