// TempleAudioEngine: the sound of a game page — the line's shared music, the game's own
// background music, synthesised effects and instruments, and the speech queue.
// A game page makes one and usually hands it to LiveClient as its `audio` option.
// The state lives on the instance, where pages and games read and set it; each concern
// of the files beside this one sets up its own part of it and lends the engine its
// methods, so the instance keeps one flat set of methods as a single class would have.

class TempleAudioEngine {
  constructor(options) {
    options = options || {};
    var bgAddress = options.bgMusic === undefined ? '/assets/bg_chant.m4a' : options.bgMusic;
    // What a page may change on the instance at any time.
    this.sfxEnabled = true;
    this.bgMusicEnabled = !!bgAddress;
    this.ttsEnabled = true;
    this.ttsVoice = 'maichi';
    this.ttsRate = 1;
    this.onTtsStateChange = null;
    this.musicVolume = readStoredVolume(MUSIC_VOL_KEY, 0.65);
    this.ttsVolume = readStoredVolume(TTS_VOL_KEY, 0.95);

    initContextState(this);
    initEffectsState(this);
    initInstrumentState(this);
    initBackgroundState(this);
    initSpeechQueueState(this);
    initSpeechPlayerState(this);
    initSharedMusicState(this);
    createBackgroundElement(this, bgAddress);

    // Where this window is shown decides whether it may sound, and where.
    var query = new URLSearchParams(location.search);
    placeWindow(this, query);

    // The desktop overlay lowers the music while it reads aloud.
    var self = this;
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
      resumeOnGestures(this);
      this.startCoreMusic();
    }
  }
}

// Lent the way a class body defines methods (not enumerable, replaceable on an
// instance); two concerns may not claim the same name.
[Diagnostics, OutputRouting, AudioContextSetup, BackgroundMusic, SharedMusic, Effects, Instruments,
  SpeechQueue, SpeechPlayer, TimeStretch].forEach(function (methods) {
  Object.keys(methods).forEach(function (name) {
    if (Object.prototype.hasOwnProperty.call(TempleAudioEngine.prototype, name)) {
      throw new Error('TempleAudioEngine: two concerns define ' + name);
    }
    Object.defineProperty(TempleAudioEngine.prototype, name, { value: methods[name], writable: true, configurable: true });
  });
});

TempleAudioEngine.SFX = SFX;
TempleAudioEngine.ttsTimeout = ttsTimeout;
window.TempleAudioEngine = TempleAudioEngine;
window.LiveAudio = TempleAudioEngine;
