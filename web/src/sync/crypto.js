// Byte and text formats of the end-to-end encrypted sync and of share links.
//
// Every function here is synchronous and keeps no state (the hybrid clock keeps
// its own, per instance). The other installations, the phone app and the
// share-link web page read and write exactly these bytes, so labels, sizes and
// error texts must not change. docs/SYNC describes the formats and
// docs/sync-vectors.json holds fixed inputs and outputs that every
// implementation must reproduce.
//
// The optional nonce and ephemeral-secret arguments exist only so the
// conformance vectors can be reproduced; ordinary callers never pass them.

import { sha256 as nobleSha256 } from '@noble/hashes/sha2.js';
import { hkdf as nobleHkdf } from '@noble/hashes/hkdf.js';
import { gcm } from '@noble/ciphers/aes.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import {
  base64urlDecode, base64urlEncode, concatBytes, randomBytes, toHex, utf8Encode,
} from '../base/helpers.js';

// ---------------------------------------------------------------------------
// Labels and associated data

export const labels = {
  record: 'lorvi/record/v1',
  fileKey: 'lorvi/file-key/v1',
  seal: 'lorvi/seal/v1',
  recoverAuth: 'lorvi/recover-auth/v1',
  recoverKey: 'lorvi/recover-key/v1',
};

export const recordAad = (id, lane) => `lorvi/v1|${id}|${lane}`;
export const fileAad = (fileId) => `lorvi/file/v1|${fileId}`;
export const fileKeyAad = (fileId) => `lorvi/file-key/v1|${fileId}`;
export const packBodyAad = (packId) => `lorvi/pack/v1|${packId}`;
export const packFileAad = (packId, fileId) => `lorvi/pack-file/v1|${packId}|${fileId}`;

const signedKinds = new Set(['create', 'session', 'recover']);

/** The text a device signs to create an account, get a session or recover. */
export function signedText(kind, accountId, deviceId, time) {
  if (!signedKinds.has(kind)) throw new Error(`Unknown signed text kind: ${kind}`);
  return `lorvi/${kind}/v1|${accountId}|${deviceId}|${time}`;
}

const asBytes = (v) => (typeof v === 'string' ? utf8Encode(v) : v);

// ---------------------------------------------------------------------------
// Primitives

export function sha256(bytes) {
  return nobleSha256(asBytes(bytes));
}

/** HKDF-SHA-256 with the label's UTF-8 as info; an empty salt equals 32 zero bytes. */
export function hkdf(ikm, label, salt = new Uint8Array(0), length = 32) {
  return nobleHkdf(nobleSha256, ikm, salt, utf8Encode(label), length);
}

function gcmCipher(key, nonce, aad) {
  if (!(key instanceof Uint8Array) || key.length !== 32 || !(nonce instanceof Uint8Array) || nonce.length !== 12) {
    throw new Error('Bad AES-GCM key or nonce');
  }
  return gcm(key, nonce, aad === undefined || aad === null ? undefined : asBytes(aad));
}

/** AES-256-GCM: the ciphertext with its 16-byte tag appended. */
export function aesGcmSeal(key, nonce, data, aad) {
  return gcmCipher(key, nonce, aad).encrypt(data);
}

/** Opens AES-256-GCM; a failed authentication throws the library's own error. */
export function aesGcmOpen(key, nonce, data, aad) {
  return gcmCipher(key, nonce, aad).decrypt(data);
}

export function x25519KeyPair(secret) {
  const s = secret ? Uint8Array.from(secret) : randomBytes(32);
  if (s.length !== 32) throw new Error('X25519 secret must be 32 bytes');
  return { secret: s, publicKey: x25519.getPublicKey(s) };
}

export function ed25519KeyPair(seed) {
  const s = seed ? Uint8Array.from(seed) : randomBytes(32);
  if (s.length !== 32) throw new Error('Ed25519 seed must be 32 bytes');
  return { seed: s, publicKey: ed25519.getPublicKey(s) };
}

/** X25519(own secret, peer public key): the 32-byte shared secret. */
export function x25519Shared(secret, publicKey) {
  return x25519.getSharedSecret(secret, publicKey);
}

export function ed25519Sign(message, seed) {
  return ed25519.sign(asBytes(message), seed);
}

export function ed25519Verify(signature, message, publicKey) {
  try {
    return ed25519.verify(signature, asBytes(message), publicKey);
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Keys, secrets and ids

export const newVaultKey = () => randomBytes(32);
export const newRecoverySecret = () => randomBytes(16);
export const newFileKey = () => randomBytes(32);
export const newPackKey = () => randomBytes(32);

/** base64url of n random bytes: 16 for account and link session ids, 12 for device ids. */
export const randomB64Id = (n = 16) => base64urlEncode(randomBytes(n));
export const newDeviceId = () => randomB64Id(12);
export const newLinkSessionId = () => randomB64Id(16);
export const newPackFileId = () => randomB64Id(12);

export const packIdPattern = /^[A-Za-z0-9_-]{4,64}$/;

/** The file id of a media file name: every character outside A-Z a-z 0-9 _ - becomes "_". */
export const fileIdOf = (name) => String(name).replace(/[^A-Za-z0-9_-]/g, '_');

export const recordKey = (vaultKey) => hkdf(vaultKey, labels.record);
export const fileWrapKey = (vaultKey) => hkdf(vaultKey, labels.fileKey);

// ---------------------------------------------------------------------------
// Padding and sealed records

/** u32 big-endian length, the data, zeros up to the next multiple of 256. */
export function padRecord(bytes) {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil((n + 4) / 256) * 256);
  new DataView(out.buffer).setUint32(0, n, false);
  out.set(bytes, 4);
  return out;
}

export function unpadRecord(bytes) {
  if (bytes.length < 4 || bytes.length % 256 !== 0) throw new Error('Bad padding');
  const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, false);
  if (n > bytes.length - 4) throw new Error('Bad padding length');
  return bytes.slice(4, 4 + n);
}

export function sealRecord(key, id, lane, plaintext, nonce = randomBytes(12)) {
  return concatBytes(nonce, aesGcmSeal(key, nonce, padRecord(plaintext), recordAad(id, lane)));
}

export function openRecord(key, id, lane, sealed) {
  if (sealed.length < 28) throw new Error('Sealed record too short');
  return unpadRecord(aesGcmOpen(key, sealed.subarray(0, 12), sealed.subarray(12), recordAad(id, lane)));
}

// ---------------------------------------------------------------------------
// Sealed boxes: ephemeral public key (32), nonce (12), AES-GCM(box key, message)

function boxKey(shared, ephemeralPublic, recipientPublic) {
  return hkdf(shared, labels.seal, concatBytes(ephemeralPublic, recipientPublic));
}

export function sealTo(recipientPublic, message, ephemeralSecret, nonce = randomBytes(12)) {
  const eph = x25519KeyPair(ephemeralSecret);
  const key = boxKey(x25519Shared(eph.secret, recipientPublic), eph.publicKey, recipientPublic);
  return concatBytes(eph.publicKey, nonce, aesGcmSeal(key, nonce, message));
}

export function openSealed(recipientSecret, recipientPublic, sealed) {
  if (sealed.length < 60) throw new Error('Sealed box too short');
  const ephemeralPublic = sealed.subarray(0, 32);
  const key = boxKey(x25519Shared(recipientSecret, ephemeralPublic), ephemeralPublic, recipientPublic);
  return aesGcmOpen(key, sealed.subarray(32, 44), sealed.subarray(44));
}

// ---------------------------------------------------------------------------
// Files, wrapped file keys and packs: nonce (12), AES-GCM output; no padding

export function wrapFileKey(vaultKey, fileId, fileKey, nonce = randomBytes(12)) {
  return concatBytes(nonce, aesGcmSeal(fileWrapKey(vaultKey), nonce, fileKey, fileKeyAad(fileId)));
}

export function unwrapFileKey(vaultKey, fileId, wrapped) {
  return aesGcmOpen(fileWrapKey(vaultKey), wrapped.subarray(0, 12), wrapped.subarray(12), fileKeyAad(fileId));
}

export function sealFile(fileKey, fileId, bytes, nonce = randomBytes(12)) {
  return concatBytes(nonce, aesGcmSeal(fileKey, nonce, bytes, fileAad(fileId)));
}

export function openFile(fileKey, fileId, sealed) {
  return aesGcmOpen(fileKey, sealed.subarray(0, 12), sealed.subarray(12), fileAad(fileId));
}

export function packSeal(packKey, aad, data, nonce = randomBytes(12)) {
  return concatBytes(nonce, aesGcmSeal(packKey, nonce, data, aad));
}

export function packOpen(packKey, aad, sealed) {
  return aesGcmOpen(packKey, sealed.subarray(0, 12), sealed.subarray(12), aad);
}

// ---------------------------------------------------------------------------
// Recovery codes: 26 symbols of the secret and 2 check symbols, in 7 groups of 4

export const recoveryAlphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

export function base32Encode(bytes) {
  let out = '';
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = ((acc << 8) | b) & 0xffff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += recoveryAlphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += recoveryAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

/** Reads symbols into at most `max` bytes; bits left over at the end are ignored. */
export function base32Decode(text, max = 16) {
  const out = [];
  let acc = 0;
  let bits = 0;
  for (const c of text) {
    const v = recoveryAlphabet.indexOf(c);
    if (v < 0) throw new Error('Not a recovery code character');
    acc = ((acc << 5) | v) & 0xffff;
    bits += 5;
    if (bits >= 8 && out.length < max) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  return Uint8Array.from(out);
}

/** The two check symbols: the first 10 bits of SHA-256 of the secret. */
export function recoveryCheck(secret) {
  const d = sha256(secret);
  return recoveryAlphabet[d[0] >> 3] + recoveryAlphabet[((d[0] & 7) << 2) | (d[1] >> 6)];
}

export function formatRecoveryCode(secret) {
  if (!secret || secret.length !== 16) throw new Error('Recovery secret must be 16 bytes');
  const symbols = base32Encode(secret) + recoveryCheck(secret);
  return symbols.match(/.{4}/g).join('-');
}

export function parseRecoveryCode(text) {
  const s = String(text).toUpperCase().replace(/[^0-9A-Z]/g, '').replace(/[IL]/g, '1').replace(/O/g, '0');
  if (s.length !== 28) throw new Error('A recovery code has 28 characters');
  const secret = base32Decode(s.slice(0, 26));
  if (recoveryCheck(secret) !== s.slice(26)) throw new Error('That recovery code has a typo');
  return secret;
}

export const recoveryProof = (secret) => hkdf(secret, labels.recoverAuth);
export const recoveryVerifier = (secret) => sha256(recoveryProof(secret));
export const recoveryKeyPair = (secret) => x25519KeyPair(hkdf(secret, labels.recoverKey));

export function recoveryKit(accountId, code) {
  return { accountId, code, qr: `lorvi:recover:${accountId}:${code.replace(/-/g, '')}` };
}

// ---------------------------------------------------------------------------
// Link codes, device records and key entries

export function linkCode(session, sealKey, signKey) {
  return `lorvi:link:${session}:${sealKey}:${signKey}`;
}

const linkCodePattern = /^lorvi:link:([A-Za-z0-9_-]{16,64}):([A-Za-z0-9_-]{43}):([A-Za-z0-9_-]{43})$/;

/** The session, sealKey and signKey of a link code, or null for anything else. */
export function parseLinkCode(text) {
  const m = linkCodePattern.exec(String(text ?? '').trim());
  return m ? { session: m[1], sealKey: m[2], signKey: m[3] } : null;
}

/**
 * A new device: `record` is the public device record {id, name, platform,
 * signKey, sealKey}; `sign` is its Ed25519 pair {seed, publicKey} and `seal`
 * its X25519 pair {secret, publicKey}.
 */
export function newDevice(name, platform) {
  const sign = ed25519KeyPair();
  const seal = x25519KeyPair();
  const record = {
    id: newDeviceId(),
    name,
    platform,
    signKey: base64urlEncode(sign.publicKey),
    sealKey: base64urlEncode(seal.publicKey),
  };
  return { record, sign, seal };
}

/** A vault key sealed to one holder (a device id or "recovery"), whose sealKey is base64url. */
export function keyEntry(version, holder, sealKey, vaultKey) {
  return { version, holder, sealed: base64urlEncode(sealTo(base64urlDecode(sealKey), vaultKey)) };
}

// ---------------------------------------------------------------------------
// Hybrid logical clock: <wall, 13 digits>-<counter, 4 base-36 digits>-<device id>

export const clockCounterMax = 36 ** 4 - 1;

export function formatClock(wall, counter, deviceId) {
  if (counter > clockCounterMax) throw new Error('Clock counter overflow');
  return `${String(wall).padStart(13, '0')}-${counter.toString(36).padStart(4, '0')}-${deviceId}`;
}

const clockPattern = /^(\d{13})-([0-9a-z]{4})-([\s\S]+)$/;

export function parseClock(text) {
  const m = typeof text === 'string' ? clockPattern.exec(text) : null;
  return m ? { wall: Number(m[1]), counter: parseInt(m[2], 36), deviceId: m[3] } : null;
}

export class HybridClock {
  constructor(deviceId, now = Date.now) {
    this.wall = 0;
    this.counter = 0;
    this.deviceId = deviceId;
    this.now = now;
  }

  next() {
    const t = this.now();
    if (t > this.wall) {
      this.wall = t;
      this.counter = 0;
    } else if (this.counter < clockCounterMax) {
      this.counter += 1;
    } else {
      // The counter is spent for this millisecond (a time observed with its
      // counter at the top, or a very busy millisecond): the clock moves on
      // to the next one rather than stop.
      this.wall += 1;
      this.counter = 0;
    }
    return formatClock(this.wall, this.counter, this.deviceId);
  }

  /** A timestamp of this device after `ts` (a clock timestamp), without moving the clock. */
  after(ts) {
    const c = parseClock(ts);
    if (!c) return this.next();
    return c.counter < clockCounterMax
      ? formatClock(c.wall, c.counter + 1, this.deviceId)
      : formatClock(c.wall + 1, 0, this.deviceId);
  }

  observe(text) {
    const c = parseClock(text);
    if (!c) return;
    if (c.wall > this.wall || (c.wall === this.wall && c.counter > this.counter)) {
      this.wall = c.wall;
      this.counter = c.counter;
    }
  }
}

// ---------------------------------------------------------------------------
// Order keys: fractions below 1 written in 62 digits

export const orderDigits = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';

function digitAt(key, i) {
  if (i >= key.length) return 0;
  const v = orderDigits.indexOf(key[i]);
  if (v < 0) throw new Error('Not an order key');
  return v;
}

export function orderKeyBetween(lower, upper) {
  const a = lower ?? '';
  let b = upper ?? null;
  if (b !== null && !(a < b)) throw new Error('Order keys out of order');
  let prefix = '';
  for (let i = 0; ; i++) {
    const da = digitAt(a, i);
    const db = b === null ? 62 : digitAt(b, i);
    if (da === db) {
      if (b !== null && i >= a.length && i >= b.length) throw new Error('Order keys are equal');
      prefix += orderDigits[da];
      continue;
    }
    const mid = Math.floor((da + db) / 2);
    if (mid > da) return prefix + orderDigits[mid];
    prefix += orderDigits[da];
    b = null;
  }
}

export function orderKeysBetween(lower, upper, n) {
  if (!(n > 0)) return [];
  const m = orderKeyBetween(lower, upper);
  const left = Math.floor((n - 1) / 2);
  return [...orderKeysBetween(lower, m, left), m, ...orderKeysBetween(m, upper, n - 1 - left)];
}

const orderKeyPattern = /^[0-9A-Za-z]*[1-9A-Za-z]$/;

/**
 * Gives every id of a list a strictly increasing order key while keeping as
 * many known keys as possible. `known` is a Map or a plain object from id to
 * key; the result is a Map from id to key. A known key that no key maker could
 * have made (empty, foreign characters, a trailing "0") counts as unknown, so a
 * damaged record cannot make the order unrepairable.
 */
export function assignOrderKeys(ids, known) {
  const lookup = known instanceof Map ? (id) => known.get(id)
    : (id) => (known && Object.hasOwn(known, id) ? known[id] : undefined);
  const keys = ids.map((id) => {
    const k = lookup(id);
    return typeof k === 'string' && orderKeyPattern.test(k) ? k : null;
  });

  // Longest strictly increasing run of known keys (patience method).
  const tails = [];
  const prev = new Array(ids.length).fill(-1);
  keys.forEach((k, i) => {
    if (k === null) return;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (keys[tails[mid]] < k) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) prev[i] = tails[lo - 1];
    tails[lo] = i;
  });
  const kept = new Array(ids.length).fill(false);
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = prev[i]) kept[i] = true;

  const out = new Map();
  let lastKey = null;
  for (let i = 0; i < ids.length;) {
    if (kept[i]) {
      out.set(ids[i], keys[i]);
      lastKey = keys[i];
      i++;
      continue;
    }
    let j = i;
    while (j < ids.length && !kept[j]) j++;
    const fresh = orderKeysBetween(lastKey, j < ids.length ? keys[j] : null, j - i);
    for (let k = i; k < j; k++) out.set(ids[k], fresh[k - i]);
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Canonical JSON and the content hash

export function canonicalJson(value) {
  if (value === undefined) return 'null';
  if (Array.isArray(value)) return `[${value.map((v) => canonicalJson(v)).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

export function contentHash(value) {
  return toHex(sha256(utf8Encode(canonicalJson(value)))).slice(0, 32);
}
