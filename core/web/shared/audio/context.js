// The engine's one Web Audio context, made on first need, and the speech gain node on
// it. Effects and instruments come in through ensureContext, so the first sound of a
// page also brings its background music in.
// Owns on the engine: ctx, ttsGain, unlocked.

var contextNote = failureNote('[Âm thanh] không tạo được bộ âm thanh');
// Browsers refuse to resume until the user has touched the page; that is told once.
var resumeNote = failureNote('[Âm thanh] bộ âm thanh chưa chạy lại được');

function initContextState(engine) {
  engine.ctx = null;
  engine.ttsGain = null;
  engine.unlocked = false;
}

// Every gesture resumes the shared context (browsers unlock sound on a gesture).
function resumeOnGestures(engine) {
  var resume = function () {
    if (engine.ctx && engine.ctx.state === 'suspended') engine.ctx.resume().catch(resumeNote.fail);
  };
  ['pointerdown', 'touchend', 'click', 'keydown'].forEach(function (name) {
    window.addEventListener(name, resume, { passive: true });
  });
}

var AudioContextSetup = {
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
      try {
        ctx = new AC();
      } catch (error) {
        contextNote.fail(error);
        return null;
      }
    }
    this.ctx = ctx;
    try {
      this.ttsGain = ctx.createGain();
      this.ttsGain.gain.value = this.muted ? 0 : this.ttsVolume;
      this.ttsGain.connect(ctx.destination);
    } catch (error) {
      console.warn('[TTS] không tạo được nút âm lượng đọc:', error);
      this.ttsGain = null;
    }
    if (this.sinkId) this.routeContext(ctx);
    var self = this;
    this.diag('ac-create sr=' + ctx.sampleRate + ' base=' + ctx.baseLatency + ' out=' + ctx.outputLatency + ' state=' + ctx.state);
    ctx.addEventListener('statechange', function () { self.diag('ac-state ' + ctx.state); });
    return ctx;
  },

  ensureAudioContext() {
    try {
      var ctx = this.makeAudioContext();
      if (ctx && ctx.state === 'suspended') ctx.resume().catch(resumeNote.fail);
      return ctx;
    } catch (error) {
      contextNote.fail(error);
      return null;
    }
  },

  ensureContext() {
    var ctx = this.ensureAudioContext();
    if (!this.unlocked) {
      this.unlocked = true;
      // The first effect of a page also brings its music in.
      if (this.bgMusicEnabled) this.startZenAmbience();
    }
    return ctx;
  },
};
