// The sync client against the stand-in service over real HTTP and WebSockets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { SyncApi, SyncError, offReasonOf, openSocket } from '../../../web/src/sync/api.js';
import * as c from '../../../web/src/sync/crypto.js';
import { base64urlDecode, base64urlEncode, utf8Decode, utf8Encode } from '../../../web/src/base/helpers.js';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { signUpDevice } from '../../standins/sync-account.mjs';

let server;
before(async () => {
  server = await startSyncServer({ port: 0 });
});
after(() => server.close());

const connect = (url, handlers) => openSocket(url, handlers, WebSocket);
const newApi = (opts = {}) => new SyncApi({ baseUrl: server.url + '/', connect, ...opts });
const sign = (seed, kind, accountId, deviceId, time) =>
  base64urlEncode(c.ed25519Sign(utf8Encode(c.signedText(kind, accountId, deviceId, time)), seed));

/** A new account with one device, as turning sync on makes it. */
const createAccount = (name = 'First') => signUpDevice(newApi(), name);

function nextFrame(frames, timeout = 3000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('no frame')), timeout);
    frames.wait = (f) => {
      clearTimeout(t);
      resolve(f);
    };
    if (frames.length) frames.wait(frames.shift());
  });
}

function listen(api, path, withToken = true) {
  const frames = [];
  const state = { closed: false };
  const ready = api.socketUrl(path, withToken).then((url) => api.connect(url, {
    message: (t) => (frames.wait ? (frames.wait(JSON.parse(t)), (frames.wait = null)) : frames.push(JSON.parse(t))),
    close: () => { state.closed = true; state.onclose?.(); },
  }));
  return { frames, state, ready, closed: () => new Promise((r) => (state.closed ? r() : (state.onclose = r))) };
}

const settle = () => new Promise((r) => setTimeout(r, 100));

test('account, log, live socket and session renewal', async () => {
  const a = await createAccount();
  assert.ok(a.api.token);
  const live = listen(a.api, '/live');
  await live.ready;
  await settle();

  const key = c.recordKey(a.vaultKey);
  const body = base64urlEncode(c.sealRecord(key, 'r1', 'library', utf8Encode('{"v":1}')));
  const env = { id: 'r1', lane: 'library', ts: '0000000000001-0000-x', kv: 1, body };
  assert.deepEqual(await a.api.push([env, { id: 'r2', lane: 'history', ts: '0000000000001-0000-x', kv: 1, deleted: true }]),
    { accepted: ['r1', 'r2'], ignored: [] });
  assert.deepEqual(await nextFrame(live.frames), { seq: 2 });
  // An older write of the same record is ignored.
  assert.deepEqual(await a.api.push([{ ...env, ts: '0000000000000-0000-x' }]), { accepted: [], ignored: ['r1'] });

  const page = await a.api.pull(0);
  assert.deepEqual(page.envelopes.map((e) => [e.id, e.seq]), [['r1', 1], ['r2', 2]]);
  assert.equal(page.seq, 2);
  assert.equal(page.kv, 1);
  assert.equal(page.more, false);
  assert.equal(utf8Decode(c.openRecord(key, 'r1', 'library', base64urlDecode(page.envelopes[0].body))), '{"v":1}');
  assert.deepEqual((await a.api.pull(0, 1)).more, true);
  assert.deepEqual((await a.api.pull(2)).envelopes, []);

  // The session runs out on the service: the client signs a new one and repeats.
  const before = server.requests.length;
  server.faults.expireSessionOnce = true;
  const old = a.api.token;
  assert.equal((await a.api.devices()).devices.length, 1);
  assert.notEqual(a.api.token, old);
  assert.deepEqual(server.requests.slice(before).map((r) => `${r.method} ${r.path}`),
    ['GET /v1/devices', 'POST /v1/session', 'GET /v1/devices']);

  // A stale token on the client side is renewed before the request.
  a.api.expires = Date.now() + 1000;
  const n = server.requests.length;
  await a.api.keys();
  assert.deepEqual(server.requests.slice(n).map((r) => r.path), ['/v1/session', '/v1/keys']);

  server.dropSockets();
  await live.closed();
});

test('signatures and the clock are checked', async () => {
  const a = await createAccount();
  const api = newApi();
  const time = Date.now();
  const body = { accountId: a.accountId, deviceId: a.dev.record.id, time, sig: sign(a.dev.sign.seed, 'session', a.accountId, a.dev.record.id, time) };
  assert.ok((await api.call('POST', '/session', { body })).token);
  const cases = [
    [{ ...body, sig: sign(c.newDevice('x', 'y').sign.seed, 'session', a.accountId, a.dev.record.id, time) }, 'bad-signature'],
    [{ ...body, sig: sign(a.dev.sign.seed, 'create', a.accountId, a.dev.record.id, time) }, 'bad-signature'],
    [{ ...body, time: time - 300001, sig: sign(a.dev.sign.seed, 'session', a.accountId, a.dev.record.id, time - 300001) }, 'bad-time'],
    [{ ...body, accountId: c.randomB64Id(16) }, 'no-account'],
  ];
  for (const [b, code] of cases) await assert.rejects(api.call('POST', '/session', { body: b }), { code });
  // A client whose clock is off by more than five minutes is refused.
  const skewed = newApi({ now: () => Date.now() + 400000 });
  skewed.use(a.identity);
  await assert.rejects(skewed.devices(), { name: 'SyncError', code: 'bad-time' });
});

test('recovery: the proof is checked and the recovery copies come back', async () => {
  const a = await createAccount();
  const dev = c.newDevice('Rescued', 'linux');
  const api = newApi();
  const attempt = (secret) => {
    const time = Date.now();
    return api.recover({
      accountId: a.accountId, device: dev.record, time,
      proof: base64urlEncode(c.recoveryProof(secret)),
      sig: sign(dev.sign.seed, 'recover', a.accountId, dev.record.id, time),
    });
  };
  await assert.rejects(attempt(c.newRecoverySecret()), { status: 403, code: 'bad-proof' });
  const secret = c.parseRecoveryCode(c.formatRecoveryCode(a.recoverySecret).toLowerCase());
  const reply = await attempt(secret);
  assert.ok(reply.token && reply.expires > Date.now());
  const rec = c.recoveryKeyPair(secret);
  assert.deepEqual(reply.keys.map((k) => k.holder), ['recovery']);
  assert.deepEqual(c.openSealed(rec.secret, rec.publicKey, base64urlDecode(reply.keys[0].sealed)), a.vaultKey);
  api.use({ accountId: a.accountId, deviceId: dev.record.id, signSecret: base64urlEncode(dev.sign.seed) }, reply);
  await api.putKeys(1, [c.keyEntry(1, dev.record.id, dev.record.sealKey, a.vaultKey)]);
  const keys = await api.keys();
  assert.equal(keys.current, 1);
  assert.deepEqual(keys.keys.map((k) => k.version), [1]);
});

test('linking a device: socket answer, polling, approval checks', async () => {
  const a = await createAccount();
  const joiner = c.newDevice('Second', 'linux');
  const session = c.randomB64Id(16);
  const japi = newApi();
  const { expires } = await japi.openLink(session, joiner.record);
  assert.ok(expires > Date.now());
  const code = c.linkCode(session, joiner.record.sealKey, joiner.record.signKey);
  const parsed = c.parseLinkCode(code);
  const wait = listen(japi, `/link/${session}/wait`, false);
  await wait.ready;
  await settle();
  assert.deepEqual(await japi.pollLink(session), { state: 'waiting' });

  const info = await a.api.linkInfo(parsed.session);
  assert.equal(info.state, 'waiting');
  assert.deepEqual(info.device, joiner.record);
  await a.api.approveLink(session, [c.keyEntry(1, joiner.record.id, parsed.sealKey, a.vaultKey)]);
  const frame = await nextFrame(wait.frames);
  assert.equal(frame.state, 'approved');
  assert.equal(frame.accountId, a.accountId);
  assert.deepEqual(c.openSealed(joiner.seal.secret, joiner.seal.publicKey, base64urlDecode(frame.keys[0].sealed)), a.vaultKey);
  assert.equal((await japi.pollLink(session)).state, 'approved');
  await assert.rejects(a.api.approveLink(session, []), { status: 409, code: 'already-approved' });
  await assert.rejects(japi.pollLink('unknown-session-id'), { status: 404 });

  // The joined device signs in and sees both devices and its key.
  japi.use({ accountId: a.accountId, deviceId: joiner.record.id, signSecret: base64urlEncode(joiner.sign.seed) });
  assert.deepEqual((await japi.devices()).devices.map((d) => d.name).sort(), ['First', 'Second']);
  assert.deepEqual((await japi.keys()).keys.map((k) => k.version), [1]);
});

test('unlinking, rotation and deleting reach the devices', async () => {
  const a = await createAccount();
  const b = c.newDevice('Other', 'linux');
  const session = c.randomB64Id(16);
  const bapi = newApi();
  await bapi.openLink(session, b.record);
  await a.api.approveLink(session, [c.keyEntry(1, b.record.id, b.record.sealKey, a.vaultKey)]);
  bapi.use({ accountId: a.accountId, deviceId: b.record.id, signSecret: base64urlEncode(b.sign.seed) });
  const live = listen(bapi, '/live');
  await live.ready;
  await settle();

  await a.api.unlink(b.record.id);
  assert.deepEqual(await nextFrame(live.frames), { unlinked: true });
  await live.closed();
  const err = await bapi.devices().catch((e) => e);
  assert.ok(err instanceof SyncError);
  assert.equal(offReasonOf(err), 'unlinked');

  // Rotation: the service lists only the remaining holders.
  const keys = await a.api.keys();
  assert.deepEqual(keys.holders.map((h) => h.holder), [a.dev.record.id, 'recovery']);
  const v2 = c.newVaultKey();
  await a.api.putKeys(keys.current + 1, keys.holders.map((h) => c.keyEntry(2, h.holder, h.sealKey, v2)));
  assert.equal((await a.api.keys()).current, 2);
  // A second rotation to the same version (another device rotating at once) is refused.
  await assert.rejects(a.api.putKeys(2, keys.holders.map((h) => c.keyEntry(2, h.holder, h.sealKey, c.newVaultKey()))),
    { status: 409, code: 'key-exists' });
  assert.equal((await a.api.pull(0)).kv, 2);
  await assert.rejects(a.api.putKeys(4, []), { code: 'bad-version' });

  const mine = listen(a.api, '/live');
  await mine.ready;
  await settle();
  await a.api.deleteAccount();
  assert.deepEqual(await nextFrame(mine.frames), { gone: true });
  const gone = await a.api.devices().catch((e) => e);
  assert.equal(offReasonOf(gone), 'gone');
});

test('files and share links', async () => {
  const a = await createAccount();
  const fileKey = c.newFileKey();
  const sealed = c.sealFile(fileKey, 'pic_png', new Uint8Array(100000).fill(7));
  await a.api.putFile('pic_png', sealed);
  assert.deepEqual(await a.api.getFile('pic_png'), sealed);
  assert.equal(await a.api.getFile('missing'), null);

  const { id, expiresAt } = await a.api.createPack({ days: 7, items: 1, media: true });
  assert.ok(c.packIdPattern.test(id));
  assert.ok(Math.abs(expiresAt - (Date.now() + 7 * 86400000)) < 5000);
  assert.deepEqual((await a.api.listPacks()).packs.map((p) => [p.id, p.ready]), [[id, false]]);
  const packKey = c.newPackKey();
  const fileId = c.newPackFileId();
  await a.api.putPack(`${id}/f/${fileId}`, c.packSeal(packKey, c.packFileAad(id, fileId), new Uint8Array([1, 2, 3])));
  await a.api.putPack(`${id}/body`, c.packSeal(packKey, c.packBodyAad(id), utf8Encode('{"v":1,"items":[]}')));
  assert.deepEqual((await a.api.listPacks()).packs.map((p) => [p.id, p.ready, p.items]), [[id, true, 1]]);

  // The public paths need no session and tell the expiry.
  const res = await fetch(`${server.url}/v1/p/${id}`, { headers: { Origin: 'https://lorvi.app' } });
  assert.equal(res.status, 200);
  assert.equal(Number(res.headers.get('Lorvi-Expires')), expiresAt);
  assert.match(res.headers.get('Access-Control-Expose-Headers'), /Lorvi-Expires/);
  const body = c.packOpen(packKey, c.packBodyAad(id), new Uint8Array(await res.arrayBuffer()));
  assert.equal(utf8Decode(body), '{"v":1,"items":[]}');
  const pic = await fetch(`${server.url}/v1/p/${id}/f/${fileId}`);
  assert.deepEqual(c.packOpen(packKey, c.packFileAad(id, fileId), new Uint8Array(await pic.arrayBuffer())), new Uint8Array([1, 2, 3]));

  await a.api.revokePack(id);
  assert.deepEqual((await a.api.listPacks()).packs, []);
  const goneRes = await fetch(`${server.url}/v1/p/${id}`);
  assert.equal(goneRes.status, 404);
  assert.equal((await goneRes.json()).error, 'no-pack');
  await assert.rejects(a.api.createPack({ days: 3, items: 1, media: false }), { status: 400, code: 'bad-days' });
});

test('fault switches: refusals with Retry-After, low capacity, resync, empty replies', async () => {
  const a = await createAccount();
  server.faults.failNext = { status: 429, error: 'slow-down', message: 'Wait a bit.', retryAfter: '120', match: '/log' };
  await a.api.devices(); // does not match
  await assert.rejects(a.api.pull(0), (e) => e.status === 429 && e.code === 'slow-down' && e.retryAfter === 120);
  server.faults.failNext = { status: 503, raw: 'Service Unavailable', retryAfter: 'Fri, 01 Jan 2100 00:00:00 GMT', count: 2 };
  await assert.rejects(a.api.pull(0), (e) => e.status === 503 && e.code === 'http' && e.message === 'http' && e.retryAfter === null);
  await assert.rejects(a.api.getFile('x'), { status: 503 });
  assert.equal((await a.api.pull(0)).seq, 0);

  server.faults.capacityLow = true;
  await a.api.pull(0);
  assert.equal(a.api.capacityLow, true);
  server.faults.capacityLow = false;
  await a.api.pull(0);
  assert.equal(a.api.capacityLow, false);

  server.faults.resync = true;
  assert.equal((await a.api.pull(0)).resync, undefined); // a read from the start is never told to restart
  assert.equal((await a.api.pull(5)).resync, true);
  assert.equal((await a.api.pull(5)).resync, undefined);

  server.faults.emptyReplies = true;
  try {
    assert.deepEqual(await a.api.putKeys(1, []), {});
  } finally {
    server.faults.emptyReplies = false;
  }
});

test('CORS lets the page read the service headers', async () => {
  const res = await fetch(`${server.url}/v1/log`, {
    method: 'OPTIONS',
    headers: { Origin: 'http://localhost', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization,content-type' },
  });
  assert.equal(res.status, 204);
  assert.equal(res.headers.get('Access-Control-Allow-Origin'), '*');
  assert.match(res.headers.get('Access-Control-Allow-Headers'), /Authorization/);
  for (const h of ['Lorvi-Capacity', 'Lorvi-Expires', 'Retry-After']) {
    assert.match(res.headers.get('Access-Control-Expose-Headers'), new RegExp(h));
  }
});

test('a socket that cannot connect simply closes', async () => {
  // Refused by the service (no such link), and no service at all: the close
  // handler runs once, no frame arrives and nothing throws.
  for (const [api, path] of [[newApi(), '/link/nobody-waits-here/wait'], [new SyncApi({ baseUrl: 'http://127.0.0.1:9', connect }), '/link/x/wait']]) {
    let closes = 0;
    const frames = [];
    const url = await api.socketUrl(path, false);
    await new Promise((closed) => api.connect(url, { message: (t) => frames.push(t), close: () => { closes++; closed(); } }));
    assert.equal(closes, 1, path);
    assert.deepEqual(frames, [], path);
  }
});
