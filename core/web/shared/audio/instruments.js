// A few synthesised instruments of the temple games: wooden fish, bell, chime, the
// fortune sticks' shake and a splash. Like the effects they are silent when effects are
// off or the window is muted.
// Owns on the engine: splashNoise.

var instrumentNote = failureNote('[Âm thanh] không phát được nhạc cụ');

function initInstrumentState(engine) {
  engine.splashNoise = null;
}

var Instruments = {
  instrumentContext() {
    if (!this.sfxEnabled || this.muted) return null;
    return this.ensureContext();
  },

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
    } catch (error) {
      instrumentNote.fail(error);
    }
  },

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
    } catch (error) {
      instrumentNote.fail(error);
    }
  },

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
    } catch (error) {
      instrumentNote.fail(error);
    }
  },

  playFortuneShake() {
    if (!this.sfxEnabled || this.muted) return;
    var self = this;
    [1.32, 1.48, 1.32, 1.48, 1.32].forEach(function (pitch, i) {
      setTimeout(function () { self.playWoodenFish(pitch); }, i * 120);
    });
  },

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
    } catch (error) {
      instrumentNote.fail(error);
    }
  },
};
