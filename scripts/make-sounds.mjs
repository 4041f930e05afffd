// Writes the three key sounds: WAVE, PCM, mono, 44.1 kHz, 16-bit, peak 22937.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const RATE = 44100;
const PEAK = 22937;

// Sample counts per sound, and a shape for each.
export const SOUNDS = {
  thock: { samples: 3969, freq: 140, decay: 38, noise: 0.35 },
  clicky: { samples: 3528, freq: 2400, decay: 70, noise: 0.6 },
  typewriter: { samples: 6174, freq: 900, decay: 22, noise: 0.5 },
};

function synth({ samples, freq, decay, noise }) {
  // deterministic noise so builds are reproducible
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff) * 2 - 1;
  const raw = new Float64Array(samples);
  let max = 0;
  for (let i = 0; i < samples; i++) {
    const t = i / RATE;
    const env = Math.exp(-t * decay);
    raw[i] = env * ((1 - noise) * Math.sin(2 * Math.PI * freq * t) + noise * rnd());
    max = Math.max(max, Math.abs(raw[i]));
  }
  const pcm = new Int16Array(samples);
  for (let i = 0; i < samples; i++) pcm[i] = Math.round((raw[i] / max) * PEAK);
  return pcm;
}

export function wav(pcm) {
  const data = pcm.length * 2;
  const buf = Buffer.alloc(44 + data);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + data, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(RATE, 24);
  buf.writeUInt32LE(RATE * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(data, 40);
  for (let i = 0; i < pcm.length; i++) buf.writeInt16LE(pcm[i], 44 + i * 2);
  return buf;
}

export function writeSounds(dir) {
  mkdirSync(dir, { recursive: true });
  for (const [name, desc] of Object.entries(SOUNDS)) writeFileSync(join(dir, `${name}-key.wav`), wav(synth(desc)));
}
