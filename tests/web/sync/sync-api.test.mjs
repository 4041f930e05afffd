// The sync client against a scripted fetch: exact request sequences for token
// renewal and retries, and how replies map to results and errors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SyncApi, SyncError, isNetworkError, offReasonOf, openSocket, retryAfterOf,
} from '../../../web/src/sync/api.js';
import { ed25519KeyPair, ed25519Verify, signedText } from '../../../web/src/sync/crypto.js';
import { base64urlDecode, base64urlEncode, utf8Encode } from '../../../web/src/base/helpers.js';

const signPair = ed25519KeyPair();
const identity = {
  accountId: 'A'.repeat(22), deviceId: 'D'.repeat(16), signSecret: base64urlEncode(signPair.seed),
};

/** A fetch that answers from a script and records every request. */
function scripted(...answers) {
  const sent = [];
  const doFetch = async (url, init) => {
    sent.push({ url, method: init.method, headers: init.headers, body: init.body });
    const next = answers.shift();
    if (!next) throw new Error(`unexpected request ${init.method} ${url}`);
    if (next instanceof Error) throw next;
    const { status = 200, body = {}, headers = {} } = next;
    const payload = body === null || body instanceof Uint8Array || typeof body === 'string' ? body : JSON.stringify(body);
    return new Response(status === 204 ? null : payload, { status, headers });
  };
  return { sent, doFetch, left: () => answers.length };
}

function client(f, { now = () => 1_000_000_000, session } = {}) {
  const api = new SyncApi({ baseUrl: 'https://sync.example//', fetch: f.doFetch, now });
  api.use(identity, session);
  return api;
}

const session = (token, expires) => ({ body: { token, expires } });
const line = (r) => `${r.method} ${r.url}`;

test('urls: one slash before v1, sockets follow the scheme', async () => {
  const f = scripted({ body: { devices: [] } });
  const api = client(f, { session: { token: 't/+k', expires: 2e9 } });
  assert.equal(api.base, 'https://sync.example');
  await api.devices();
  assert.equal(f.sent[0].url, 'https://sync.example/v1/devices');
  assert.equal(await api.socketUrl('/live', true), 'wss://sync.example/v1/live?token=t%2F%2Bk');
  const local = new SyncApi({ baseUrl: 'http://localhost:8787/' });
  assert.equal(await local.socketUrl('/link/abc/wait', false), 'ws://localhost:8787/v1/link/abc/wait');
  assert.throws(() => new SyncApi({}), /baseUrl/);
});

test('token reuse: more than 300000 ms left is reused, exactly 300000 renews first', async () => {
  const now = 1_000_000_000;
  let f = scripted({ body: { envelopes: [] } });
  let api = client(f, { session: { token: 'old', expires: now + 300001 } });
  await api.pull(0);
  assert.deepEqual(f.sent.map(line), ['GET https://sync.example/v1/log?after=0&limit=500']);
  assert.equal(f.sent[0].headers.Authorization, 'Bearer old');

  f = scripted(session('fresh', now + 86400000), { body: { envelopes: [] } });
  api = client(f, { session: { token: 'old', expires: now + 300000 } });
  await api.pull(7, 20);
  assert.deepEqual(f.sent.map(line), ['POST https://sync.example/v1/session', 'GET https://sync.example/v1/log?after=7&limit=20']);
  const req = JSON.parse(f.sent[0].body);
  assert.deepEqual(Object.keys(req), ['accountId', 'deviceId', 'time', 'sig']);
  assert.equal(req.time, now);
  assert.equal(f.sent[0].headers.Authorization, undefined);
  assert.equal(f.sent[0].headers['Content-Type'], 'application/json');
  const text = signedText('session', identity.accountId, identity.deviceId, now);
  assert.ok(ed25519Verify(base64urlDecode(req.sig), utf8Encode(text), signPair.publicKey));
  assert.equal(f.sent[1].headers.Authorization, 'Bearer fresh');
  assert.equal(api.token, 'fresh');
  assert.equal(api.expires, now + 86400000);
});

test('no-session: one renewal and one repeat, then raised', async () => {
  const ns = { status: 401, body: { error: 'no-session' } };
  let f = scripted(ns, session('t2', 2e9), { body: { envelopes: [], seq: 3 } });
  let api = client(f, { session: { token: 't1', expires: 2e9 } });
  assert.deepEqual(await api.pull(0), { envelopes: [], seq: 3 });
  assert.deepEqual(f.sent.map((r) => r.method + ' ' + new URL(r.url).pathname), ['GET /v1/log', 'POST /v1/session', 'GET /v1/log']);

  f = scripted(ns, session('t2', 2e9), ns);
  api = client(f, { session: { token: 't1', expires: 2e9 } });
  await assert.rejects(api.pull(0), { name: 'SyncError', status: 401, code: 'no-session' });
  assert.equal(f.sent.length, 3);

  // A call without authorisation is not repeated.
  f = scripted(ns);
  api = client(f);
  await assert.rejects(api.pollLink('sess'), { code: 'no-session' });
  assert.equal(f.sent.length, 1);

  // Byte transfers renew once as well.
  f = scripted(ns, session('t2', 2e9), { status: 204, body: null });
  api = client(f, { session: { token: 't1', expires: 2e9 } });
  await api.putFile('f1', new Uint8Array([1, 2, 3]));
  assert.deepEqual(f.sent.map((r) => r.method), ['PUT', 'POST', 'PUT']);
  assert.equal(f.sent[2].headers.Authorization, 'Bearer t2');
});

test('no identity fails before anything is sent', async () => {
  const f = scripted();
  const api = new SyncApi({ baseUrl: 'https://s', fetch: f.doFetch });
  await assert.rejects(api.keys(), (e) => e instanceof SyncError && e.status === 401 &&
    e.code === 'no-identity' && e.message === 'Sync is off on this device.');
  api.use(identity, { token: 't', expires: 1 });
  api.use(null);
  await assert.rejects(api.keys(), { code: 'no-identity' });
  assert.equal(f.sent.length, 0);
});

test('error mapping', async () => {
  const cases = [
    [{ status: 429, body: { error: 'slow-down', message: 'Later.' }, headers: { 'Retry-After': '120' } }, 429, 'slow-down', 'Later.', 120],
    [{ status: 503, body: {}, headers: { 'Retry-After': 'Wed, 21 Oct 2015 07:28:00 GMT' } }, 503, 'http', 'http', null],
    [{ status: 503, body: { error: 'busy' }, headers: { 'Retry-After': '0' } }, 503, 'busy', 'busy', null],
    [{ status: 500, body: '<html>oops</html>' }, 500, 'http', 'http', null],
    [{ status: 404, body: { error: 'no-account', message: 'Gone.' } }, 404, 'no-account', 'Gone.', null],
    [{ status: 403, body: ['not', 'an', 'object'] }, 403, 'http', 'http', null],
  ];
  for (const [answer, status, code, message, retryAfter] of cases) {
    const api = client(scripted(answer), { session: { token: 't', expires: 2e9 } });
    await assert.rejects(api.devices(), (e) => {
      assert.ok(e instanceof SyncError);
      assert.equal(e.name, 'SyncError');
      assert.deepEqual([e.status, e.code, e.message, e.retryAfter], [status, code, message, retryAfter]);
      return true;
    });
  }
  for (const [v, want] of [['120', 120], [' 5 ', 5], ['', null], [null, null], ['-3', null], ['1e3', null], ['soon', null]]) {
    assert.equal(retryAfterOf(v), want, String(v));
  }
  // The service's own words, never a guess that another device did it.
  for (const [err, want] of [
    [new SyncError(404, 'no-account'), 'gone'],
    [new SyncError(403, 'unlinked'), 'unlinked'],
    [new SyncError(403, 'unknown-device'), 'unknown'],
    [new SyncError(401, 'bad-signature'), 'unknown'],
    [new SyncError(401, 'no-session'), null],
    [new SyncError(401, 'bad-time'), null],
  ]) assert.equal(offReasonOf(err), want, err.code);
  assert.equal(offReasonOf(new SyncError(500, 'http')), null);
  assert.equal(offReasonOf(new TypeError('x')), null);
});

test('successful replies: JSON, empty body, not JSON', async () => {
  const api = client(scripted({ body: { accepted: ['a'], ignored: [] } }, { status: 204, body: null }, { body: '' }, { body: 'ok' }),
    { session: { token: 't', expires: 2e9 } });
  assert.deepEqual(await api.push([{ id: 'a' }]), { accepted: ['a'], ignored: [] });
  assert.deepEqual(await api.deleteAccount(), {});
  assert.deepEqual(await api.unlink('x'), {});
  await assert.rejects(api.keys(), (e) => e instanceof SyntaxError && !isNetworkError(e));
});

test('a network failure is the platform error, marked; other errors are not', async () => {
  const offline = new TypeError('fetch failed');
  const api = client(scripted(offline), { session: { token: 't', expires: 2e9 } });
  await assert.rejects(api.devices(), (e) => e === offline && isNetworkError(e));
  const broken = new SyncApi({ baseUrl: 'https://s', fetch: async () => ({ ok: true }) });
  broken.use(identity, { token: 't', expires: 2e9 });
  await assert.rejects(broken.devices(), (e) => e instanceof TypeError && !isNetworkError(e));
  assert.equal(isNetworkError(new TypeError('x')), false);
  assert.equal(isNetworkError(undefined), false);
});

test('capacityLow follows every response', async () => {
  const low = { 'Lorvi-Capacity': 'low' };
  const f = scripted(
    { body: {}, headers: low },
    { status: 500, body: {} },
    { status: 503, body: {}, headers: low },
    { status: 200, body: new Uint8Array([9]) },
    { status: 404, body: {}, headers: low },
    { status: 200, body: null, headers: { 'Lorvi-Capacity': 'ok' } },
  );
  const api = client(f, { session: { token: 't', expires: 2e9 } });
  await api.keys();
  assert.equal(api.capacityLow, true);
  await assert.rejects(api.keys());
  assert.equal(api.capacityLow, false);
  await assert.rejects(api.keys());
  assert.equal(api.capacityLow, true);
  assert.deepEqual(await api.getFile('f'), new Uint8Array([9]));
  assert.equal(api.capacityLow, false);
  assert.equal(await api.getFile('f'), null);
  assert.equal(api.capacityLow, true);
  await api.putPack('p/body', new Uint8Array(1));
  assert.equal(api.capacityLow, false);
});

test('byte transfers: paths, headers and failures', async () => {
  const f = scripted(
    { status: 200, body: {} },
    { status: 413, body: { error: 'too-large', message: 'Too big.' } },
    { status: 500, body: { error: 'broken', message: 'No.' } },
    { status: 200, body: {} },
    { status: 200, body: {} },
    { status: 200, body: {} },
    { status: 200, body: {} },
    { status: 200, body: {} },
  );
  const api = client(f, { session: { token: 't', expires: 2e9 } });
  const bytes = new Uint8Array(300);
  await api.putFile('a/b?c#d', bytes);
  assert.equal(f.sent[0].url, 'https://sync.example/v1/files/a%2Fb%3Fc%23d');
  assert.equal(f.sent[0].headers['Content-Type'], 'application/octet-stream');
  assert.equal(f.sent[0].headers['Content-Length'], '300');
  assert.equal(f.sent[0].body, bytes);
  await assert.rejects(api.putPack('pk/f/x', bytes), { status: 413, code: 'too-large', message: 'Too big.' });
  // getFile reports only the status of a failure.
  await assert.rejects(api.getFile('f'), { status: 500, code: 'http' });
  await api.putPack('p k/f/x+y', bytes);
  assert.ok(f.sent[3].url.endsWith('/v1/packs/p%20k/f/x%2By'));
  // Dot segments and empty ids never reach the wire: URL parsing would resolve them.
  for (const bad of [() => api.unlink('..'), () => api.getFile('.'), () => api.putPack('p/f/%2E%2e', bytes),
    () => api.putPack('p//body', bytes), () => api.linkInfo('')]) {
    await assert.rejects(bad(), { name: 'SyncError', code: 'bad-id' });
  }
  assert.equal(f.sent.length, 4);
  await api.unlink('d/../e');
  await api.linkInfo('s/x');
  await api.revokePack('p?x');
  await api.approveLink('s#', []);
  assert.deepEqual(f.sent.slice(4).map((r) => r.url.slice('https://sync.example/v1'.length)),
    ['/devices/d%2F..%2Fe', '/link/s%2Fx', '/packs/p%3Fx', '/link/s%23/approve']);
});

test('request bodies and methods of every call', async () => {
  const calls = [
    [(a) => a.createAccount({ accountId: 'a' }), 'POST', '/accounts', { accountId: 'a' }, false],
    [(a) => a.recover({ accountId: 'a' }), 'POST', '/recover', { accountId: 'a' }, false],
    [(a) => a.push([1]), 'POST', '/log', { envelopes: [1] }, true],
    [(a) => a.putKeys(2, [{ holder: 'h' }]), 'POST', '/keys', { version: 2, entries: [{ holder: 'h' }] }, true],
    [(a) => a.openLink('s', { id: 'd' }), 'POST', '/link', { session: 's', device: { id: 'd' } }, false],
    [(a) => a.approveLink('s', [1]), 'POST', '/link/s/approve', { keys: [1] }, true],
    [(a) => a.pollLink('s'), 'GET', '/link/s/wait', undefined, false],
    [(a) => a.createPack({ days: 7, items: 2, media: false }), 'POST', '/packs', { days: 7, items: 2, media: false }, true],
    [(a) => a.listPacks(), 'GET', '/packs', undefined, true],
    [(a) => a.deleteAccount(), 'DELETE', '/account', undefined, true],
  ];
  for (const [run, method, path, body, auth] of calls) {
    const f = scripted({ body: {} });
    await run(client(f, { session: { token: 't', expires: 2e9 } }));
    const r = f.sent[0];
    assert.equal(r.method, method, path);
    assert.equal(r.url, 'https://sync.example/v1' + path);
    assert.deepEqual(r.body === undefined ? undefined : JSON.parse(r.body), body);
    assert.equal(r.headers.Authorization === 'Bearer t', auth, path);
    assert.equal(r.headers['Content-Type'], body === undefined ? undefined : 'application/json');
  }
});

test('openSocket: text frames, binary frames, one close, failures close', async () => {
  class FakeSocket {
    static last = null;
    constructor(url) {
      this.url = url;
      FakeSocket.last = this;
    }

    close() {
      this.onclose?.({});
      this.onclose?.({});
    }
  }
  const got = [];
  let closes = 0;
  const s = openSocket('ws://x/v1/live', { message: (t) => got.push(t), close: () => closes++ }, FakeSocket);
  FakeSocket.last.onmessage({ data: '{"seq":4}' });
  FakeSocket.last.onmessage({ data: new ArrayBuffer(2) });
  FakeSocket.last.onerror?.({});
  s.close();
  assert.deepEqual(got, ['{"seq":4}', '']);
  assert.equal(closes, 1);

  class Refusing {
    constructor() {
      throw new SyntaxError('bad url');
    }
  }
  let closed = false;
  const r = openSocket('nope', { close: () => { closed = true; } }, Refusing);
  r.close();
  await new Promise((res) => setTimeout(res, 0));
  assert.equal(closed, true);
});
