// A stand-in for the sync service, for tests only: node http + ws, loopback only,
// everything in memory. It speaks the requests and replies the page's SyncApi
// relies on, checks signatures, the clock skew and the recovery proof like the
// real service, and has switches for the faults the client must survive.
//
//   import { startSyncServer } from './sync-server.mjs';
//   const server = await startSyncServer({ port: 0 });   // server.url
//   server.faults.failNext = { status: 429, error: 'slow-down', retryAfter: '120' };
//   await server.close();
//
// Run alone (the page's policy lets it reach localhost:8787):
//   node tests/standins/sync-server.mjs [--port 8787]

import http from 'node:http';
import { createHash, createPublicKey, randomBytes, timingSafeEqual, verify } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const limits = {
  pull: 500,
  push: 100,
  tokenMs: 86400000,
  linkMs: 300000,
  clockSkewMs: 300000,
  bodyChars: 98304,
  fileBytes: 26214400,
  bodyBytes: 1048576,
  items: 200,
  files: 50,
  daily: 30,
  days: [1, 7, 30],
};

const b64 = /^[A-Za-z0-9_-]*$/;
const isB64 = (v, min, max = min) => typeof v === 'string' && v.length >= min && v.length <= max && b64.test(v);
const fromB64 = (s) => Buffer.from(s, 'base64url');
const newToken = () => randomBytes(32).toString('base64url');

class Refusal extends Error {
  constructor(status, error, message, headers = {}) {
    super(message || error);
    this.status = status;
    this.error = error;
    this.headers = headers;
  }
}
const refuse = (status, error, message) => {
  throw new Refusal(status, error, message);
};

function verifySig(signKey, text, sig) {
  if (!isB64(signKey, 43) || !isB64(sig, 86)) return false;
  try {
    const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: signKey }, format: 'jwk' });
    return verify(null, Buffer.from(text, 'utf8'), key, fromB64(sig));
  } catch {
    return false;
  }
}

function checkDevice(d) {
  if (!d || typeof d !== 'object' || !isB64(d.id, 16) || typeof d.name !== 'string' ||
      typeof d.platform !== 'string' || !isB64(d.signKey, 43) || !isB64(d.sealKey, 43)) {
    refuse(400, 'bad-device', 'The device record is incomplete.');
  }
  return { id: d.id, name: d.name.slice(0, 200), platform: d.platform.slice(0, 40), signKey: d.signKey, sealKey: d.sealKey };
}

function checkEntries(entries) {
  if (!Array.isArray(entries)) refuse(400, 'bad-keys', 'Key entries are missing.');
  for (const e of entries) {
    if (!e || typeof e.holder !== 'string' || !isB64(e.sealed, 123)) refuse(400, 'bad-keys', 'A key entry is malformed.');
  }
  return entries;
}

/**
 * Starts the stand-in. Options: port (8787; 0 picks a free one), host
 * ("127.0.0.1"; "::1" is tried on the same port too), now (the service's
 * clock). Resolves to a handle with url, faults, requests, accounts, close(),
 * dropSockets() and expireSessions().
 */
export async function startSyncServer({ port = 8787, host = '127.0.0.1', now = () => Date.now() } = {}) {
  const accounts = new Map(); // accountId -> account
  const sessions = new Map(); // token -> { accountId, deviceId, expires }
  const links = new Map(); // session id -> link session
  const packs = new Map(); // pack id -> pack
  const requests = []; // { method, path, device (of an authorised one) } of every request, in order
  const faults = {
    // { status, error, message, retryAfter, count = 1, match } answers the next
    // requests whose path contains `match` (any path when absent)
    failNext: null,
    capacityLow: false, // "Lorvi-Capacity: low" on every response
    expireSessionOnce: false, // the next authorised request finds its session expired
    resync: false, // the next pull after position 0 answers resync
    emptyReplies: false, // successful JSON replies carry no body (status 200, empty)
  };
  const liveSockets = new Set(); // ws with .accountId and .deviceId
  const linkSockets = new Map(); // session id -> Set of ws

  const send = (ws, frame) => {
    try {
      ws.send(JSON.stringify(frame));
    } catch {
      // a closing socket misses the frame, as it would on the real service
    }
  };
  const toAccount = (accountId, frame, onlyDevice) => {
    for (const ws of liveSockets) {
      if (ws.accountId === accountId && (!onlyDevice || ws.deviceId === onlyDevice)) send(ws, frame);
    }
  };
  const dropDeviceSockets = (accountId, deviceId) => {
    for (const ws of liveSockets) {
      if (ws.accountId === accountId && (!deviceId || ws.deviceId === deviceId)) ws.close();
    }
  };

  function issueSession(accountId, deviceId) {
    const token = newToken();
    const expires = now() + limits.tokenMs;
    sessions.set(token, { accountId, deviceId, expires });
    return { token, expires };
  }

  function checkTime(time) {
    if (!Number.isSafeInteger(time) || Math.abs(time - now()) > limits.clockSkewMs) {
      refuse(401, 'bad-time', 'This device’s clock is too far off.');
    }
  }

  function authorise(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    const token = m ? m[1] : new URL(req.url, 'http://x').searchParams.get('token');
    const s = token && sessions.get(token);
    if (!s || s.expires <= now()) {
      if (s) sessions.delete(token);
      refuse(401, 'no-session', 'Sign in again.');
    }
    if (faults.expireSessionOnce) {
      faults.expireSessionOnce = false;
      sessions.delete(token);
      refuse(401, 'no-session', 'Sign in again.');
    }
    const account = accounts.get(s.accountId);
    if (!account) refuse(404, 'no-account', 'This sync account no longer exists.');
    const device = account.devices.get(s.deviceId);
    if (!device || device.removed) refuse(403, 'unlinked', 'This device was unlinked.');
    device.lastSeen = now();
    if (req.logged) req.logged.device = s.deviceId;
    return { account, device };
  }

  const activeDevices = (account) => [...account.devices.values()].filter((d) => !d.removed);

  function addKeys(account, version, entries) {
    for (const e of entries) {
      if (!account.keys.has(version)) account.keys.set(version, new Map());
      account.keys.get(version).set(e.holder, e.sealed);
    }
  }

  function appendLog(account, env) {
    const old = account.byId.get(env.id);
    if (old && old.ts >= env.ts) return false;
    if (old) account.log.splice(account.log.indexOf(old), 1);
    const entry = { ...env, seq: ++account.seq };
    account.log.push(entry);
    account.byId.set(env.id, entry);
    return true;
  }

  function checkEnvelope(e) {
    const ok = e && typeof e.id === 'string' && e.id !== '' && e.id.length <= 128 &&
      typeof e.lane === 'string' && typeof e.ts === 'string' && Number.isSafeInteger(e.kv) &&
      (e.deleted === true || (typeof e.body === 'string' && b64.test(e.body)));
    if (!ok) refuse(400, 'bad-envelope', 'An envelope is malformed.');
    if (e.body && e.body.length > limits.bodyChars) refuse(413, 'too-large', 'A record is too large to sync.');
    const clean = { id: e.id, lane: e.lane, ts: e.ts, kv: e.kv };
    if (e.deleted === true) return { ...clean, deleted: true };
    clean.body = e.body;
    if (typeof e.expiresAt === 'number') clean.expiresAt = e.expiresAt;
    if (Array.isArray(e.files) && e.files.length) clean.files = e.files.filter((f) => typeof f === 'string');
    return clean;
  }

  function linkOf(id) {
    const link = links.get(id);
    if (!link || link.expires <= now()) refuse(404, 'no-link', 'That code expired. Show a new one.');
    return link;
  }

  function livePack(id) {
    const pack = packs.get(id);
    if (!pack || pack.revoked || pack.expiresAt <= now()) refuse(404, 'no-pack', 'This link has expired or was revoked.');
    return pack;
  }

  // Routes: [method, pattern, handler(ctx)] where ctx = { req, url, params, body (JSON or bytes) }.
  const routes = [
    ['POST', /^\/session$/, ({ body }) => {
      const { accountId, deviceId, time, sig } = body;
      const account = accounts.get(accountId);
      if (!account) refuse(404, 'no-account', 'This sync account no longer exists.');
      const device = account.devices.get(deviceId);
      if (!device) refuse(403, 'unknown-device', 'This device isn’t part of the account.');
      if (device.removed) refuse(403, 'unlinked', 'This device was unlinked.');
      checkTime(time);
      if (!verifySig(device.record.signKey, `lorvi/session/v1|${accountId}|${deviceId}|${time}`, sig)) {
        refuse(401, 'bad-signature', 'The request wasn’t signed by this device.');
      }
      device.lastSeen = now();
      return issueSession(accountId, deviceId);
    }],
    ['POST', /^\/accounts$/, ({ body }) => {
      const { accountId, recovery, keys, time, sig } = body;
      if (!isB64(accountId, 22)) refuse(400, 'bad-account', 'The account id is malformed.');
      const device = checkDevice(body.device);
      if (!recovery || !isB64(recovery.verifier, 43) || !isB64(recovery.sealKey, 43)) {
        refuse(400, 'bad-recovery', 'The recovery details are missing.');
      }
      checkEntries(keys);
      checkTime(time);
      if (!verifySig(device.signKey, `lorvi/create/v1|${accountId}|${device.id}|${time}`, sig)) {
        refuse(401, 'bad-signature', 'The request wasn’t signed by this device.');
      }
      if (accounts.has(accountId)) refuse(409, 'exists', 'That account already exists.');
      const account = {
        id: accountId,
        devices: new Map([[device.id, { record: device, lastSeen: now(), removed: false }]]),
        recovery: { verifier: fromB64(recovery.verifier), sealKey: recovery.sealKey },
        keys: new Map(),
        current: 1,
        log: [],
        byId: new Map(),
        seq: 0,
        files: new Map(),
        packsToday: [],
      };
      addKeys(account, 1, keys);
      accounts.set(accountId, account);
      return issueSession(accountId, device.id);
    }],
    ['POST', /^\/recover$/, ({ body }) => {
      const { accountId, time, proof, sig } = body;
      const device = checkDevice(body.device);
      const account = accounts.get(accountId);
      if (!account) refuse(404, 'no-account', 'This sync account no longer exists.');
      checkTime(time);
      if (!verifySig(device.signKey, `lorvi/recover/v1|${accountId}|${device.id}|${time}`, sig)) {
        refuse(401, 'bad-signature', 'The request wasn’t signed by this device.');
      }
      const digest = isB64(proof, 43) ? createHash('sha256').update(fromB64(proof)).digest() : Buffer.alloc(32);
      const expected = account.recovery.verifier;
      if (expected.length !== 32 || !timingSafeEqual(digest, expected)) {
        refuse(403, 'bad-proof', 'That recovery code doesn’t match this account.');
      }
      account.devices.set(device.id, { record: device, lastSeen: now(), removed: false });
      const keys = [];
      for (const [version, holders] of [...account.keys].sort((a, b) => a[0] - b[0])) {
        if (holders.has('recovery')) keys.push({ version, holder: 'recovery', sealed: holders.get('recovery') });
      }
      return { keys, ...issueSession(accountId, device.id) };
    }],
    ['DELETE', /^\/account$/, ({ req }) => {
      const { account } = authorise(req);
      accounts.delete(account.id);
      for (const [t, s] of sessions) if (s.accountId === account.id) sessions.delete(t);
      for (const [id, p] of packs) if (p.accountId === account.id) packs.delete(id);
      toAccount(account.id, { gone: true });
      dropDeviceSockets(account.id);
      return { deleted: true };
    }],
    ['GET', /^\/log$/, ({ req, url }) => {
      const { account } = authorise(req);
      const after = Math.max(0, Number(url.searchParams.get('after')) || 0);
      const limit = Math.min(limits.pull, Math.max(1, Number(url.searchParams.get('limit')) || limits.pull));
      if (faults.resync && after > 0) {
        faults.resync = false;
        return { envelopes: [], more: false, seq: account.seq, kv: account.current, resync: true };
      }
      const rest = account.log.filter((e) => e.seq > after);
      const envelopes = rest.slice(0, limit);
      return { envelopes, more: rest.length > limit, seq: account.seq, kv: account.current };
    }],
    ['POST', /^\/log$/, ({ req, body }) => {
      const { account } = authorise(req);
      if (!Array.isArray(body.envelopes)) refuse(400, 'bad-envelope', 'Envelopes are missing.');
      if (body.envelopes.length > limits.push) refuse(413, 'too-many', 'Too many records at once.');
      const envelopes = body.envelopes.map(checkEnvelope);
      const accepted = [];
      const ignored = [];
      for (const e of envelopes) (appendLog(account, e) ? accepted : ignored).push(e.id);
      if (accepted.length) toAccount(account.id, { seq: account.seq });
      return { accepted, ignored };
    }],
    ['GET', /^\/devices$/, ({ req }) => {
      const { account } = authorise(req);
      return {
        devices: activeDevices(account).map((d) => ({
          id: d.record.id, name: d.record.name, platform: d.record.platform, lastSeen: d.lastSeen,
        })),
      };
    }],
    ['DELETE', /^\/devices\/([^/]+)$/, ({ req, params }) => {
      const { account } = authorise(req);
      const target = account.devices.get(params[0]);
      if (!target || target.removed) refuse(404, 'no-device', 'That device isn’t in this account.');
      target.removed = true;
      for (const holders of account.keys.values()) holders.delete(params[0]);
      for (const [t, s] of sessions) if (s.accountId === account.id && s.deviceId === params[0]) sessions.delete(t);
      toAccount(account.id, { unlinked: true }, params[0]);
      dropDeviceSockets(account.id, params[0]);
      return { removed: true };
    }],
    ['GET', /^\/keys$/, ({ req }) => {
      const { account, device } = authorise(req);
      const holders = activeDevices(account).map((d) => ({ holder: d.record.id, sealKey: d.record.sealKey }));
      holders.push({ holder: 'recovery', sealKey: account.recovery.sealKey });
      const keys = [];
      for (const [version, h] of [...account.keys].sort((a, b) => a[0] - b[0])) {
        if (h.has(device.record.id)) keys.push({ version, sealed: h.get(device.record.id) });
      }
      return { current: account.current, holders, keys };
    }],
    ['POST', /^\/keys$/, ({ req, body }) => {
      const { account, device } = authorise(req);
      const { version } = body;
      if (!Number.isSafeInteger(version) || version < 1 || version > account.current + 1) {
        refuse(409, 'bad-version', 'That key version doesn’t follow the current one.');
      }
      const entries = checkEntries(body.entries);
      // A version that exists keeps its key: a second set of entries for it (two
      // devices rotating at once) is refused. A device may only add its own
      // missing entry, as a recovering device does for every version.
      const held = account.keys.get(version);
      if (held) {
        const own = device.record.id;
        if (entries.some((e) => e.holder !== own || held.has(own))) {
          refuse(409, 'key-exists', 'That key version already exists.');
        }
      }
      const active = new Set(activeDevices(account).map((d) => d.record.id));
      for (const e of entries) {
        if (e.holder !== 'recovery' && !active.has(e.holder)) refuse(400, 'bad-holder', 'A key entry names an unknown holder.');
      }
      addKeys(account, version, entries);
      account.current = Math.max(account.current, version);
      return { current: account.current };
    }],
    ['POST', /^\/link$/, ({ body }) => {
      if (!isB64(body.session, 16, 64)) refuse(400, 'bad-link', 'The link session is malformed.');
      const device = checkDevice(body.device);
      if (links.has(body.session)) refuse(409, 'exists', 'That link session already exists.');
      const link = { device, state: 'waiting', expires: now() + limits.linkMs, accountId: null, keys: null };
      links.set(body.session, link);
      return { expires: link.expires };
    }],
    ['GET', /^\/link\/([^/]+)$/, ({ req, params }) => {
      authorise(req);
      const link = linkOf(params[0]);
      return { device: link.device, state: link.state };
    }],
    ['POST', /^\/link\/([^/]+)\/approve$/, ({ req, params, body }) => {
      const { account } = authorise(req);
      const link = linkOf(params[0]);
      if (link.state !== 'waiting') refuse(409, 'already-approved', 'That code was already used.');
      const keys = checkEntries(body.keys);
      link.state = 'approved';
      link.accountId = account.id;
      link.keys = keys.map((e) => ({ version: e.version, holder: e.holder, sealed: e.sealed }));
      account.devices.set(link.device.id, { record: link.device, lastSeen: now(), removed: false });
      for (const e of link.keys) {
        if (Number.isSafeInteger(e.version)) addKeys(account, e.version, [e]);
      }
      const frame = { state: 'approved', accountId: account.id, keys: link.keys };
      for (const ws of linkSockets.get(params[0]) ?? []) send(ws, frame);
      return { approved: true };
    }],
    ['GET', /^\/link\/([^/]+)\/wait$/, ({ params }) => {
      const link = linkOf(params[0]);
      return link.state === 'approved'
        ? { state: link.state, accountId: link.accountId, keys: link.keys }
        : { state: link.state };
    }],
    ['PUT', /^\/files\/([^/]+)$/, ({ req, params, body }) => {
      const { account } = authorise(req);
      if (!Buffer.isBuffer(body)) refuse(400, 'bad-file', 'The file is missing.');
      if (body.length > limits.fileBytes + 28) refuse(413, 'too-large', 'That file is too large to sync.');
      account.files.set(params[0], body);
      return { stored: true };
    }],
    ['GET', /^\/files\/([^/]+)$/, ({ req, params }) => {
      const { account } = authorise(req);
      const bytes = account.files.get(params[0]);
      if (!bytes) refuse(404, 'no-file', 'That file isn’t on the server.');
      return { bytes };
    }],
    ['POST', /^\/packs$/, ({ req, body }) => {
      const { account } = authorise(req);
      const { days, items, media } = body;
      if (!limits.days.includes(days)) refuse(400, 'bad-days', 'Links last 1, 7 or 30 days.');
      if (!Number.isSafeInteger(items) || items < 1 || items > limits.items) {
        refuse(400, 'too-many', `A link holds at most ${limits.items} items.`);
      }
      const dayAgo = now() - 86400000;
      account.packsToday = account.packsToday.filter((t) => t > dayAgo);
      if (account.packsToday.length >= limits.daily) {
        throw new Refusal(429, 'daily-limit', 'You’ve made a lot of links today. Try again tomorrow.', { 'Retry-After': '3600' });
      }
      account.packsToday.push(now());
      const id = randomBytes(12).toString('base64url');
      const createdAt = now();
      const expiresAt = createdAt + days * 86400000;
      packs.set(id, {
        id, accountId: account.id, items, media: !!media, createdAt, expiresAt, body: null, files: new Map(), revoked: false,
      });
      return { id, expiresAt };
    }],
    ['GET', /^\/packs$/, ({ req }) => {
      const { account } = authorise(req);
      const list = [...packs.values()].filter((p) => p.accountId === account.id && !p.revoked && p.expiresAt > now());
      return {
        packs: list.map((p) => ({ id: p.id, ready: !!p.body, items: p.items, createdAt: p.createdAt, expiresAt: p.expiresAt })),
      };
    }],
    ['DELETE', /^\/packs\/([^/]+)$/, ({ req, params }) => {
      const { account } = authorise(req);
      const pack = packs.get(params[0]);
      if (!pack || pack.accountId !== account.id) refuse(404, 'no-pack', 'That link doesn’t exist.');
      packs.delete(params[0]);
      return { revoked: true };
    }],
    ['PUT', /^\/packs\/([^/]+)\/body$/, ({ req, params, body }) => {
      const { account } = authorise(req);
      const pack = livePack(params[0]);
      if (pack.accountId !== account.id) refuse(404, 'no-pack', 'That link doesn’t exist.');
      if (!Buffer.isBuffer(body) || body.length > limits.bodyBytes) refuse(413, 'too-large', 'That link is too large.');
      pack.body = body;
      return { stored: true };
    }],
    ['PUT', /^\/packs\/([^/]+)\/f\/([^/]+)$/, ({ req, params, body }) => {
      const { account } = authorise(req);
      const pack = livePack(params[0]);
      if (pack.accountId !== account.id) refuse(404, 'no-pack', 'That link doesn’t exist.');
      if (!isB64(params[1], 4, 64)) refuse(400, 'bad-file', 'The file id is malformed.');
      if (!pack.files.has(params[1]) && pack.files.size >= limits.files) refuse(413, 'too-many', 'That link has too many pictures.');
      if (!Buffer.isBuffer(body) || body.length > limits.fileBytes + 28) refuse(413, 'too-large', 'That picture is too large.');
      pack.files.set(params[1], body);
      return { stored: true };
    }],
    ['GET', /^\/p\/([^/]+)$/, ({ params }) => {
      const pack = livePack(params[0]);
      if (!pack.body) refuse(404, 'no-pack', 'This link has expired or was revoked.');
      return { bytes: pack.body, headers: { 'Lorvi-Expires': String(pack.expiresAt) } };
    }],
    ['GET', /^\/p\/([^/]+)\/f\/([^/]+)$/, ({ params }) => {
      const pack = livePack(params[0]);
      const bytes = pack.files.get(params[1]);
      if (!pack.body || !bytes) refuse(404, 'no-file', 'This picture is no longer available.');
      return { bytes, headers: { 'Lorvi-Expires': String(pack.expiresAt) } };
    }],
  ];

  const cors = {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': 'Authorization, Content-Type',
    'Access-Control-Expose-Headers': 'Lorvi-Capacity, Lorvi-Expires, Retry-After',
    'Access-Control-Max-Age': '600',
  };

  function reply(res, status, payload, headers = {}) {
    const h = { ...cors, ...headers };
    if (faults.capacityLow) h['Lorvi-Capacity'] = 'low';
    if (payload === undefined) {
      res.writeHead(status, h);
      res.end();
    } else if (Buffer.isBuffer(payload)) {
      res.writeHead(status, { ...h, 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
      res.end(payload);
    } else {
      const text = JSON.stringify(payload);
      res.writeHead(status, { ...h, 'Content-Type': 'application/json' });
      res.end(text);
    }
  }

  function readBody(req, max) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size > max) {
          reject(new Refusal(413, 'too-large', 'The request is too large.'));
          req.destroy();
        } else {
          chunks.push(c);
        }
      });
      req.on('end', () => resolve(Buffer.concat(chunks)));
      req.on('error', reject);
    });
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://localhost');
    if (req.method === 'OPTIONS') return reply(res, 204);
    req.logged = { method: req.method, path: url.pathname + url.search };
    requests.push(req.logged);
    try {
      if (!url.pathname.startsWith('/v1/')) refuse(404, 'not-found', 'Nothing here.');
      const path = url.pathname.slice(3);
      let route = null;
      let params = null;
      for (const [method, pattern, fn] of routes) {
        const m = pattern.exec(path);
        if (m && method === req.method) {
          route = fn;
          try {
            params = m.slice(1).map((p) => decodeURIComponent(p));
          } catch {
            refuse(400, 'bad-path', 'The path is malformed.');
          }
          break;
        }
      }
      const f = faults.failNext;
      if (f && (!f.match || path.includes(f.match))) {
        if (!(f.count > 1)) faults.failNext = null;
        else f.count -= 1;
        const headers = f.retryAfter !== undefined ? { 'Retry-After': String(f.retryAfter) } : {};
        if (f.raw !== undefined) return reply(res, f.status, Buffer.from(String(f.raw)), headers);
        throw new Refusal(f.status, f.error, f.message, headers);
      }
      if (!route) refuse(404, 'not-found', 'Nothing here.');
      const raw = await readBody(req, limits.fileBytes + 65536);
      let body = raw;
      if ((req.headers['content-type'] || '').startsWith('application/json')) {
        try {
          body = JSON.parse(raw.toString('utf8'));
        } catch {
          refuse(400, 'bad-json', 'The request body isn’t JSON.');
        }
        if (!body || typeof body !== 'object') refuse(400, 'bad-json', 'The request body isn’t an object.');
      } else if (!raw.length) {
        body = {};
      }
      const out = route({ req, url, params, body });
      if (out && Buffer.isBuffer(out.bytes)) return reply(res, 200, out.bytes, out.headers);
      return reply(res, 200, faults.emptyReplies ? undefined : out);
    } catch (e) {
      if (e instanceof Refusal) {
        const body = { error: e.error };
        if (e.message && e.message !== e.error) body.message = e.message;
        return reply(res, e.status, body, e.headers);
      }
      return reply(res, 500, { error: 'internal', message: String(e?.message || e) });
    }
  }

  const servers = [];
  const wss = new WebSocketServer({ noServer: true });

  function upgrade(req, socket, head) {
    const url = new URL(req.url, 'http://localhost');
    requests.push({ method: 'WS', path: url.pathname + url.search });
    const deny = (status) => {
      socket.end(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    if (url.pathname === '/v1/live') {
      let who;
      try {
        who = authorise(req);
      } catch (e) {
        return deny(e instanceof Refusal ? e.status : 500);
      }
      wss.handleUpgrade(req, socket, head, (ws) => {
        ws.accountId = who.account.id;
        ws.deviceId = who.device.record.id;
        liveSockets.add(ws);
        ws.on('close', () => liveSockets.delete(ws));
      });
      return;
    }
    const m = /^\/v1\/link\/([^/]+)\/wait$/.exec(url.pathname);
    if (m) {
      const id = decodeURIComponent(m[1]);
      let link;
      try {
        link = linkOf(id);
      } catch {
        return deny(404);
      }
      wss.handleUpgrade(req, socket, head, (ws) => {
        if (!linkSockets.has(id)) linkSockets.set(id, new Set());
        linkSockets.get(id).add(ws);
        ws.on('close', () => linkSockets.get(id)?.delete(ws));
        if (link.state === 'approved') send(ws, { state: 'approved', accountId: link.accountId, keys: link.keys });
      });
      return;
    }
    deny(404);
  }

  const listen = (h, p) => new Promise((resolve, reject) => {
    const s = http.createServer((req, res) => {
      handle(req, res).catch(() => res.destroy());
    });
    s.on('upgrade', upgrade);
    s.once('error', reject);
    s.listen(p, h, () => {
      s.off('error', reject);
      servers.push(s);
      resolve(s.address().port);
    });
  });

  const actualPort = await listen(host, port);
  if (host === '127.0.0.1') await listen('::1', actualPort).catch(() => {});

  return {
    url: `http://localhost:${actualPort}`,
    port: actualPort,
    faults,
    requests,
    accounts,
    sessions,
    links,
    packs,
    /** Closes every open socket; clients see their sockets close. */
    dropSockets() {
      for (const ws of wss.clients) ws.terminate();
    },
    /** Forgets every session token, as when they all run out at once. */
    expireSessions() {
      sessions.clear();
    },
    async close() {
      for (const ws of wss.clients) ws.terminate();
      await Promise.all(servers.map((s) => new Promise((r) => {
        s.close(() => r());
        s.closeAllConnections?.();
      })));
    },
  };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const i = process.argv.indexOf('--port');
  const server = await startSyncServer({ port: i > 0 ? Number(process.argv[i + 1]) : 8787 });
  console.log(`sync stand-in listening on ${server.url}`);
  const stop = () => server.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
