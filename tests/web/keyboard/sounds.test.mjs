import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SOUNDS, wav } from '../../../scripts/make-sounds.mjs';

test('key sounds have the fixed sample counts, sizes and peak', async () => {
  const { readFileSync } = await import('node:fs');
  const sizes = { thock: 7982, clicky: 7100, typewriter: 12392 };
  for (const name of Object.keys(SOUNDS)) {
    const buf = readFileSync(new URL(`../../../web/sounds/${name}-key.wav`, import.meta.url));
    assert.equal(buf.length, sizes[name]);
    assert.equal(buf.toString('ascii', 0, 4), 'RIFF');
    assert.equal(buf.readUInt32LE(24), 44100);
    assert.equal(buf.readUInt16LE(22), 1);
    assert.equal(buf.readUInt16LE(34), 16);
    let peak = 0;
    for (let i = 44; i < buf.length; i += 2) peak = Math.max(peak, Math.abs(buf.readInt16LE(i)));
    assert.equal(peak, 22937);
    assert.equal((buf.length - 44) / 2, SOUNDS[name].samples);
  }
  assert.equal(wav(new Int16Array(3)).length, 50);
});
