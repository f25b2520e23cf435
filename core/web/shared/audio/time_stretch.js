// Faster (or slower) speech with the pitch kept: waveform-similarity overlap-add, Hann
// window, 50 % overlap. The player calls it through the engine, so a page may wrap it.

var stretchNote = failureNote('[TTS] không đổi được tốc độ đọc');

var TimeStretch = {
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
    } catch (error) {
      stretchNote.fail(error); // the sentence keeps its own speed
      return buffer;
    }
  },
};
