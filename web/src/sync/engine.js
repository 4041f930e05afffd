// The sync engine's run: it keeps this device's library and clip history in
// step with the account's encrypted log. A run commits local changes into
// pending entries, pushes them sealed, pulls the log from the last known
// position and applies what other devices wrote (newest write wins, per
// record), then saves its bookkeeping.
//
// How the account side (accounts.js, live.js) builds on this class:
//   new SyncEngine(api, identity, state, stores)
//     api       a SyncApi, already `use`d with the identity (and a session, if any)
//     identity  the SyncIdentity
//     state     a SyncState, or null for emptySyncState() (state-store.js)
//     stores    {identity, state, media}: load/save/clear, load/save/clear, read/write/has
//   Fields: api, identity, state, stores, hlc, live (null), liveStop (false), busy.
//   engine.saveIdentity() writes `identity` through stores.identity;
//   engine.saveState() stamps the clock and writes `state` through stores.state.
//   The run calls two account operations that accounts.js puts on the
//   prototype: refreshKeys() in a pull, before a page that names a key
//   version this device lacks, and rotate() before pushing while
//   state.rotationOwed is set (rotate clears the mark once it succeeded; a
//   failed rotation fails the run, so nothing is sealed with a key that a
//   removed device still holds).

import { SyncApi, SyncError, syncLimits } from './api.js';
import {
  HybridClock, assignOrderKeys, contentHash, fileIdOf, openFile, openRecord, parseClock, recordKey,
  sealFile, sealRecord, unwrapFileKey, wrapFileKey,
} from './crypto.js';
import {
  base64urlDecode, base64urlEncode, randomBytes, utf8Decode, utf8Encode,
} from '../base/helpers.js';
import { emptySyncState, normalizeSyncState } from './state-store.js';

const dayMs = 86400000;
const defaultKeepDays = 30;
const settingsId = 'settings-history';

/** Longest side of a picture sent to the service. */
export const pictureEdge = 2048;

/** Upload types by a file name's last extension; others are sent as they are. */
export const pictureMimes = Object.freeze({ png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp' });

/** The picture types the page stores, and the extension its file names get for each. */
const pageMimes = Object.freeze({ 'image/gif': 'gif', 'image/png': 'png', 'image/jpeg': 'jpg', 'image/webp': 'jpg' });

const localTypes = new Set(['folder', 'reply', 'clip']);
const laneOf = { folder: 'library', reply: 'library', clip: 'history', 'history-settings': 'settings' };

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

/** Copy of record data without the wrapped file keys, which never enter a hash. */
export function withoutFileKeys(data) {
  if (!isObject(data) || !isObject(data.media)) return data;
  const { fileKey, thumbKey, ...media } = data.media;
  return { ...data, media };
}

/** The page's own MediaRef of a pulled one. */
export function localMedia(media) {
  const { fileId, thumbId, fileKey, thumbKey, ...rest } = media;
  return rest;
}

/** The hash a pulled record is known by; equal to the hash of the same record built here. */
export function pulledRecordHash(type, data, expiresAt) {
  if (type === 'clip') return contentHash({ data: withoutFileKeys(data), expiresAt: expiresAt ?? undefined });
  if (type === 'reply') return contentHash(withoutFileKeys(data));
  return contentHash(data);
}

/**
 * Whether a pulled MediaRef names files the way the page names them: an id of
 * lower-case letters and digits with the extension of its type, the thumbnail
 * "<id>.thumb.jpg", file ids that are the file ids of those names.
 */
export function isPageMedia(media) {
  if (!isObject(media)) return false;
  const { file, thumb, mime } = media;
  if (typeof file !== 'string' || typeof thumb !== 'string' || !Object.hasOwn(pageMimes, mime)) return false;
  const m = /^([0-9a-z]{1,64})\.(gif|png|jpg)$/.exec(file);
  if (!m || m[2] !== pageMimes[mime] || thumb !== `${m[1]}.thumb.jpg`) return false;
  return media.fileId === fileIdOf(file) && media.thumbId === fileIdOf(thumb);
}

// ---------------------------------------------------------------------------
// Records

/**
 * What every record is built from, in the order built: folders, replies,
 * clips, the history settings. Each source has id, lane, type, src (the
 * page's object), order (folders and replies), expiresAt (clips).
 */
export function recordSources(library, history, knownOrders) {
  const out = [];
  const folders = (Array.isArray(library?.folders) ? library.folders : []).filter((f) => isObject(f) && typeof f.id === 'string');
  const replies = (Array.isArray(library?.replies) ? library.replies : []).filter((r) => isObject(r) && typeof r.id === 'string');
  const clips = (Array.isArray(history?.clips) ? history.clips : []).filter((c) => isObject(c) && typeof c.id === 'string');
  const keepDays = typeof history?.keepDays === 'number' ? history.keepDays : defaultKeepDays;
  const folderOrder = assignOrderKeys(folders.map((f) => f.id), knownOrders);
  for (const f of folders) out.push({ id: f.id, lane: 'library', type: 'folder', src: f, order: folderOrder.get(f.id) });
  const replyOrder = assignOrderKeys(replies.map((r) => r.id), knownOrders);
  for (const r of replies) out.push({ id: r.id, lane: 'library', type: 'reply', src: r, order: replyOrder.get(r.id) });
  for (const c of clips) {
    const expiresAt = c.pinned === true ? undefined : (Number(c.at) || 0) + keepDays * dayMs;
    out.push({ id: c.id, lane: 'history', type: 'clip', src: c, expiresAt });
  }
  out.push({ id: settingsId, lane: 'settings', type: 'history-settings', src: { keepDays } });
  return out;
}

/** The record data of a source: {data, files}. */
export function recordData({ type, src, order }) {
  if (type === 'history-settings') return { data: { keepDays: src.keepDays } };
  if (type === 'folder') return { data: { ...src, order } };
  const { media, ...rest } = src;
  const data = type === 'reply' ? { ...rest, order } : rest;
  let files;
  if (isObject(media)) {
    data.media = { ...media, fileId: fileIdOf(media.file), thumbId: fileIdOf(media.thumb) };
    files = [data.media.fileId, data.media.thumbId];
  }
  return { data, files };
}

/** The content hash of a record as built here: clips with their expiry. */
export function recordHash(type, data, expiresAt) {
  return contentHash(type === 'clip' ? { data, expiresAt } : data);
}

/** Every record of the library and the history with its data and hash (see recordSources). */
export function buildRecords(library, history, knownOrders) {
  return recordSources(library, history, knownOrders).map((s) => {
    const { data, files } = recordData(s);
    return { ...s, data, files, hash: recordHash(s.type, data, s.expiresAt) };
  });
}

/**
 * Whether a live value holds exactly what a JSON copy of an earlier state of
 * it holds: same keys, same primitives, recursively. Anything JSON would
 * write differently (an undefined member, a function) counts as a change,
 * so a true answer always means the same JSON text.
 */
export function sameAsCopy(copy, live) {
  if (copy === live) return true;
  if (typeof copy !== 'object' || copy === null || typeof live !== 'object' || live === null) return false;
  if (Array.isArray(copy)) {
    if (!Array.isArray(live) || copy.length !== live.length) return false;
    for (let i = 0; i < copy.length; i++) if (!sameAsCopy(copy[i], live[i])) return false;
    return true;
  }
  if (Array.isArray(live)) return false;
  const keys = Object.keys(copy);
  if (keys.length !== Object.keys(live).length) return false;
  for (const k of keys) if (!Object.hasOwn(live, k) || !sameAsCopy(copy[k], live[k])) return false;
  return true;
}

const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

/** Sorts folders and replies by the order key of their known entry ("~" when none); stable. */
export function sortLibrary(library, known) {
  const key = (x) => {
    const k = known[x?.id];
    return k && typeof k.order === 'string' ? k.order : '~';
  };
  for (const list of [library.folders, library.replies]) {
    if (!Array.isArray(list)) continue;
    const keyed = list.map((x, i) => ({ x, i, k: key(x) }));
    keyed.sort((a, b) => byText(a.k, b.k) || a.i - b.i);
    keyed.forEach((e, i) => { list[i] = e.x; });
  }
}

// Id to position of the lists a pull changes, so applying thousands of
// envelopes does not scan the list for each one. The engine starts a new one
// for every pull; a stale position is noticed and the map made again.
function indexOfId(list, id, listIndex) {
  let map = listIndex.get(list);
  let i = map?.get(id);
  if (i !== undefined && list[i]?.id === id) return i;
  if (map && i === undefined && map.size === list.length) return -1;
  map = new Map();
  list.forEach((x, j) => { if (x && typeof x.id === 'string' && !map.has(x.id)) map.set(x.id, j); });
  listIndex.set(list, map);
  i = map.get(id);
  return i === undefined ? -1 : i;
}

function putById(list, record, listIndex) {
  const i = indexOfId(list, record.id, listIndex);
  if (i >= 0) {
    list[i] = record;
  } else {
    list.push(record);
    listIndex.get(list)?.set(record.id, list.length - 1);
  }
}

function removeById(list, id, listIndex) {
  if (!Array.isArray(list)) return false;
  const i = indexOfId(list, id, listIndex);
  if (i < 0) return false;
  list.splice(i, 1);
  listIndex.delete(list);
  return true;
}

/** Removes a record locally by its type; whether one was found. */
export function removeLocal(type, id, library, history, listIndex = new WeakMap()) {
  if (type === 'folder') return removeById(library?.folders, id, listIndex);
  if (type === 'clip') return removeById(history?.clips, id, listIndex);
  return removeById(library?.replies, id, listIndex);
}

// ---------------------------------------------------------------------------
// Pictures

/** Width and height from a PNG, GIF, JPEG or WebP header, or null. */
export function pictureSize(b) {
  if (!(b instanceof Uint8Array) || b.length < 24) return null;
  const u16be = (i) => (b[i] << 8) | b[i + 1];
  const u16le = (i) => b[i] | (b[i + 1] << 8);
  const u32be = (i) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];
  const ascii = (i, n) => String.fromCharCode(...b.subarray(i, i + n));
  if (b[0] === 0x89 && ascii(1, 3) === 'PNG' && ascii(12, 4) === 'IHDR') return { w: u32be(16), h: u32be(20) };
  if (ascii(0, 3) === 'GIF') return { w: u16le(6), h: u16le(8) };
  if (ascii(0, 4) === 'RIFF' && ascii(8, 4) === 'WEBP' && b.length >= 30) {
    const kind = ascii(12, 4);
    if (kind === 'VP8 ') return { w: u16le(26) & 0x3fff, h: u16le(28) & 0x3fff };
    if (kind === 'VP8L') {
      const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
      return { w: (bits & 0x3fff) + 1, h: ((bits >>> 14) & 0x3fff) + 1 };
    }
    if (kind === 'VP8X') return { w: 1 + (b[24] | (b[25] << 8) | (b[26] << 16)), h: 1 + (b[27] | (b[28] << 8) | (b[29] << 16)) };
    return null;
  }
  if (b[0] === 0xff && b[1] === 0xd8) {
    let i = 2;
    while (i + 9 < b.length) {
      if (b[i] !== 0xff) return null;
      const marker = b[i + 1];
      if (marker === 0xff) { i += 1; continue; }
      const len = u16be(i + 2);
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return { w: u16be(i + 7), h: u16be(i + 5) };
      }
      i += 2 + len;
    }
  }
  return null;
}

/** Size of a picture scaled so its longer side is `edge` (never enlarged). */
function scaledSize(w, h, edge = pictureEdge) {
  const long = Math.max(w, h);
  if (!(long > edge)) return { w, h };
  const s = edge / long;
  return { w: Math.max(1, Math.round(w * s)), h: Math.max(1, Math.round(h * s)) };
}

function uploadType(name) {
  const n = String(name);
  const dot = n.lastIndexOf('.');
  return dot < 0 ? null : pictureMimes[n.slice(dot + 1).toLowerCase()] ?? null;
}

async function encodeCanvas(canvas, type, quality) {
  if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type, quality });
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

/**
 * The bytes to upload for a picture file: a PNG, JPEG or WebP larger than
 * 2048 px on its longer side is scaled down and re-encoded in the same type,
 * and kept only when that is smaller. Thumbnails, GIFs, other types, and
 * any failure give the bytes as read.
 */
export async function shrinkPicture(name, bytes) {
  if (!bytes || !bytes.length) return bytes ?? null;
  const type = uploadType(name);
  if (!type || String(name).includes('.thumb.')) return bytes;
  if (typeof createImageBitmap !== 'function') return bytes;
  let bitmap = null;
  try {
    bitmap = await createImageBitmap(new Blob([bytes], { type }));
    const { width, height } = bitmap;
    if (Math.max(width, height) <= pictureEdge) return bytes;
    const { w, h } = scaledSize(width, height);
    const canvas = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(w, h) : Object.assign(document.createElement('canvas'), { width: w, height: h });
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(bitmap, 0, 0, w, h);
    const blob = await encodeCanvas(canvas, type, type === 'image/png' ? undefined : 0.88);
    if (!blob || blob.type !== type) return bytes;
    const out = new Uint8Array(await blob.arrayBuffer());
    return out.length < bytes.length ? out : bytes;
  } catch {
    return bytes;
  } finally {
    bitmap?.close?.();
  }
}

// A picture of a pulled record that can never be used (bad key, damaged
// file): the record is skipped for good, like a body that cannot be opened.
class MediaRefused extends Error {}

// ---------------------------------------------------------------------------
// The engine

export class SyncEngine {
  #hashCache = new Map(); // record id -> a copy of what it was last hashed from, and the hash
  #recordKeys = new Map(); // vault key text -> record key
  #knownStamp = 0; // counts changes of known entries
  #listIndex = new WeakMap(); // positions by id in the lists a pull changes
  #committed = null; // the lists' ids, keepDays, known stamp and state at the last commit

  constructor(api, identity, state, stores = {}) {
    this.api = api;
    this.identity = identity;
    this.state = normalizeSyncState(state ?? emptySyncState());
    this.stores = stores;
    this.hlc = new HybridClock(identity.deviceId, () => this.api.now());
    this.live = null;
    this.liveStop = false;
    this.busy = Promise.resolve();
    if (this.state.clock) this.observe(this.state.clock);
  }

  /** An engine from the stored identity, or null when there is none. */
  static async open(apiOptions, stores) {
    const identity = await stores.identity.load();
    if (!identity) return null;
    const api = new SyncApi(apiOptions);
    api.use(identity);
    const state = await stores.state.load();
    return new SyncEngine(api, identity, state, stores);
  }

  get deviceId() {
    return this.identity.deviceId;
  }

  get lastSeq() {
    return this.state.lastSeq;
  }

  /** Vault key bytes of a version held here. */
  vk(version) {
    const k = this.identity.vaultKeys?.[String(version)];
    if (typeof k !== 'string' || k === '') {
      throw new SyncError(409, 'missing-key', `Key version ${version} isn’t on this device.`);
    }
    return base64urlDecode(k);
  }

  #recordKey(version) {
    const text = this.identity.vaultKeys?.[String(version)];
    let key = this.#recordKeys.get(text);
    if (!key) {
      key = recordKey(this.vk(version));
      this.#recordKeys.set(text, key);
    }
    return key;
  }

  /**
   * Lets a timestamp of a record move the clock, unless it lies beyond now
   * plus the service's allowed clock skew: one device with a wrong clock (or
   * a hostile one) must not drag every later timestamp here into the future.
   */
  observe(ts) {
    const c = parseClock(ts);
    if (!c || c.wall > this.api.now() + syncLimits.clockSkewMs) return;
    this.hlc.observe(ts);
  }

  async saveState() {
    this.state.clock = this.hlc.next();
    await this.stores.state.save(this.state);
  }

  async saveIdentity() {
    await this.stores.identity.save(this.identity);
  }

  /** Rotates the vault key when a rotation is owed, then clears the mark. */
  async settleRotation() {
    if (!this.state.rotationOwed) return;
    await this.rotate();
    if (this.state.rotationOwed) {
      this.state.rotationOwed = false;
      await this.saveState();
    }
  }

  /**
   * The records with their hashes; data is built and hashed only for
   * records whose page object, order key or expiry changed since they were
   * last hashed.
   */
  #records(library, history) {
    const orders = {};
    const { known } = this.state;
    for (const id in known) if (typeof known[id].order === 'string') orders[id] = known[id].order;
    const cache = this.#hashCache;
    return recordSources(library, history, orders).map((s) => {
      const hit = cache.get(s.id);
      if (hit && hit.order === s.order && hit.expiresAt === s.expiresAt && sameAsCopy(hit.copy, s.src)) {
        s.hash = hit.hash;
        s.files = hit.files;
      } else {
        const { data, files } = recordData(s);
        s.data = data;
        s.files = files;
        s.hash = recordHash(s.type, data, s.expiresAt);
        const copy = JSON.parse(JSON.stringify(s.src));
        cache.set(s.id, { copy, order: s.order, expiresAt: s.expiresAt, hash: s.hash, files });
      }
      return s;
    });
  }

  sortLibrary(library) {
    sortLibrary(library, this.state.known);
  }

  /** Queues a run: commit, push, pull. Runs never overlap; a failed run does not stop the next. */
  sync(library, history) {
    const run = this.busy.then(() => this.#run(library, history));
    this.busy = run.then(() => {}, () => {});
    return run;
  }

  async #run(library, history) {
    // A device that has never read the log (just joined or recovered) reads
    // it first, so its own defaults (the history settings above all) do not
    // overwrite what the account already holds.
    const st = this.state;
    const fresh = st.lastSeq === 0 && !Object.keys(st.known).length && !Object.keys(st.pending).length;
    const early = fresh ? await this.pull(library, history) : { pulled: 0, library: false, history: false };
    await this.commit(library, history);
    await this.settleRotation();
    const pushed = await this.push();
    const late = await this.pull(library, history);
    return {
      pushed,
      pulled: early.pulled + late.pulled,
      library: early.library || late.library,
      history: early.history || late.history,
      capacityLow: this.api.capacityLow,
    };
  }

  /**
   * The page runs a commit 800 ms after every save, mostly with nothing that
   * syncs changed: when every folder, reply and clip reads as it did at the
   * last commit (same ids in the same order, same content), keepDays is the
   * same and no known entry changed since, there is nothing to do.
   */
  #unchangedSinceCommit(library, history) {
    const last = this.#committed;
    if (!last || last.stamp !== this.#knownStamp || last.state !== this.state) return false;
    if (last.keepDays !== history?.keepDays) return false;
    const cache = this.#hashCache;
    const same = (list, ids) => {
      if (!Array.isArray(list) || !ids || list.length !== ids.length) return false;
      for (let i = 0; i < list.length; i++) {
        const x = list[i];
        if (!isObject(x) || x.id !== ids[i]) return false;
        const hit = cache.get(x.id);
        if (!hit || !sameAsCopy(hit.copy, x)) return false;
      }
      return true;
    };
    return same(library?.folders, last.folders) && same(library?.replies, last.replies) && same(history?.clips, last.clips);
  }

  /** Turns local changes into pending entries; the number added. */
  async commit(library, history) {
    if (this.#unchangedSinceCommit(library, history)) return 0;
    const { known, pending } = this.state;
    const seen = new Set();
    let added = 0;
    for (const r of this.#records(library, history)) {
      if (seen.has(r.id)) continue;
      seen.add(r.id);
      const k = known[r.id];
      if (k && !k.deleted && k.hash === r.hash) continue;
      const data = r.data ?? recordData(r).data;
      const ts = this.hlc.next();
      const entry = { id: r.id, lane: r.lane, ts, data: JSON.stringify({ v: 1, type: r.type, data }) };
      if (r.expiresAt !== undefined) entry.expiresAt = r.expiresAt;
      if (r.files) entry.files = r.files;
      pending[r.id] = entry;
      const next = { ts, hash: r.hash, lane: r.lane, type: r.type };
      if (r.order !== undefined) next.order = r.order;
      known[r.id] = next;
      added += 1;
    }
    for (const id in known) {
      const k = known[id];
      // Only what this device builds can have gone: the history settings are
      // never deleted, and a record of a type it does not know (written by a
      // newer version elsewhere) is not its to delete.
      if (k.deleted || seen.has(id) || !localTypes.has(k.type)) continue;
      const ts = this.hlc.next();
      pending[id] = { id, lane: k.lane, ts, deleted: true };
      known[id] = { ...k, ts, hash: 'deleted', deleted: true };
      added += 1;
    }
    if (added) this.#knownStamp += 1;
    const ids = (list) => (Array.isArray(list) ? list.map((x) => x?.id) : null);
    this.#committed = {
      folders: ids(library?.folders), replies: ids(library?.replies), clips: ids(history?.clips),
      keepDays: history?.keepDays, stamp: this.#knownStamp, state: this.state,
    };
    if (added) await this.saveState();
    return added;
  }

  /** Sends the pending entries, oldest first, 100 at a time; the number accepted. */
  async push() {
    const entries = Object.values(this.state.pending).sort((a, b) => byText(a.ts, b.ts));
    let count = 0;
    for (let i = 0; i < entries.length; i += syncLimits.push) {
      const batch = entries.slice(i, i + syncLimits.push);
      const envelopes = [];
      for (const e of batch) envelopes.push(await this.seal(e));
      const reply = await this.api.push(envelopes);
      const sent = new Map(batch.map((e) => [e.id, e.ts]));
      const accepted = Array.isArray(reply?.accepted) ? reply.accepted : [];
      const ignored = Array.isArray(reply?.ignored) ? reply.ignored : [];
      for (const id of [...accepted, ...ignored]) {
        const p = Object.hasOwn(this.state.pending, id) ? this.state.pending[id] : null;
        if (p && sent.get(id) === p.ts) delete this.state.pending[id];
      }
      count += accepted.length;
      await this.saveState();
    }
    return count;
  }

  /** The envelope of one pending entry, sealed with the current key version. */
  async seal(entry) {
    const { kv } = this.identity;
    const { id, lane, ts } = entry;
    if (entry.deleted) return { id, lane, ts, kv, deleted: true };
    const key = this.#recordKey(kv);
    let text = entry.data;
    if (Array.isArray(entry.files) && entry.files.length) {
      const body = JSON.parse(text);
      if ((body.type === 'reply' || body.type === 'clip') && isObject(body.data?.media)) {
        body.data.media = await this.prepareMedia(body.data.media);
        text = JSON.stringify(body);
      }
    }
    const sealed = sealRecord(key, id, lane, utf8Encode(text));
    const env = { id, lane, ts, kv, body: base64urlEncode(sealed) };
    if (entry.expiresAt !== undefined && entry.expiresAt !== null) env.expiresAt = entry.expiresAt;
    if (Array.isArray(entry.files) && entry.files.length) env.files = entry.files;
    return env;
  }

  /** Uploads a record's picture and thumbnail once, and puts their wrapped keys into a copy of its media. */
  async prepareMedia(media) {
    const vault = this.vk(this.identity.kv);
    const { fileKeys, uploaded, sizes } = this.state;
    const out = { ...media };
    for (const [nameKey, idKey, keyKey] of [['file', 'fileId', 'fileKey'], ['thumb', 'thumbId', 'thumbKey']]) {
      const name = media[nameKey];
      if (typeof name !== 'string' || name === '') continue;
      const fileId = typeof media[idKey] === 'string' ? media[idKey] : fileIdOf(name);
      if (typeof fileKeys[fileId] !== 'string') fileKeys[fileId] = base64urlEncode(randomBytes(32));
      const fileKey = base64urlDecode(fileKeys[fileId]);
      if (!uploaded[fileId] && this.stores.media) {
        const bytes = await this.stores.media.read(name);
        if (bytes && bytes.length) {
          await this.api.putFile(fileId, sealFile(fileKey, fileId, bytes));
          uploaded[fileId] = true;
          if (nameKey === 'file' && bytes.length !== media.bytes) {
            // Shrunk for upload: describe the file that was sent.
            const size = pictureSize(bytes) ?? scaledSize(Number(media.w) || 0, Number(media.h) || 0);
            sizes[fileId] = { w: size.w, h: size.h, bytes: bytes.length };
          }
        }
      }
      out[keyKey] = base64urlEncode(wrapFileKey(vault, fileId, fileKey));
    }
    const size = sizes[out.fileId ?? fileIdOf(media.file)];
    if (size) Object.assign(out, size);
    return out;
  }

  /** Reads the log from lastSeq and applies it; {pulled, library, history}. */
  async pull(library, history) {
    const st = this.state;
    this.#listIndex = new WeakMap();
    let cursor = st.lastSeq;
    let restarted = false;
    const seen = new Set();
    let pulled = 0;
    let libChanged = false;
    let histChanged = false;
    const changed = (type) => {
      if (type === 'folder' || type === 'reply') libChanged = true;
      else histChanged = true;
    };

    // Records whose pictures failed to arrive last time.
    for (const env of Object.values(st.retry)) {
      if (await this.apply(env, library, history)) {
        pulled += 1;
        changed(this.state.known[env.id]?.type);
      }
    }

    for (;;) {
      const page = await this.api.pull(cursor, syncLimits.pull);
      if (page?.resync && !restarted) {
        cursor = 0;
        restarted = true;
        continue;
      }
      const envelopes = Array.isArray(page?.envelopes) ? page.envelopes.filter(isObject) : [];
      if (this.#needsKeys(page, envelopes)) await this.refreshKeys();
      for (const env of envelopes) {
        seen.add(env.id);
        if (Number.isSafeInteger(env.seq)) cursor = Math.max(cursor, env.seq);
        if (await this.apply(env, library, history)) {
          pulled += 1;
          changed(st.known[env.id]?.type);
        }
      }
      // A page that says `more` but brings nothing would ask for the same
      // page for ever: it ends the pull, without trusting its `seq`.
      if (page?.more && envelopes.length) continue;
      if (!page?.more && Number.isSafeInteger(page?.seq)) cursor = Math.max(cursor, page.seq);
      break;
    }

    if (restarted) {
      for (const [id, k] of Object.entries(st.known)) {
        if (seen.has(id) || k.deleted || Object.hasOwn(st.pending, id)) continue;
        if (removeLocal(k.type, id, library, history, this.#listIndex)) changed(k.type);
        delete st.known[id];
        this.#knownStamp += 1;
        delete st.retry[id];
      }
    }

    if (libChanged) this.sortLibrary(library);
    if (histChanged && Array.isArray(history?.clips)) {
      history.clips.sort((a, b) => (Number(b?.at) || 0) - (Number(a?.at) || 0));
    }
    st.lastSeq = cursor;
    await this.saveState();
    return { pulled, library: libChanged, history: histChanged };
  }

  #needsKeys(page, envelopes) {
    const held = this.identity.vaultKeys ?? {};
    if (Number.isSafeInteger(page?.kv) && page.kv > this.identity.kv) return true;
    return envelopes.some((e) => Number.isSafeInteger(e.kv) && !Object.hasOwn(held, String(e.kv)));
  }

  /** Applies one envelope of the log; whether it changed something local. */
  async apply(env, library, history) {
    const st = this.state;
    if (!isObject(env) || typeof env.id !== 'string' || typeof env.ts !== 'string') return false;
    const { id, ts } = env;
    // A record waiting for its pictures is settled by this envelope, whatever
    // becomes of it; only a failed download below puts it back.
    delete st.retry[id];
    const known = Object.hasOwn(st.known, id) ? st.known[id] : null;
    if (known && known.ts >= ts) return false;
    const pend = Object.hasOwn(st.pending, id) ? st.pending[id] : null;
    if (pend && pend.ts > ts) return false;

    if (env.deleted === true) {
      this.observe(ts);
      delete st.pending[id];
      const type = known?.type ?? 'reply';
      const removed = removeLocal(type, id, library, history, this.#listIndex);
      st.known[id] = { ts, hash: 'deleted', lane: env.lane, type, deleted: true };
      this.#knownStamp += 1;
      return removed;
    }

    let body;
    try {
      const plain = openRecord(this.#recordKey(env.kv), id, env.lane, base64urlDecode(env.body));
      body = JSON.parse(utf8Decode(plain));
    } catch {
      return false;
    }
    if (!isObject(body) || typeof body.type !== 'string' || !isObject(body.data)) return false;
    const { type, data } = body;
    if (laneOf[type] && laneOf[type] !== env.lane) return false;
    if ((type === 'folder' || type === 'reply' || type === 'clip') && data.id !== id) return false;
    this.observe(ts);

    // The pictures arrive before anything local changes, so a failed
    // download leaves the record, its known entry and any pending edit as
    // they were, and the next pull tries again.
    const media = (type === 'reply' || type === 'clip') && data.media != null ? data.media : null;
    if (media) {
      if (!isPageMedia(media)) return false;
      try {
        await this.fetchMedia(media, env.kv);
      } catch (e) {
        if (!(e instanceof MediaRefused)) st.retry[id] = env;
        return false;
      }
    }

    delete st.pending[id];
    if (type === 'folder') {
      const { order, ...folder } = data;
      if (Array.isArray(library.folders)) putById(library.folders, folder, this.#listIndex);
    } else if (type === 'reply' || type === 'clip') {
      const { media: m, ...rest } = data;
      const record = rest;
      if (type === 'reply') delete record.order;
      if (m) record.media = localMedia(m);
      const list = type === 'reply' ? library.replies : history.clips;
      if (Array.isArray(list)) putById(list, record, this.#listIndex);
    } else if (type === 'history-settings' && id === settingsId) {
      if (typeof data.keepDays === 'number' && history) history.keepDays = data.keepDays;
    }
    const entry = { ts, hash: pulledRecordHash(type, data, env.expiresAt), lane: env.lane, type };
    if ((type === 'folder' || type === 'reply') && typeof data.order === 'string') entry.order = data.order;
    st.known[id] = entry;
    this.#knownStamp += 1;
    return true;
  }

  /** Stores a pulled record's picture and thumbnail unless they are here already. */
  async fetchMedia(media, kv) {
    const media$ = this.stores.media;
    if (!media$) return;
    let vault;
    try {
      vault = this.vk(kv);
    } catch (e) {
      throw new MediaRefused(e.message);
    }
    const got = [];
    for (const [nameKey, idKey, keyKey] of [['file', 'fileId', 'fileKey'], ['thumb', 'thumbId', 'thumbKey']]) {
      const wrapped = media[keyKey];
      if (typeof wrapped !== 'string' || wrapped === '') continue;
      const name = media[nameKey];
      const fileId = media[idKey];
      let fileKey;
      try {
        fileKey = unwrapFileKey(vault, fileId, base64urlDecode(wrapped));
      } catch (e) {
        throw new MediaRefused(String(e?.message ?? e));
      }
      if (!(await media$.has(name))) {
        const sealed = await this.api.getFile(fileId);
        if (sealed) {
          let bytes;
          try {
            bytes = openFile(fileKey, fileId, sealed);
          } catch (e) {
            throw new MediaRefused(String(e?.message ?? e));
          }
          await media$.write(name, bytes);
        }
      }
      got.push([fileId, fileKey]);
    }
    for (const [fileId, fileKey] of got) {
      this.state.fileKeys[fileId] = base64urlEncode(fileKey);
      this.state.uploaded[fileId] = true;
    }
  }
}

/** The engine's shrinkPicture, also reachable as a method for callers that hold an engine. */
SyncEngine.prototype.shrinkPicture = function (name, bytes) {
  return shrinkPicture(name, bytes);
};
