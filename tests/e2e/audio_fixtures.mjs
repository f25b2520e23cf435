// Small sound files for the browser suites.

// A mono 16-bit PCM WAV file holding a quiet sine tone.
export function wavFile(seconds, rate = 48000, frequency = 440) {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * frequency * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

// Init script: counts the sound sources that pages create, per kind.
export function countSources() {
  window.madeSources = { oscillator: 0, buffer: 0 };
  const proto = BaseAudioContext.prototype;
  const oscillator = proto.createOscillator;
  const buffer = proto.createBufferSource;
  proto.createOscillator = function (...args) { window.madeSources.oscillator++; return oscillator.apply(this, args); };
  proto.createBufferSource = function (...args) { window.madeSources.buffer++; return buffer.apply(this, args); };
}
