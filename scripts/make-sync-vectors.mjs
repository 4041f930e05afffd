// Writes docs/sync-vectors.json: fixed inputs and the outputs of the page's sync
// formats. Run it again only when a format deliberately changes, then check the
// result with scripts/check-sync-vectors.py (an independent implementation).
// Usage: node scripts/make-sync-vectors.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as c from '../web/src/sync/crypto.js';
import { base64urlEncode, toHex, utf8Encode } from '../web/src/base/helpers.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const hex = toHex;
// Fixed "random" bytes: SHA-256 of a label, cut or repeated to the length.
const fixed = (label, n = 32) => {
  const out = new Uint8Array(n);
  for (let i = 0, block = 0; i < n; block++) {
    const d = c.sha256(utf8Encode(`${label}/${block}`));
    out.set(d.subarray(0, Math.min(32, n - i)), i);
    i += 32;
  }
  return out;
};
const seq = (start, n) => Uint8Array.from({ length: n }, (_, i) => (start + i) & 0xff);
// The first fixed secret whose public key starts with a zero byte.
const zeroFirst = (label, pub) => {
  for (let i = 0; ; i++) {
    const s = fixed(`${label}/${i}`);
    if (pub(s)[0] === 0) return s;
  }
};

const hkdfCases = [
  { ikm: seq(0, 32), label: 'lorvi/record/v1', salt: new Uint8Array(0), length: 32 },
  { ikm: fixed('hkdf ikm', 22), label: 'lorvi/seal/v1', salt: seq(0x40, 64), length: 42 },
  { ikm: seq(0, 32), label: 'lorvi/record/v1', salt: new Uint8Array(32), length: 32 },
].map(({ ikm, label, salt, length }) => ({
  ikm: hex(ikm), label, salt: hex(salt), length, okm: hex(c.hkdf(ikm, label, salt, length)),
}));

const x25519Cases = [seq(0, 32), zeroFirst('x25519 zero public', (s) => c.x25519KeyPair(s).publicKey), fixed('x25519 a')]
  .map((secret, i) => {
    const peer = c.x25519KeyPair(fixed(`x25519 peer ${i}`));
    const own = c.x25519KeyPair(secret);
    return {
      secret: hex(secret),
      publicKey: hex(own.publicKey),
      peerPublic: hex(peer.publicKey),
      shared: hex(c.x25519Shared(secret, peer.publicKey)),
    };
  });

const ed25519Cases = [
  { seed: seq(0, 32), messageText: 'lorvi/session/v1|AAAAAAAAAAAAAAAAAAAAAA|AAAAAAAAAAAAAAAA|1700000000000' },
  { seed: zeroFirst('ed25519 zero public', (s) => c.ed25519KeyPair(s).publicKey), messageText: '' },
  { seed: fixed('ed25519 seed'), messageText: 'Grüße, 👋' },
].map(({ seed, messageText }) => ({
  seed: hex(seed),
  publicKey: hex(c.ed25519KeyPair(seed).publicKey),
  messageText,
  signature: hex(c.ed25519Sign(utf8Encode(messageText), seed)),
}));

const aesCases = [
  { key: seq(0, 32), nonce: seq(0xa0, 12), aadText: null, plaintext: new Uint8Array(0) },
  { key: fixed('aes key'), nonce: fixed('aes nonce', 12), aadText: 'lorvi/v1|abc|library', plaintext: utf8Encode('hello, world') },
  { key: fixed('aes key 2'), nonce: seq(0, 12), aadText: '', plaintext: seq(0, 100) },
].map(({ key, nonce, aadText, plaintext }) => ({
  key: hex(key), nonce: hex(nonce), aadText, plaintext: hex(plaintext),
  ciphertext: hex(c.aesGcmSeal(key, nonce, plaintext, aadText ?? undefined)),
}));

const vaultKey = fixed('vault key v1');
const recKey = c.recordKey(vaultKey);
const recordCases = [
  { id: 'k3j9x0a1b2c3', lane: 'library', plaintextText: '{"v":1,"type":"reply","data":{"id":"k3j9x0a1b2c3","title":"Thanks","text":"Thank you! 🙏"}}' },
  { id: 'settings-history', lane: 'settings', plaintextText: '{"v":1,"type":"history-settings","data":{"keepDays":30}}' },
  { id: 'q0w9e8r7t6y5', lane: 'history', plaintextText: 'x'.repeat(252) },
].map((r, i) => {
  const nonce = fixed(`record nonce ${i}`, 12);
  return { ...r, nonce: hex(nonce), sealed: hex(c.sealRecord(recKey, r.id, r.lane, utf8Encode(r.plaintextText), nonce)) };
});

const padCases = [new Uint8Array(0), seq(1, 5)].map((d) => ({ data: hex(d), padded: hex(c.padRecord(d)) }));
const padSizes = [0, 100, 252, 253, 508, 509, 4000].map((n) => ({ n, size: c.padRecord(new Uint8Array(n)).length }));

const recipient = c.x25519KeyPair(fixed('sealTo recipient'));
const sealToCase = {
  recipientSecret: hex(recipient.secret),
  recipientPublic: hex(recipient.publicKey),
  ephemeralSecret: hex(fixed('sealTo ephemeral')),
  nonce: hex(fixed('sealTo nonce', 12)),
  message: hex(vaultKey),
};
sealToCase.sealed = hex(c.sealTo(recipient.publicKey, vaultKey, fixed('sealTo ephemeral'), fixed('sealTo nonce', 12)));

const fileKey = fixed('file key');
const fileId = c.fileIdOf('m0x1y2z3.thumb.jpg');
const fileData = seq(0x10, 40);
const fileCase = {
  vaultKey: hex(vaultKey),
  fileName: 'm0x1y2z3.thumb.jpg',
  fileId,
  fileWrapKey: hex(c.fileWrapKey(vaultKey)),
  fileKey: hex(fileKey),
  wrapNonce: hex(fixed('wrap nonce', 12)),
  wrapped: hex(c.wrapFileKey(vaultKey, fileId, fileKey, fixed('wrap nonce', 12))),
  nonce: hex(fixed('file nonce', 12)),
  data: hex(fileData),
  sealed: hex(c.sealFile(fileKey, fileId, fileData, fixed('file nonce', 12))),
};

const packKey = fixed('pack key');
const packId = 'Pk7_abc-XYZ';
const packFileId = base64urlEncode(fixed('pack file id', 12));
const packBodyText = '{"v":1,"title":"Replies","createdAt":1700000000000,"items":[{"title":"Hi","text":"Hello","kind":"text"}]}';
const packCase = {
  packKey: hex(packKey),
  packId,
  bodyAadText: c.packBodyAad(packId),
  bodyNonce: hex(fixed('pack body nonce', 12)),
  bodyText: packBodyText,
  sealedBody: hex(c.packSeal(packKey, c.packBodyAad(packId), utf8Encode(packBodyText), fixed('pack body nonce', 12))),
  fileId: packFileId,
  fileAadText: c.packFileAad(packId, packFileId),
  fileNonce: hex(fixed('pack file nonce', 12)),
  fileData: hex(seq(0x80, 33)),
  sealedFile: hex(c.packSeal(packKey, c.packFileAad(packId, packFileId), seq(0x80, 33), fixed('pack file nonce', 12))),
  link: `https://lorvi.app/p#${packId}.${base64urlEncode(packKey)}`,
};

const recoverySecret = fixed('recovery secret', 16);
const code = c.formatRecoveryCode(recoverySecret);
const rkp = c.recoveryKeyPair(recoverySecret);
const accountId = base64urlEncode(fixed('account id', 16));
const recoveryCase = {
  secret: hex(recoverySecret),
  code,
  authKey: hex(c.recoveryProof(recoverySecret)),
  verifier: hex(c.recoveryVerifier(recoverySecret)),
  sealSecret: hex(rkp.secret),
  sealPublic: hex(rkp.publicKey),
  accountId,
  qr: c.recoveryKit(accountId, code).qr,
  more: [seq(0, 16), new Uint8Array(16).fill(0xff), new Uint8Array(16)].map((s) => ({ secret: hex(s), code: c.formatRecoveryCode(s) })),
  typed: [
    code.toLowerCase().replace(/-/g, ' '),
    ` ${code.replace(/-/g, '')}\n`,
    code.replace(/0/g, 'O').replace(/1/g, 'l'),
  ].map((text) => ({ text, secret: hex(c.parseRecoveryCode(text)) })),
};

const signSeed = fixed('device seed');
const deviceId = base64urlEncode(fixed('device id', 12));
const signedCases = ['create', 'session', 'recover'].map((kind, i) => {
  const time = 1700000000000 + i;
  const text = c.signedText(kind, accountId, deviceId, time);
  return { kind, accountId, deviceId, time, text, seed: hex(signSeed), sigB64: base64urlEncode(c.ed25519Sign(utf8Encode(text), signSeed)) };
});

const sealKeyB64 = base64urlEncode(c.x25519KeyPair(fixed('link seal')).publicKey);
const signKeyB64 = base64urlEncode(c.ed25519KeyPair(fixed('link sign')).publicKey);
const linkSession = base64urlEncode(fixed('link session', 16));
const linkCase = { session: linkSession, sealKey: sealKeyB64, signKey: signKeyB64, text: c.linkCode(linkSession, sealKeyB64, signKeyB64) };

const hlcCases = [
  [1700000000000, 0, 'dev1'], [5, 1295, 'AbC-_9'], [1700000000001, 1679615, 'x'],
].map(([wall, counter, dev]) => ({ wall, counter, deviceId: dev, text: c.formatClock(wall, counter, dev) }));

const between = [['3', '5'], ['x', 'y'], [null, '1'], ['9z', 'A'], [null, null], ['V', null], [null, 'V'], ['a', 'a1'], ['zzz', null]]
  .map(([a, b]) => ({ a, b, key: c.orderKeyBetween(a, b) }));
const several = [['b', 'c', 3], [null, null, 5], ['V', 'W', 2], ['0V', '1', 4]]
  .map(([a, b, n]) => ({ a, b, n, keys: c.orderKeysBetween(a, b, n) }));
const assign = [
  { ids: ['a', 'b', 'c', 'd'], known: { a: '1', c: '3' } },
  { ids: ['d', 'a', 'b', 'c'], known: { a: '1', b: '2', c: '3', d: '4' } },
  { ids: ['p', 'q', 'r', 's', 't'], known: { p: '5', q: '2', r: '3', s: '9', t: '4' } },
  { ids: ['x', 'y'], known: {} },
].map((t) => ({ ...t, keys: Object.fromEntries(c.assignOrderKeys(t.ids, t.known)) }));

const canonicalCases = [
  { b: 1, a: [1, 'two', null, true, false, 0.5], c: { z: {}, y: [] } },
  { '\uff01': 1, '\u{1f600}': 2, A: 3, a: 4 },
  { text: 'quote " backslash \\ line\nfeed tab\t é €', n: -12 },
  'plain',
  [],
].map((value) => ({ value, json: c.canonicalJson(value), hash: c.contentHash(value) }));

const b64Cases = [new Uint8Array(0), Uint8Array.of(0xfb, 0xff), Uint8Array.of(0xfb), seq(0, 5), seq(250, 6)]
  .map((b) => ({ hex: hex(b), b64: base64urlEncode(b) }));

const vectors = {
  note: 'Conformance vectors of the Lorvi sync formats described in docs/SYNC. Every implementation must reproduce every output exactly. Values are hex unless the member name says otherwise (…Text: UTF-8 text, …B64: base64url without padding).',
  hkdf: hkdfCases,
  x25519: x25519Cases,
  ed25519: ed25519Cases,
  aesGcm: aesCases,
  record: { vaultKey: hex(vaultKey), recordKey: hex(recKey), fileWrapKey: hex(c.fileWrapKey(vaultKey)), records: recordCases },
  padding: { cases: padCases, sizes: padSizes },
  sealTo: sealToCase,
  file: fileCase,
  pack: packCase,
  recovery: recoveryCase,
  signed: signedCases,
  linkCode: linkCase,
  hlc: hlcCases,
  order: { between, several, assign },
  canonical: canonicalCases,
  b64: b64Cases,
};

writeFileSync(join(root, 'docs', 'sync-vectors.json'), JSON.stringify(vectors, null, 2) + '\n');
console.log('wrote docs/sync-vectors.json');
