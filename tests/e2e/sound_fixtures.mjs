// A private sound server for the tests that listen to the program: its own
// runtime folder and home, so it never meets the machine's or another test's,
// null sinks as playback devices and tones to play into them.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from './harness.mjs';

export async function startPulse() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-pa-'));
  fs.chmodSync(base, 0o700);
  const run = path.join(base, 'run');
  const home = path.join(base, 'home');
  fs.mkdirSync(run, { mode: 0o700 });
  fs.mkdirSync(home);
  const socket = path.join(run, 'native');
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, PULSE_RUNTIME_PATH: path.join(run, 'pulse') };
  delete env.PULSE_SERVER;
  // The folder is ours alone, so clients need no cookie.
  const child = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '--disable-shm=yes',
    `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`], { env, stdio: 'ignore' });
  let exited = false;
  child.once('exit', () => { exited = true; });
  await waitFor(() => exited || fs.existsSync(socket), { timeout: 20000, what: 'the sound server' });
  if (exited) throw new Error('the sound server did not start');
  const server = `unix:${socket}`;
  const clientEnv = { ...process.env, PULSE_SERVER: server, HOME: home };
  const pactl = (...args) => execFileSync('pactl', args, { env: clientEnv }).toString().trim();
  return {
    server,
    pactl,
    // A playback device of its own rate and name; gives its module id.
    nullSink(name, rate, description) {
      return pactl('load-module', 'module-null-sink', `sink_name=${name}`, `rate=${rate}`,
        `sink_properties='device.description="${description}"'`);
    },
    // A tone that the server itself plays (no program of ours behind it).
    sine(sink, frequency) { return pactl('load-module', 'module-sine', `sink=${sink}`, `frequency=${frequency}`); },
    unload(module) { pactl('unload-module', String(module)); },
    recordings() { return pactl('list', 'short', 'source-outputs').split('\n').filter(Boolean); },
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await new Promise((resolve) => (exited ? resolve() : child.once('exit', resolve)));
        clearTimeout(timer);
      }
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
}

// The frequency (10 Hz steps from 100 to 2000 Hz) that carries most of the sound's energy.
export function peakFrequency(samples, rate) {
  let best = 0;
  let bestPower = -1;
  for (let f = 100; f <= 2000; f += 10) best = (() => {
    const power = powerAt(samples, rate, f);
    if (power > bestPower) { bestPower = power; return f; }
    return best;
  })();
  return best;
}

export function powerAt(samples, rate, frequency) {
  let re = 0;
  let im = 0;
  const step = (2 * Math.PI * frequency) / rate;
  for (let i = 0; i < samples.length; i++) {
    re += samples[i] * Math.cos(step * i);
    im += samples[i] * Math.sin(step * i);
  }
  return (re * re + im * im) / (samples.length * samples.length);
}

// Mono 16-bit little-endian chunks as one array of samples.
export function joinSamples(chunks) {
  const total = chunks.reduce((sum, chunk) => sum + chunk.length / 2, 0);
  const out = new Int16Array(total);
  let at = 0;
  for (const chunk of chunks) {
    for (let i = 0; i + 1 < chunk.length; i += 2) out[at++] = chunk.readInt16LE(i);
  }
  return out;
}
