// Client of the sync service: builds every request, attaches and renews the
// session token, turns failed replies into SyncError and opens the service's
// sockets. Everything it sends is public (device records, key entries,
// signatures, ids) or already sealed; no key or plaintext ever leaves here.

import { base64urlDecode, base64urlEncode, utf8Encode } from '../base/helpers.js';
import { ed25519Sign, signedText } from './crypto.js';

/** Page sizes and the service's own limits (the latter only describe the service). */
export const syncLimits = Object.freeze({
  pull: 500,
  push: 100,
  tokenMs: 86400000,
  linkMs: 300000,
  clockSkewMs: 300000,
  bodyChars: 98304,
  fileBytes: 26214400,
  tombstoneMs: 2592000000,
  accountDaily: 5000,
});

export const packLimits = Object.freeze({
  days: Object.freeze([1, 7, 30]),
  items: 200,
  bodyBytes: 1048576,
  files: 50,
  daily: 30,
});

/** A token is reused while it has more than this long left. */
export const tokenReuseMs = 300000;

/**
 * How long a request may take, its answer read to the end: the log and file
 * transfers, and every other (small) call. A service that takes the
 * connection and never answers would otherwise keep a run busy for ever.
 */
export const requestTimeouts = Object.freeze({ dataMs: 30000, callMs: 10000 });

/**
 * The error of every failed service call and of the sync engine's own refusals.
 * `code` is the service's `error` text, "http" when the reply had none, or the
 * client's own code; `retryAfter` is the seconds of "Retry-After", else null.
 */
export class SyncError extends Error {
  constructor(status, code, message, retryAfter = null) {
    super(message || code);
    this.name = 'SyncError';
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter ?? null;
  }
}

/**
 * A request that got no response (the platform's request error) is marked so
 * callers can show the offline text for it and for nothing else: a programming
 * error is a type error too, but it is never marked.
 */
const networkMark = Symbol.for('lorvi.networkError');

function markNetwork(error) {
  if (error !== null && (typeof error === 'object' || typeof error === 'function')) {
    try {
      Object.defineProperty(error, networkMark, { value: true });
    } catch {
      // a frozen error stays unmarked
    }
  }
  return error;
}

export function isNetworkError(error) {
  return !!(error && error[networkMark] === true);
}

/** The failure of a request that got no whole answer in time: a network failure. */
export function timeoutError() {
  const e = new Error('The sync server didn’t answer in time.');
  e.name = 'TimeoutError';
  return markNetwork(e);
}

/**
 * Runs `work(signal)` with a time limit: past it the signal aborts and the
 * result is timeoutError(), whether or not `work` heeds the signal.
 */
export async function withinTime(ms, work) {
  const controller = typeof AbortController === 'function' ? new AbortController() : null;
  let timer = null;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => {
      reject(timeoutError());
      try {
        controller?.abort();
      } catch {
        // nothing to abort
      }
    }, ms);
  });
  try {
    return await Promise.race([work(controller?.signal), deadline]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The off reason a failure of this device's own request means, in the
 * service's words: "unlinked" (it says this device was unlinked), "gone" (it
 * has no such account) or "unknown" (it does not know this device, or not by
 * the key it signs with). The live socket's own frames also give "deleted",
 * the account deleted from another device. Anything else leaves sync on.
 */
export const offReasons = Object.freeze(['deleted', 'unlinked', 'gone', 'unknown']);

export function offReasonOf(error) {
  if (!(error instanceof SyncError)) return null;
  if (error.code === 'no-account') return 'gone';
  if (error.code === 'unlinked') return 'unlinked';
  if (error.code === 'unknown-device' || (error.status === 401 && error.code === 'bad-signature')) return 'unknown';
  return null;
}

/** Seconds of a "Retry-After" header; absent, empty, zero, negative or a date gives null. */
export function retryAfterOf(value) {
  if (typeof value !== 'string' || !/^\s*\d+(\.\d+)?\s*$/.test(value)) return null;
  const n = Number(value);
  return n > 0 ? n : null;
}

const enc = encodeURIComponent;

/**
 * One path segment carrying an id, percent-encoded. An empty id or a dot
 * segment would change which path is asked for (URL parsing resolves "." and
 * "..", encoded or not), so such an id is refused before anything is sent.
 */
function segment(id) {
  const s = String(id);
  if (s === '' || /^(\.|%2e){1,2}$/i.test(s)) throw new SyncError(400, 'bad-id', `Not a valid id: “${s}”`);
  return enc(s);
}
const segments = (subpath) => String(subpath).split('/').map(segment).join('/');

async function readText(res) {
  try {
    return await res.text();
  } catch (e) {
    throw markNetwork(e);
  }
}

async function readBytes(res) {
  try {
    return new Uint8Array(await res.arrayBuffer());
  } catch (e) {
    throw markNetwork(e);
  }
}

/** The members of a failed reply's JSON body; anything unreadable is an empty object. */
function errorBody(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

const textOr = (v) => (typeof v === 'string' && v !== '' ? v : undefined);

export class SyncApi {
  /** @param {{baseUrl: string, fetch?: Function, connect?: Function|null, now?: () => number, timeouts?: {dataMs, callMs}}} options */
  constructor({ baseUrl, fetch, connect, now, timeouts } = {}) {
    if (typeof baseUrl !== 'string' || baseUrl === '') throw new Error('SyncApi needs a baseUrl');
    this.base = baseUrl.replace(/\/+$/, '');
    this.doFetch = fetch ?? ((url, init) => globalThis.fetch(url, init));
    this.connect = connect ?? null;
    this.now = now ?? (() => Date.now());
    this.timeouts = timeouts ?? requestTimeouts;
    this.token = '';
    this.expires = 0;
    this.identity = null;
    this.capacityLow = false;
  }

  /** Signs in with an identity and an optional {token, expires}; use(null) signs out. */
  use(identity, session) {
    this.identity = identity ?? null;
    this.token = session?.token ?? '';
    this.expires = session?.expires ?? 0;
  }

  async ensureToken() {
    if (this.token && this.expires - this.now() > tokenReuseMs) return this.token;
    const id = this.identity;
    if (!id) throw new SyncError(401, 'no-identity', 'Sync is off on this device.');
    const time = this.now();
    const text = signedText('session', id.accountId, id.deviceId, time);
    const sig = base64urlEncode(ed25519Sign(utf8Encode(text), base64urlDecode(id.signSecret)));
    const reply = await this.call('POST', '/session', {
      body: { accountId: id.accountId, deviceId: id.deviceId, time, sig },
    });
    this.token = typeof reply?.token === 'string' ? reply.token : '';
    this.expires = Number(reply?.expires) || 0;
    return this.token;
  }

  async socketUrl(path, withToken) {
    let url = this.base.replace(/^http/, 'ws') + '/v1' + path;
    if (withToken) url += '?token=' + enc(await this.ensureToken());
    return url;
  }

  /**
   * Sends one request and reads its answer to the end, within the time
   * limit (`requestTimeouts`; options.data for the longer one): {res, text}
   * or, for a 2xx answer with options.bytes wanted, {res, bytes}. Options:
   * auth, bytes (a body of bytes), body (a JSON body), data, wantBytes.
   */
  async raw(method, path, options = {}) {
    const headers = {};
    if (options.auth) headers.Authorization = 'Bearer ' + (await this.ensureToken());
    let body;
    if (options.bytes) {
      body = options.bytes;
      headers['Content-Type'] = 'application/octet-stream';
      headers['Content-Length'] = String(options.bytes.length);
    } else if (options.body !== undefined) {
      body = JSON.stringify(options.body);
      headers['Content-Type'] = 'application/json';
    }
    const ms = options.data ? this.timeouts.dataMs : this.timeouts.callMs;
    return withinTime(ms, async (signal) => {
      let res;
      try {
        res = await this.doFetch(this.base + '/v1' + path, { method, headers, body, signal });
      } catch (e) {
        throw markNetwork(e);
      }
      this.capacityLow = res.headers.get('Lorvi-Capacity') === 'low';
      if (res.ok && options.wantBytes) return { res, bytes: await readBytes(res) };
      return { res, text: await readText(res) };
    });
  }

  /** Whether a failed reply asks for one renewal of the token and a repeat. */
  #renewOnce(res, err, options) {
    if (res.status === 401 && err.error === 'no-session' && options.auth && !options.retried) {
      this.token = '';
      return true;
    }
    return false;
  }

  /** A JSON call: the parsed reply of a 2xx response (an empty body reads as {}). */
  async call(method, path, options = {}) {
    const { res, text } = await this.raw(method, path, options);
    if (res.ok) return text.trim() === '' ? {} : JSON.parse(text);
    const err = errorBody(text);
    if (this.#renewOnce(res, err, options)) return this.call(method, path, { ...options, retried: true });
    throw new SyncError(res.status, textOr(err.error) ?? 'http', textOr(err.message),
      retryAfterOf(res.headers.get('Retry-After')));
  }

  /** A byte transfer: the answer of a 2xx reply ({res, bytes} when asked for), null for a 404 when `missingOk`. */
  async #transfer(method, path, options) {
    const got = await this.raw(method, path, { ...options, data: true });
    const { res } = got;
    if (res.ok) return got;
    if (res.status === 404 && options.missingOk) return null;
    const err = errorBody(got.text);
    if (this.#renewOnce(res, err, options)) return this.#transfer(method, path, { ...options, retried: true });
    const retryAfter = retryAfterOf(res.headers.get('Retry-After'));
    if (options.plainError) throw new SyncError(res.status, 'http', undefined, retryAfter);
    throw new SyncError(res.status, textOr(err.error) ?? 'http', textOr(err.message), retryAfter);
  }

  // Accounts and sessions

  async createAccount(request) {
    return this.call('POST', '/accounts', { body: request });
  }

  async recover(request) {
    return this.call('POST', '/recover', { body: request });
  }

  async deleteAccount() {
    return this.call('DELETE', '/account', { auth: true });
  }

  // The log

  async pull(after, limit = syncLimits.pull) {
    return this.call('GET', `/log?after=${enc(String(after))}&limit=${enc(String(limit))}`, { auth: true, data: true });
  }

  async push(envelopes) {
    return this.call('POST', '/log', { auth: true, body: { envelopes }, data: true });
  }

  // Devices and keys

  async devices() {
    return this.call('GET', '/devices', { auth: true });
  }

  async unlink(deviceId) {
    return this.call('DELETE', `/devices/${segment(deviceId)}`, { auth: true });
  }

  async keys() {
    return this.call('GET', '/keys', { auth: true });
  }

  async putKeys(version, entries) {
    return this.call('POST', '/keys', { auth: true, body: { version, entries } });
  }

  // Linking a new device

  async openLink(session, device) {
    return this.call('POST', '/link', { body: { session, device } });
  }

  async linkInfo(session) {
    return this.call('GET', `/link/${segment(session)}`, { auth: true });
  }

  async approveLink(session, keys) {
    return this.call('POST', `/link/${segment(session)}/approve`, { auth: true, body: { keys } });
  }

  async pollLink(session) {
    return this.call('GET', `/link/${segment(session)}/wait`);
  }

  // Sealed media files

  async putFile(fileId, bytes) {
    await this.#transfer('PUT', `/files/${segment(fileId)}`, { auth: true, bytes });
  }

  /** The sealed file's bytes, or null when the service has none. */
  async getFile(fileId) {
    const got = await this.#transfer('GET', `/files/${segment(fileId)}`, { auth: true, missingOk: true, plainError: true, wantBytes: true });
    return got ? got.bytes : null;
  }

  // Share links

  async createPack({ days, items, media }) {
    return this.call('POST', '/packs', { auth: true, body: { days, items, media } });
  }

  async listPacks() {
    return this.call('GET', '/packs', { auth: true });
  }

  async revokePack(id) {
    return this.call('DELETE', `/packs/${segment(id)}`, { auth: true });
  }

  /** Uploads a sealed pack part; subpath is "<id>/body" or "<id>/f/<fileId>". */
  async putPack(subpath, bytes) {
    await this.#transfer('PUT', `/packs/${segments(subpath)}`, { auth: true, bytes });
  }
}

/**
 * Opens a WebSocket and returns {close}. handlers.open is called once it is
 * connected; text frames go to handlers.message as text (binary frames as "");
 * any closing calls handlers.close once. Opening reports no errors of its own:
 * a socket that cannot connect simply closes.
 */
export function openSocket(url, handlers, WebSocketImpl = globalThis.WebSocket) {
  let closed = false;
  const closeOnce = () => {
    if (closed) return;
    closed = true;
    handlers.close?.();
  };
  let ws;
  try {
    ws = new WebSocketImpl(url);
  } catch {
    queueMicrotask(closeOnce);
    return { close() {} };
  }
  ws.onopen = () => {
    if (!closed) handlers.open?.();
  };
  ws.onmessage = (ev) => handlers.message?.(typeof ev.data === 'string' ? ev.data : '');
  ws.onerror = () => {};
  ws.onclose = closeOnce;
  return {
    close() {
      try {
        ws.close();
      } catch {
        closeOnce();
      }
    },
  };
}
