// The line's shared music store: the songs the streamer manages on the music page,
// played under the game through a compressor that evens out their loudness, and lowered
// while this page or the desktop overlay speaks. The store takes precedence over the
// game's own music at every status change.
// Owns on the engine: core, coreWsAt, coreVolumeTimer, extDuck.

// The poll fails every 6 s while the core is away: told once until it answers again.
var pollNote = failureNote('[Nhạc] không hỏi được kho nhạc');
// Browsers refuse to play before the user has touched the page; that is told once.
var corePlayNote = failureNote('[Nhạc] bài của kho nhạc chưa phát được');
var stageResumeNote = failureNote('[Nhạc] bộ cân âm lượng chưa chạy lại được');
var volumeStepNote = failureNote('[Nhạc] không chỉnh được âm lượng kho nhạc');

function initSharedMusicState(engine) {
  engine.extDuck = false;
  engine.core = {
    on: false, files: [], key: '', el: null, pick: -1, src: '',
    vol: 60, shuffle: true, duck: 25, ytVol: 60, ctx: null, gain: null, level: 0,
  };
  engine.coreWsAt = 0;
  engine.coreVolumeTimer = null;
}

var SharedMusic = {
  startCoreMusic() {
    var self = this;
    this.pollCoreMusic();
    setInterval(function () { self.pollCoreMusic(); }, 6000);
  },

  pollCoreMusic() {
    // A status over the WebSocket is fresher than anything the poll can bring.
    if (Date.now() - this.coreWsAt < 15000) return;
    var self = this;
    fetch('/api/music', { cache: 'no-store' })
      .then(function (response) {
        pollNote.ok();
        return response.ok ? response.json() : null;
      })
      .then(function (status) {
        if (status && Date.now() - self.coreWsAt >= 15000) self.applyCoreMusic(status);
      })
      .catch(pollNote.fail);
  },

  onWsMusic(music) {
    this.coreWsAt = Date.now();
    this.applyCoreMusic(music && music.shared ? music : { shared: false });
  },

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
  },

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
  },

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
      .catch(corePlayNote.fail);
  },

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
      this.sinkReady.then(function () { return self.routeContext(ctx); }).catch(contextSinkNote.fail);
    } catch (error) {
      console.warn('[Nhạc] không dùng được bộ cân âm lượng:', error);
    }
  },

  coreMusicTarget() {
    var c = this.core;
    if (!c.on || this.muted) return 0;
    var target = c.vol / 100 * 0.85;
    if (c.src.indexOf('/_music/yt/') >= 0) target *= c.ytVol / 100;
    if (this.ttsPlaying || this.extDuck) target *= c.duck / 100;
    return clamp(target, 0, 1);
  },

  startCoreVolume() {
    if (this.coreVolumeTimer) return;
    var self = this;
    this.coreVolumeTimer = setInterval(function () { self.coreVolumeStep(); }, 200);
  },

  stopCoreVolume() {
    if (this.coreVolumeTimer) clearInterval(this.coreVolumeTimer);
    this.coreVolumeTimer = null;
  },

  coreVolumeStep() {
    try {
      var c = this.core;
      if (!c.src || !c.el) return;
      var target = this.coreMusicTarget();
      if (c.gain) {
        if (c.ctx.state === 'suspended') c.ctx.resume().catch(stageResumeNote.fail);
        // The step goes on from the level it set last, not from the param: the audio thread
        // rewrites the param's value at each render quantum, so a read can give an older level.
        // 1.6 makes up for what the compressor takes off.
        c.level += (1.6 * target - c.level) / 4;
        c.gain.gain.value = c.level;
      } else {
        c.el.volume = clamp(c.el.volume + (target - c.el.volume) / 4, 0, 1);
      }
      if (c.on && c.el.paused && !c.el.ended && c.el.readyState > 2) c.el.play().catch(corePlayNote.fail);
    } catch (error) {
      volumeStepNote.fail(error); // the next step tries again
    }
  },
};
