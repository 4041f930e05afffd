// Draws the application icon at the sizes the bundle uses and writes them to
// icons/: a cream keycap with an amber mark on a dark rounded square.
import { deflateSync } from 'node:zlib';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

function roundedRect(x, y, x0, y0, x1, y1, r) {
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  const d = Math.hypot(x - cx, y - cy) - r;
  return Math.min(Math.max(0.5 - d, 0), 1);
}

function draw(size) {
  const k = size / 32;
  const px = new Float64Array(size * size * 4);
  const layers = [
    [[0x24, 0x21, 0x1d], [0, 0, 32, 32, 7]],
    [[0xcf, 0xc5, 0xb2], [5, 6, 27, 28, 5]],
    [[0xf1, 0xeb, 0xdf], [6, 6, 26, 24, 4]],
    [[0xf2, 0xb1, 0x0c], [12, 11, 20, 19, 2.5]],
  ];
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const i = (y * size + x) * 4;
      for (const [rgb, [x0, y0, x1, y1, r]] of layers) {
        const a = roundedRect(x + 0.5, y + 0.5, x0 * k, y0 * k, x1 * k, y1 * k, r * k);
        if (a <= 0) continue;
        const da = px[i + 3];
        const oa = a + da * (1 - a);
        for (let c = 0; c < 3; c++) px[i + c] = (rgb[c] * a + px[i + c] * da * (1 - a)) / Math.max(oa, 1e-6);
        px[i + 3] = oa;
      }
    }
  }
  const out = Buffer.alloc(size * size * 4);
  for (let i = 0; i < out.length; i += 4) {
    for (let c = 0; c < 3; c++) out[i + c] = Math.round(px[i + c]);
    out[i + 3] = Math.round(px[i + 3] * 255);
  }
  return out;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
export function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A Windows icon holding PNG images.
function ico(images) {
  const head = Buffer.alloc(6 + images.length * 16);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(([size, data], i) => {
    const e = 6 + i * 16;
    head[e] = size >= 256 ? 0 : size;
    head[e + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...images.map(([, d]) => d)]);
}

// A macOS icon file holding PNG images (ic07 128px, ic08 256px).
function icns(images) {
  const parts = images.map(([type, data]) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, 'ascii');
    h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const total = parts.reduce((n, p) => n + p.length, 8);
  const h = Buffer.alloc(8);
  h.write('icns', 0, 'ascii');
  h.writeUInt32BE(total, 4);
  return Buffer.concat([h, ...parts]);
}

const dir = join(root, 'icons');
mkdirSync(dir, { recursive: true });
const p32 = png(32, draw(32));
const p128 = png(128, draw(128));
const p256 = png(256, draw(256));
writeFileSync(join(dir, '32x32.png'), p32);
writeFileSync(join(dir, '128x128.png'), p128);
writeFileSync(join(dir, '128x128@2x.png'), p256);
writeFileSync(join(dir, 'icon.ico'), ico([[32, p32], [128, p128], [256, p256]]));
writeFileSync(join(dir, 'icon.icns'), icns([['ic07', p128], ['ic08', p256]]));
