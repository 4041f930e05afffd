import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as c from '../../../web/src/sync/crypto.js';
import { base64urlDecode, base64urlEncode, concatBytes, toHex, utf8Decode, utf8Encode } from '../../../web/src/base/helpers.js';
import { missingPrerequisite } from '../../support/prerequisite.mjs';

const vectors = JSON.parse(readFileSync(new URL('../../../docs/sync-vectors.json', import.meta.url), 'utf8'));
const h = (s) => Uint8Array.from(s.match(/../g) ?? [], (x) => parseInt(x, 16));
const hex = toHex;

test('conformance vectors: primitives', () => {
  assert.match(vectors.note, /docs\/SYNC/);
  for (const v of vectors.hkdf) assert.equal(hex(c.hkdf(h(v.ikm), v.label, h(v.salt), v.length)), v.okm);
  for (const v of vectors.x25519) {
    assert.equal(hex(c.x25519KeyPair(h(v.secret)).publicKey), v.publicKey);
    assert.equal(hex(c.x25519Shared(h(v.secret), h(v.peerPublic))), v.shared);
  }
  // Keys whose public key begins with a zero byte are among them.
  assert.ok(vectors.x25519.some((v) => v.publicKey.startsWith('00')));
  assert.ok(vectors.ed25519.some((v) => v.publicKey.startsWith('00')));
  for (const v of vectors.ed25519) {
    const pair = c.ed25519KeyPair(h(v.seed));
    assert.equal(hex(pair.publicKey), v.publicKey);
    const sig = c.ed25519Sign(utf8Encode(v.messageText), h(v.seed));
    assert.equal(hex(sig), v.signature);
    assert.ok(c.ed25519Verify(sig, utf8Encode(v.messageText), pair.publicKey));
  }
  for (const v of vectors.aesGcm) {
    const aad = v.aadText ?? undefined;
    assert.equal(hex(c.aesGcmSeal(h(v.key), h(v.nonce), h(v.plaintext), aad)), v.ciphertext);
    assert.equal(hex(c.aesGcmOpen(h(v.key), h(v.nonce), h(v.ciphertext), aad)), v.plaintext);
  }
  for (const v of vectors.b64) {
    assert.equal(base64urlEncode(h(v.hex)), v.b64);
    assert.equal(hex(base64urlDecode(v.b64)), v.hex);
  }
});

test('conformance vectors: sealed formats', () => {
  const r = vectors.record;
  assert.equal(hex(c.recordKey(h(r.vaultKey))), r.recordKey);
  assert.equal(hex(c.fileWrapKey(h(r.vaultKey))), r.fileWrapKey);
  for (const v of r.records) {
    assert.equal(hex(c.sealRecord(h(r.recordKey), v.id, v.lane, utf8Encode(v.plaintextText), h(v.nonce))), v.sealed);
    assert.equal(utf8Decode(c.openRecord(h(r.recordKey), v.id, v.lane, h(v.sealed))), v.plaintextText);
  }
  for (const v of vectors.padding.cases) assert.equal(hex(c.padRecord(h(v.data))), v.padded);
  for (const v of vectors.padding.sizes) assert.equal(c.padRecord(new Uint8Array(v.n)).length, v.size);

  const s = vectors.sealTo;
  assert.equal(hex(c.sealTo(h(s.recipientPublic), h(s.message), h(s.ephemeralSecret), h(s.nonce))), s.sealed);
  assert.equal(hex(c.openSealed(h(s.recipientSecret), h(s.recipientPublic), h(s.sealed))), s.message);

  const f = vectors.file;
  assert.equal(c.fileIdOf(f.fileName), f.fileId);
  assert.equal(hex(c.wrapFileKey(h(f.vaultKey), f.fileId, h(f.fileKey), h(f.wrapNonce))), f.wrapped);
  assert.equal(hex(c.unwrapFileKey(h(f.vaultKey), f.fileId, h(f.wrapped))), f.fileKey);
  assert.equal(hex(c.sealFile(h(f.fileKey), f.fileId, h(f.data), h(f.nonce))), f.sealed);
  assert.equal(hex(c.openFile(h(f.fileKey), f.fileId, h(f.sealed))), f.data);

  const p = vectors.pack;
  assert.equal(c.packBodyAad(p.packId), p.bodyAadText);
  assert.equal(c.packFileAad(p.packId, p.fileId), p.fileAadText);
  assert.equal(hex(c.packSeal(h(p.packKey), p.bodyAadText, utf8Encode(p.bodyText), h(p.bodyNonce))), p.sealedBody);
  assert.equal(utf8Decode(c.packOpen(h(p.packKey), p.bodyAadText, h(p.sealedBody))), p.bodyText);
  assert.equal(hex(c.packOpen(h(p.packKey), p.fileAadText, h(p.sealedFile))), p.fileData);
  assert.throws(() => c.packOpen(h(p.packKey), p.bodyAadText, h(p.sealedFile)));
});

test('conformance vectors: codes, texts, clock, order and hashes', () => {
  const v = vectors.recovery;
  assert.equal(c.formatRecoveryCode(h(v.secret)), v.code);
  assert.equal(hex(c.recoveryProof(h(v.secret))), v.authKey);
  assert.equal(hex(c.recoveryVerifier(h(v.secret))), v.verifier);
  const pair = c.recoveryKeyPair(h(v.secret));
  assert.equal(hex(pair.secret), v.sealSecret);
  assert.equal(hex(pair.publicKey), v.sealPublic);
  assert.deepEqual(c.recoveryKit(v.accountId, v.code), { accountId: v.accountId, code: v.code, qr: v.qr });
  for (const m of v.more) {
    assert.equal(c.formatRecoveryCode(h(m.secret)), m.code);
    assert.equal(hex(c.parseRecoveryCode(m.code)), m.secret);
  }
  for (const t of v.typed) assert.equal(hex(c.parseRecoveryCode(t.text)), t.secret);

  for (const s of vectors.signed) {
    const text = c.signedText(s.kind, s.accountId, s.deviceId, s.time);
    assert.equal(text, s.text);
    assert.equal(base64urlEncode(c.ed25519Sign(utf8Encode(text), h(s.seed))), s.sigB64);
  }
  const l = vectors.linkCode;
  assert.equal(c.linkCode(l.session, l.sealKey, l.signKey), l.text);
  assert.deepEqual(c.parseLinkCode(l.text), { session: l.session, sealKey: l.sealKey, signKey: l.signKey });

  for (const t of vectors.hlc) {
    assert.equal(c.formatClock(t.wall, t.counter, t.deviceId), t.text);
    assert.deepEqual(c.parseClock(t.text), { wall: t.wall, counter: t.counter, deviceId: t.deviceId });
  }
  for (const t of vectors.order.between) assert.equal(c.orderKeyBetween(t.a, t.b), t.key);
  for (const t of vectors.order.several) assert.deepEqual(c.orderKeysBetween(t.a, t.b, t.n), t.keys);
  for (const t of vectors.order.assign) assert.deepEqual(Object.fromEntries(c.assignOrderKeys(t.ids, t.known)), t.keys);
  for (const t of vectors.canonical) {
    assert.equal(c.canonicalJson(t.value), t.json);
    assert.equal(c.contentHash(t.value), t.hash);
  }
});

test('padding and sealed record failures', () => {
  const empty = c.padRecord(new Uint8Array(0));
  assert.equal(empty.length, 256);
  assert.deepEqual([...empty.subarray(0, 4)], [0, 0, 0, 0]);
  assert.equal(c.unpadRecord(empty).length, 0);
  const buf = new Uint8Array(256);
  new DataView(buf.buffer).setUint32(0, 253);
  assert.throws(() => c.unpadRecord(buf), { message: 'Bad padding length' });
  new DataView(buf.buffer).setUint32(0, 252);
  assert.equal(c.unpadRecord(buf).length, 252);
  for (const n of [0, 3, 255, 257]) assert.throws(() => c.unpadRecord(new Uint8Array(n)), { message: 'Bad padding' });

  const key = c.recordKey(c.newVaultKey());
  assert.throws(() => c.openRecord(key, 'a', 'library', new Uint8Array(27)), { message: 'Sealed record too short' });
  // 28 bytes get past the length test and fail in decryption.
  assert.throws(() => c.openRecord(key, 'a', 'library', new Uint8Array(28)), (e) => e.message !== 'Sealed record too short');
  // An empty padded plaintext that authenticates but is not a multiple of 256 is "Bad padding".
  const nonce = new Uint8Array(12);
  const short = concatBytes(nonce, c.aesGcmSeal(key, nonce, new Uint8Array(0), c.recordAad('a', 'library')));
  assert.throws(() => c.openRecord(key, 'a', 'library', short), { message: 'Bad padding' });

  const sealed = c.sealRecord(key, 'abc', 'library', utf8Encode('{"v":1}'));
  assert.equal(sealed.length, 12 + 256 + 16);
  assert.equal(utf8Decode(c.openRecord(key, 'abc', 'library', sealed)), '{"v":1}');
  assert.throws(() => c.openRecord(key, 'abd', 'library', sealed));
  assert.throws(() => c.openRecord(key, 'abc', 'history', sealed));
  const tampered = sealed.slice();
  tampered[40] ^= 1;
  assert.throws(() => c.openRecord(key, 'abc', 'library', tampered));

  for (const [k, n] of [[31, 12], [32, 11], [33, 12], [32, 16]]) {
    assert.throws(() => c.aesGcmSeal(new Uint8Array(k), new Uint8Array(n), new Uint8Array(1)), { message: 'Bad AES-GCM key or nonce' });
  }
});

test('sealed boxes, key entries and devices', () => {
  const device = c.newDevice('Work laptop', 'linux');
  assert.deepEqual(Object.keys(device.record), ['id', 'name', 'platform', 'signKey', 'sealKey']);
  assert.equal(device.record.id.length, 16);
  assert.equal(device.record.signKey.length, 43);
  assert.equal(device.record.sealKey.length, 43);
  const vk = c.newVaultKey();
  const entry = c.keyEntry(3, device.record.id, device.record.sealKey, vk);
  assert.deepEqual(Object.keys(entry), ['version', 'holder', 'sealed']);
  assert.equal(entry.sealed.length, 123);
  const box = base64urlDecode(entry.sealed);
  assert.equal(box.length, 92);
  assert.deepEqual(c.openSealed(device.seal.secret, device.seal.publicKey, box), vk);
  const other = c.x25519KeyPair();
  assert.throws(() => c.openSealed(other.secret, other.publicKey, box));
  assert.throws(() => c.openSealed(device.seal.secret, device.seal.publicKey, box.subarray(0, 59)), { message: 'Sealed box too short' });
  assert.equal(base64urlEncode(c.wrapFileKey(vk, 'f', c.newFileKey())).length, 80);
  assert.equal(c.randomB64Id().length, 22);
  assert.equal(c.newPackFileId().length, 16);
  assert.equal(c.fileIdOf('a b.c/é-_9.png'), 'a_b_c__-_9_png');
  assert.ok(c.packIdPattern.test('abcd') && !c.packIdPattern.test('abc') && !c.packIdPattern.test('ab.cd'));
});

test('recovery codes: typing and failures', () => {
  const secret = Uint8Array.from({ length: 16 }, (_, i) => i * 17);
  const code = c.formatRecoveryCode(secret);
  assert.match(code, /^([0-9A-HJKMNP-TV-Z]{4}-){6}[0-9A-HJKMNP-TV-Z]{4}$/);
  const bare = code.replace(/-/g, '');
  const swapped = bare.slice(0, 5) + (bare[5] === 'A' ? 'B' : 'A') + bare.slice(6);
  const cases = [
    [code.toLowerCase().replace(/-/g, ' '), secret],
    [`\n  ${code}  \n`, secret],
    [code.replace(/0/g, 'o').replace(/1/g, 'I'), secret],
    [code.replace(/1/g, 'L'), secret],
    [bare.slice(0, 27), 'A recovery code has 28 characters'],
    [bare + '0', 'A recovery code has 28 characters'],
    ['U' + bare.slice(1), 'Not a recovery code character'],
    [swapped, 'That recovery code has a typo'],
  ];
  for (const [text, want] of cases) {
    if (typeof want === 'string') assert.throws(() => c.parseRecoveryCode(text), { message: want }, text);
    else assert.deepEqual(c.parseRecoveryCode(text), want, text);
  }
  assert.throws(() => c.formatRecoveryCode(new Uint8Array(15)), { message: 'Recovery secret must be 16 bytes' });
  // The first ten digest bits are the check symbols.
  const d = c.sha256(secret);
  const check = c.recoveryAlphabet[d[0] >> 3] + c.recoveryAlphabet[((d[0] & 7) << 2) | (d[1] >> 6)];
  assert.equal(bare.slice(26), check);
});

test('link codes', () => {
  const key = 'A'.repeat(43);
  const good = `lorvi:link:${'s'.repeat(22)}:${key}:${'B'.repeat(43)}`;
  assert.deepEqual(c.parseLinkCode(` \n${good}\r\n `), { session: 's'.repeat(22), sealKey: key, signKey: 'B'.repeat(43) });
  for (const bad of [
    `lorvi:link:${'s'.repeat(22)}:${'A'.repeat(42)}:${'B'.repeat(43)}`,
    `lorvi:link:${'s'.repeat(15)}:${key}:${key}`,
    `lorvi:link:${'s'.repeat(65)}:${key}:${key}`,
    `x${good}`,
    `${good}x`,
    good.replace('lorvi:link:', 'lorvi:recover:'),
    '',
    null,
  ]) assert.equal(c.parseLinkCode(bad), null, String(bad));
});

test('hybrid clock', () => {
  let t = 1000;
  const clock = new c.HybridClock('devA', () => t);
  assert.equal(clock.next(), '0000000001000-0000-devA');
  assert.equal(clock.next(), '0000000001000-0001-devA');
  t = 1001;
  assert.equal(clock.next(), '0000000001001-0000-devA');
  // A device whose clock runs ahead pulls this one along.
  clock.observe('0000000005000-000a-devB');
  assert.equal(clock.next(), '0000000005000-000b-devA');
  clock.observe('0000000004000-0zzz-devB'); // older: ignored
  clock.observe('garbage');
  clock.observe('000000000500-000a-devB'); // 12 digits: ignored
  clock.observe('0000000009000-000A-devB'); // upper case: ignored
  clock.observe('0000000009000-000a-'); // no device id: ignored
  assert.equal(clock.next(), '0000000005000-000c-devA');
  assert.equal(c.formatClock(1, 1295, 'd'), '0000000000001-00zz-d');
  assert.throws(() => c.formatClock(1, 1679616, 'd'), { message: 'Clock counter overflow' });
  assert.ok(c.formatClock(2, 0, 'a') > c.formatClock(1, 1679615, 'z'));
  // A time observed with its counter at the top: the clock moves on to the next millisecond.
  clock.observe('0000000006000-zzzz-devB');
  assert.equal(clock.next(), '0000000006001-0000-devA');
  assert.equal(clock.after('0000000006001-zzzz-devB'), '0000000006002-0000-devA');
  assert.equal(clock.after('0000000009000-0003-devB'), '0000000009000-0004-devA');
  assert.equal(clock.next(), '0000000006001-0001-devA', 'after() does not move the clock');
});

test('order keys', () => {
  const cases = [
    ['3', '5', '4'], ['x', 'y', 'xV'], [null, '1', '0V'], ['9z', 'A', '9zV'], [null, null, 'V'],
    ['z', null, 'zV'], ['', 'V', 'F'],
    ['5', '5', 'Order keys out of order'], ['6', '5', 'Order keys out of order'],
    ['1', '10', 'Order keys are equal'], ['1!', '3', '2'], ['1', '1!', 'Not an order key'],
  ];
  for (const [a, b, want] of cases) {
    if (want.startsWith('Order') || want.startsWith('Not')) assert.throws(() => c.orderKeyBetween(a, b), { message: want }, `${a} ${b}`);
    else assert.equal(c.orderKeyBetween(a, b), want, `${a} ${b}`);
  }
  assert.deepEqual(c.orderKeysBetween('b', 'c', 3), ['bF', 'bV', 'bk']);
  assert.deepEqual(c.orderKeysBetween('b', 'c', 0), []);
  // Many keys squeezed between neighbours stay ordered and never end in "0".
  let keys = ['V'];
  for (let i = 0; i < 200; i++) {
    const at = (i * 7) % (keys.length + 1);
    keys.splice(at, 0, c.orderKeyBetween(keys[at - 1] ?? null, keys[at] ?? null));
  }
  assert.deepEqual([...keys].sort(), keys);
  assert.ok(keys.every((k) => !k.endsWith('0')));
  keys = c.orderKeysBetween(null, null, 50);
  assert.deepEqual([...keys].sort(), keys);
  assert.equal(new Set(keys).size, 50);
});

test('repair of an order', () => {
  // Known keys that already increase are kept; new ids slot in between.
  const a = c.assignOrderKeys(['f1', 'n1', 'f2', 'n2', 'n3'], { f1: '1', f2: '5' });
  assert.equal(a.get('f1'), '1');
  assert.equal(a.get('f2'), '5');
  const inOrder = (m, ids) => ids.every((id, i) => i === 0 || m.get(ids[i - 1]) < m.get(id));
  assert.ok(inOrder(a, ['f1', 'n1', 'f2', 'n2', 'n3']));
  // Moving the last item to the front changes only its own key.
  const known = new Map([['a', '1'], ['b', '2'], ['c', '3'], ['d', '4']]);
  const moved = c.assignOrderKeys(['d', 'a', 'b', 'c'], known);
  assert.deepEqual(['a', 'b', 'c'].map((id) => moved.get(id)), ['1', '2', '3']);
  assert.ok(moved.get('d') < '1');
  // Keys no key maker writes (empty, foreign characters, a trailing zero) are replaced, not fatal.
  const damaged = c.assignOrderKeys(['a', 'b', 'c', 'd'], { a: '', b: '1', c: '10', d: 'x!' });
  assert.ok(inOrder(damaged, ['a', 'b', 'c', 'd']));
  assert.equal(damaged.get('b'), '1');
  assert.deepEqual(c.assignOrderKeys([], {}), new Map());
});

test('canonical JSON and content hash', () => {
  assert.equal(c.canonicalJson({ b: 1, a: 2 }), '{"a":2,"b":1}');
  assert.equal(c.canonicalJson({ a: undefined, b: [undefined, 1] }), '{"b":[null,1]}');
  assert.equal(c.canonicalJson(undefined), 'null');
  assert.equal(c.canonicalJson({ '\uff01': 1, '\u{1f600}': 2 }), '{"\u{1f600}":2,"\uff01":1}');
  assert.equal(c.contentHash({ x: 1, y: { b: 2, a: 1 } }), c.contentHash({ y: { a: 1, b: 2 }, x: 1, z: undefined }));
  assert.match(c.contentHash([]), /^[0-9a-f]{32}$/);
  assert.notEqual(c.contentHash({ a: 1 }), c.contentHash({ a: '1' }));
});

test('signed texts', () => {
  assert.equal(c.signedText('create', 'acc', 'dev', 17), 'lorvi/create/v1|acc|dev|17');
  assert.throws(() => c.signedText('other', 'a', 'd', 1), /Unknown signed text kind/);
  const pair = c.ed25519KeyPair();
  const sig = c.ed25519Sign(utf8Encode('m'), pair.seed);
  assert.equal(base64urlEncode(sig).length, 86);
  assert.ok(!c.ed25519Verify(sig, utf8Encode('n'), pair.publicKey));
});

test('the vectors agree with an independent implementation', async (t) => {
  const { spawnSync } = await import('node:child_process');
  const probe = spawnSync('python3', ['-c', 'import cryptography'], { encoding: 'utf8' });
  if (probe.status !== 0) {
    missingPrerequisite(t, 'python3-cryptography is not installed');
    return;
  }
  const script = new URL('../../../scripts/check-sync-vectors.py', import.meta.url).pathname;
  const run = spawnSync('python3', [script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, / 0 failed/);
});
