// The synthesised sound effects any game can play by name, each with its own gap so
// that a burst of events does not pile the same sound up.
// Owns on the engine: noise, sfxLastAt; reads sfxEnabled and sfxVolume.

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

var effectNote = failureNote('[Âm thanh] không phát được hiệu ứng');

function initEffectsState(engine) {
  engine.noise = null;
  engine.sfxLastAt = {};
}

var Effects = {
  noiseBuffer(ctx) {
    if (!this.noise) {
      var buffer = ctx.createBuffer(1, ctx.sampleRate, ctx.sampleRate);
      var data = buffer.getChannelData(0);
      for (var i = 0; i < data.length; i++) data[i] = Math.random() * 2 - 1;
      this.noise = buffer;
    }
    return this.noise;
  },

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
    } catch (error) {
      effectNote.fail(error);
    }
  },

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
  },
};
