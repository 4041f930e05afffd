// Small pure helpers shared by every part of the page: platform flags, ids and
// the clock, search folding, bytes and base64url, count labels and the folder swatches.

export const isNative = false;
export const isAndroid = false;
export const bridgePlatform = 'web';

export const mediaLimits = { thumbSide: 240, historyMax: 500 };

export const swatchIds = ['sand', 'kopi', 'pandan', 'teal', 'sky', 'ube', 'rose', 'chilli', 'slate'];
export const folderSwatches = {
  sand: { name: 'Sand', light: '#cfc5b2', dark: '#26221d' },
  kopi: { name: 'Kopi', light: '#a7835f', dark: '#6b4f37' },
  pandan: { name: 'Pandan', light: '#93ad72', dark: '#536b3d' },
  teal: { name: 'Teal', light: '#6fa5a0', dark: '#3b6865' },
  sky: { name: 'Sky', light: '#84a6c9', dark: '#44627f' },
  ube: { name: 'Ube', light: '#a493c2', dark: '#5f507c' },
  rose: { name: 'Rose', light: '#d5939f', dark: '#84505b' },
  chilli: { name: 'Chilli', light: '#d0745c', dark: '#87402f' },
  slate: { name: 'Slate', light: '#8f949a', dark: '#4d5258' },
};

export function nowMs() {
  return Date.now();
}

export function newId() {
  const rand = Math.random().toString(36).slice(2, 10);
  const time = Date.now().toString(36).slice(-4);
  return rand + time;
}

export function foldText(text) {
  return String(text).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

const asciiOnly = /^[\x00-\x7f]*$/;

export function foldTextMapped(text) {
  const s = String(text);
  // Plain ASCII folds unit by unit to its lower case: the same result, without
  // a normalisation per unit (search folds whole libraries).
  if (asciiOnly.test(s)) {
    const map = new Array(s.length);
    for (let i = 0; i < s.length; i++) map[i] = i;
    return { norm: s.toLowerCase(), map };
  }
  let norm = '';
  const map = [];
  for (let i = 0; i < s.length; i++) {
    const unit = s[i];
    const code = s.charCodeAt(i);
    // surrogate halves pass unchanged
    const folded = code >= 0xd800 && code <= 0xdfff ? unit : foldText(unit);
    for (let k = 0; k < folded.length; k++) {
      norm += folded[k];
      map.push(i);
    }
  }
  return { norm, map };
}

// Folded units other than ASCII, kept: a library uses few distinct ones.
const unitFolds = new Map();
const foldPieces = /[A-Z]+|[^\x00-\x7f]/g;

function foldPiece(piece) {
  const code = piece.charCodeAt(0);
  if (code < 0x80) return piece.toLowerCase();
  if (code >= 0xd800 && code <= 0xdfff) return piece;
  let folded = unitFolds.get(piece);
  if (folded === undefined) {
    if (unitFolds.size >= 4096) unitFolds.clear();
    folded = foldText(piece);
    unitFolds.set(piece, folded);
  }
  return folded;
}

/**
 * `norm` of foldTextMapped without the map, for search over many texts:
 * upper-case ASCII runs are lowered and every other unit is folded alone, as
 * foldTextMapped does, each distinct unit once.
 */
export function foldSearchText(text) {
  const s = String(text);
  return asciiOnly.test(s) ? s.toLowerCase() : s.replace(foldPieces, foldPiece);
}

export function foldQuery(text) {
  return foldSearchText(String(text).trim()).replace(/\s+/g, ' ');
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: false });

export function utf8Encode(text) {
  return encoder.encode(text);
}

export function utf8Decode(bytes) {
  return decoder.decode(bytes);
}

export function concatBytes(...arrays) {
  let n = 0;
  for (const a of arrays) n += a.length;
  const out = new Uint8Array(n);
  let o = 0;
  for (const a of arrays) {
    out.set(a, o);
    o += a.length;
  }
  return out;
}

export function randomBytes(n) {
  const out = new Uint8Array(n);
  for (let o = 0; o < n; o += 65536) crypto.getRandomValues(out.subarray(o, Math.min(n, o + 65536)));
  return out;
}

export function toHex(bytes) {
  let s = '';
  for (const b of bytes) s += b.toString(16).padStart(2, '0');
  return s;
}

export const base64urlAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const b64Index = new Map([...base64urlAlphabet].map((c, i) => [c, i]));

export function base64urlEncode(bytes) {
  let s = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    s += base64urlAlphabet[(n >> 18) & 63] + base64urlAlphabet[(n >> 12) & 63] +
      base64urlAlphabet[(n >> 6) & 63] + base64urlAlphabet[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    s += base64urlAlphabet[(n >> 18) & 63] + base64urlAlphabet[(n >> 12) & 63];
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    s += base64urlAlphabet[(n >> 18) & 63] + base64urlAlphabet[(n >> 12) & 63] + base64urlAlphabet[(n >> 6) & 63];
  }
  return s;
}

export function base64urlDecode(text) {
  const s = String(text).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
  if (s.length % 4 === 1) throw new Error('Bad base64url length');
  const out = new Uint8Array(Math.floor((s.length * 3) / 4));
  let bits = 0;
  let acc = 0;
  let o = 0;
  for (const c of s) {
    const v = b64Index.get(c);
    if (v === undefined) throw new Error('Bad base64url character');
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}

export function countLabel(n, singular, plural = singular + 's') {
  return `${Number(n).toLocaleString()} ${n === 1 ? singular : plural}`;
}

export function injectSwatchStyles() {
  if (document.getElementById('folder-swatches')) return;
  const light = swatchIds
    .map((id) => `--fc-${id}:${folderSwatches[id].light};--fd-${id}:${folderSwatches[id].light};`)
    .join('');
  const dark = swatchIds.map((id) => `--fc-${id}:${folderSwatches[id].dark};`).join('');
  const style = document.createElement('style');
  style.id = 'folder-swatches';
  style.textContent = `:root{${light}}@media (prefers-color-scheme: dark){:root{${dark}}}`;
  document.head.appendChild(style);
}

const swatchOr = (id) => (id && folderSwatches[id] ? id : 'sand');

export function folderEdgeColor(id) {
  return `var(--fc-${swatchOr(id)})`;
}

export function folderDotColor(id) {
  return `var(--fd-${swatchOr(id)})`;
}

export function folderDotHtml(id) {
  return `<span class="fdot" aria-hidden="true" style="--dot:${folderDotColor(id)}"></span>`;
}
