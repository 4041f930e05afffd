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
//     stores    {identity, state, media, files}: load/save/clear,
//               load/save/saveChanges/clear, read/write/has, and the page's
//               data files (below; optional: without it the library and history
//               live in memory only)
//   Fields: api, identity, state, stores, hlc, live (null), liveStop (false), busy.
//   engine.saveIdentity() writes `identity` through stores.identity;
//   engine.saveState() writes the data files sync changed, then the state.
//   The run calls two account operations that accounts.js puts on the
//   prototype: refreshKeys() in a pull, before a page that names a key
//   version this device lacks, and rotate() before pushing while
//   state.rotationOwed is set (rotate clears the mark once it succeeded; a
//   failed rotation fails the run, so nothing is sealed with a key that a
//   removed device still holds).
//
// The files and the bookkeeping move together. The state is saved after every
// pushed batch and every applied page, and every save first writes the files
// whose contents sync changed (or whose last write failed), so the saved state
// never knows a record the files do not hold: a state that did would take the
// record's absence for a deletion and send a tombstone to every device. A
// file that cannot be written fails the run. Each file carries a mark (see
// base/file-marks.js) that is renewed before sync changes it; a state whose
// marks differ from the files' at start (a crash between the two, a write the
// disk never got) reads the log again for that file rather than trust either.
//
// The data files store (`stores.files`):
//   mark(name)          the mark the file's next write carries ("library" or "history")
//   renew(name, {successor})  gives the file a new mark, before sync changes it
//                       (the next in its line for a commit's write: base/file-marks.js)
//   write(name, value)  writes the file with its mark; rejects when it cannot
//   failed(name)        whether the file's last write (anyone's) failed
//   follows(mark, before)  whether a mark is the next in the line of another

import { SyncApi, SyncError, syncLimits } from './api.js';
import {
  HybridClock, assignOrderKeys, contentHash, fileIdOf, openFile, openRecord, parseClock, recordKey,
  sealFile, sealRecord, unwrapFileKey, wrapFileKey,
} from './crypto.js';
import {
  base64urlDecode, base64urlEncode, randomBytes, utf8Decode, utf8Encode,
} from '../base/helpers.js';
import { StateChanges, emptySyncState, normalizeSyncState } from './state-store.js';
import { changedAt, localIsNewer, remoteChangedAt } from './newer.js';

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

function keepDaysOf(history) {
  return typeof history?.keepDays === 'number' ? history.keepDays : defaultKeepDays;
}

/** When a clip leaves the account under a retention of `keepDays`; pinned clips never do. */
function clipExpiry(clip, keepDays) {
  return clip.pinned === true ? undefined : (Number(clip.at) || 0) + keepDays * dayMs;
}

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
  const keepDays = keepDaysOf(history);
  const folderOrder = assignOrderKeys(folders.map((f) => f.id), knownOrders);
  for (const f of folders) out.push({ id: f.id, lane: 'library', type: 'folder', src: f, order: folderOrder.get(f.id) });
  const replyOrder = assignOrderKeys(replies.map((r) => r.id), knownOrders);
  for (const r of replies) out.push({ id: r.id, lane: 'library', type: 'reply', src: r, order: replyOrder.get(r.id) });
  for (const c of clips) out.push({ id: c.id, lane: 'history', type: 'clip', src: c, expiresAt: clipExpiry(c, keepDays) });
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

/**
 * Sorts folders and replies by the order key of their known entry ("~" when
 * none, after every key). Two devices that add an item at the same place
 * make the same key for it, so equal keys are settled by id, the same way on
 * every device; items without a key keep their order.
 */
export function sortLibrary(library, known) {
  const key = (x) => {
    const k = known[x?.id];
    return k && typeof k.order === 'string' ? k.order : '~';
  };
  for (const list of [library.folders, library.replies]) {
    if (!Array.isArray(list)) continue;
    const keyed = list.map((x, i) => ({ x, i, k: key(x) }));
    keyed.sort((a, b) => byText(a.k, b.k) || (a.k === '~' ? 0 : byText(String(a.x?.id), String(b.x?.id))) || a.i - b.i);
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

/** The list a record of a type lives in. */
function listOf(type, library, history) {
  if (type === 'folder') return library?.folders;
  if (type === 'clip') return history?.clips;
  return library?.replies;
}

/** Removes a record locally by its type; whether one was found. */
export function removeLocal(type, id, library, history, listIndex = new WeakMap()) {
  return removeById(listOf(type, library, history), id, listIndex);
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

// A picture of a pulled record that can never be used (its wrapped key does
// not open): the record is skipped for good, like a body that cannot be opened.
class MediaRefused extends Error {}

// A record the service cannot take: a body over its size limit, or a picture
// over its file limit. It stays here, held back from every push until it changes.
class TooLarge extends Error {}

/**
 * The failure of a run that was stopped (sync turned off, the device signed
 * out): from that moment the engine writes nothing and changes nothing.
 */
export class Stopped extends SyncError {
  constructor() {
    super(499, 'stopped', 'Sync was turned off on this device.');
  }
}

/** A short name of a record for the status line: a reply's title, a folder's name, a clip's text. */
export function recordLabel(type, data) {
  if (!isObject(data)) return '';
  const first = Array.isArray(data.messages) ? data.messages[0] : '';
  const text = String((type === 'folder' ? data.name : data.title || data.text || first) || '').trim();
  return text.length > 28 ? text.slice(0, 27) + '…' : text;
}

// ---------------------------------------------------------------------------
// The engine

/**
 * A long pull saves (files, then state) after a page once this long has
 * passed since its last save: a failure or a stop loses at most this much of
 * its work, and a large first pull does not write the whole library for
 * every page of 500.
 */
export const pullSaveEveryMs = 2000;

/** The data files sync changes, and the file each record type lives in. */
const fileNames = Object.freeze(['library', 'history']);
const fileOfType = Object.freeze({ folder: 'library', reply: 'library', clip: 'history', 'history-settings': 'history' });

/** The error of a run whose files could not be written. */
function saveFailed(error) {
  const full = error?.name === 'QuotaExceededError' || error?.code === 22;
  return new SyncError(507, 'save-failed', full
    ? 'Couldn’t save synced changes: this computer’s storage for Lorvi is full.'
    : 'Couldn’t save synced changes on this computer.');
}

const tooLargeBody = (env) => typeof env.body === 'string' && env.body.length > syncLimits.bodyChars;

export class SyncEngine {
  #hashCache = new Map(); // record id -> a copy of what it was last hashed from, and the hash
  #recordKeys = new Map(); // vault key text -> record key
  #knownStamp = 0; // counts changes of known entries
  #listIndex = new WeakMap(); // positions by id in the lists a pull changes
  #committed = null; // the lists' ids, keepDays, known stamp and state at the last commit
  #changes = new StateChanges(); // entries to write at the next save
  #dirtyFiles = new Set(); // files whose contents sync changed since they were last written
  #unsorted = new Set(); // files a pull added to since they were last sorted
  #objects = { library: null, history: null }; // the page's objects of the current run
  #missingKeys = new Set(); // key versions this run met and this device does not hold
  #refreshed = false; // keys were refreshed in this pull
  #keptLocal = false; // a pull kept a local copy newer than the log's, to be sent again
  #waiting = new Map(); // ids of records waiting for their pictures -> a name for them
  #halted = false; // stopped: writes nothing any more
  #writing = Promise.resolve(); // the store write in progress
  #saveOwed = false; // a change of the state that the next commit saves even when it adds nothing

  constructor(api, identity, state, stores = {}) {
    this.api = api;
    this.identity = identity;
    const older = !!state && state.version !== 2;
    this.state = normalizeSyncState(state ?? emptySyncState());
    // A state saved whole by an older version is written whole once.
    if (older) this.#changes.noteAll();
    this.stores = stores;
    this.hlc = new HybridClock(identity.deviceId, () => this.api.now());
    this.live = null;
    this.liveStop = false;
    this.busy = Promise.resolve();
    this.pullSaveEveryMs = pullSaveEveryMs;
    if (this.state.clock) this.observe(this.state.clock);
    this.#meetFiles();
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

  /**
   * Stops this engine for good (sync turned off, the device signed out): a
   * run in progress fails at its next step, and nothing is written from now
   * on. A store write already under way still ends; settleWrites() waits for it.
   */
  halt() {
    this.#halted = true;
    this.stopLive?.();
  }

  /** Lets a halted engine run again (its device stayed signed in after all). */
  resume() {
    this.#halted = false;
    if (!this.api.identity) this.api.use(this.identity);
  }

  get halted() {
    return this.#halted;
  }

  /** Waits for the store write in progress, so that clearing the stores comes after it. */
  async settleWrites() {
    await this.#writing.catch(() => {});
  }

  #guard() {
    if (this.#halted) throw new Stopped();
  }

  /** Runs one write to a store, unless stopped; settleWrites() waits for it. */
  #write(work) {
    this.#guard();
    const p = this.#writing.catch(() => {}).then(() => {
      this.#guard();
      return work();
    });
    this.#writing = p;
    return p;
  }

  /**
   * Whether this device knows the account's retention: the history settings
   * are known, or the whole log was read and held none (the account then
   * keeps this device's). Until then nothing may prune the clips it pulled.
   */
  knowsRetention() {
    const st = this.state;
    return Object.hasOwn(st.known, settingsId) || (st.caughtUp && !st.restart);
  }

  /**
   * Clips this device dropped to make room in a full storage: they stay on
   * the account and on every other device, and the log's copies of them are
   * not stored here again. Takes the page's clip records (or ids).
   */
  dropLocally(clips) {
    if (this.#halted) return;
    for (const c of clips ?? []) {
      const id = typeof c === 'string' ? c : c?.id;
      if (typeof id !== 'string' || !Object.hasOwn(this.state.known, id)) continue;
      const k = this.state.known[id];
      if (k.deleted || k.dropped || k.type !== 'clip') continue;
      this.#set('known', id, { ...k, dropped: true });
      this.#saveOwed = true;
    }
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

  #holds(version) {
    const k = this.identity.vaultKeys?.[String(version)];
    return typeof k === 'string' && k !== '';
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

  /**
   * A timestamp for a local change of a record last written at `prev`: later
   * than `prev` whatever the clock says, or the service would ignore the change
   * as older than what it holds (a record stamped ahead by a device whose clock
   * ran fast, or by this one before its clock was put right).
   */
  #stamp(prev) {
    const ts = this.hlc.next();
    return typeof prev === 'string' && ts <= prev ? this.hlc.after(prev) : ts;
  }

  /** Sets (or, with null, drops) an entry of one of the state's maps, noting it for the next save. */
  #set(map, id, value) {
    const m = this.state[map];
    if (value === null || value === undefined) {
      if (!Object.hasOwn(m, id)) return;
      delete m[id];
    } else {
      m[id] = value;
    }
    this.#changes.note(map, id);
    if (map === 'known') this.#knownStamp += 1;
  }

  // -------------------------------------------------------------------------
  // The files and the bookkeeping

  /**
   * Compares the marks the state holds with the files'. A state from before
   * marks takes the files' as they are; a file whose mark differs is read
   * again from the log (#reread).
   */
  #meetFiles() {
    const files = this.stores.files;
    if (!files) return;
    const st = this.state;
    if (!st.marks) {
      st.marks = { library: files.mark('library'), history: files.mark('history') };
      return;
    }
    for (const name of fileNames) {
      const mark = files.mark(name);
      if (st.marks[name] === mark) continue;
      // One commit's write ahead of the state: the file holds all it knew.
      if (files.follows ? files.follows(mark, st.marks[name]) : false) st.marks = { ...st.marks, [name]: mark };
      else this.#reread(name);
    }
  }

  /**
   * Forgets what this state knows of the records of one file and reads the
   * whole log again before the next commit: every record of the log is then
   * applied over the file's copy (or the file's copy kept when it is newer and
   * pending), and records only the file has are sent as new. Nothing is
   * taken for deleted because the file lacks it.
   */
  #reread(name) {
    const st = this.state;
    for (const [id, k] of Object.entries(st.known)) {
      // A clip dropped here for room stays marked: the file lacks it on purpose.
      if (fileOfType[k?.type] === name && !k.dropped) this.#set('known', id, null);
    }
    st.lastSeq = 0;
    st.caughtUp = false;
    st.marks = { ...st.marks, [name]: this.stores.files.mark(name) };
  }

  /**
   * Notes that sync is about to change a file's object, or (`successor`, for
   * a commit) that its bookkeeping is about to rely on what the file holds:
   * the file gets a new mark first, and is written before the next state save.
   */
  #touch(name, successor = false) {
    if (this.#dirtyFiles.has(name)) return;
    this.#dirtyFiles.add(name);
    this.stores.files?.renew(name, { successor });
  }

  /** Writes the files sync changed, and those whose last write failed; a failure fails the run. */
  async #writeFiles() {
    const files = this.stores.files;
    if (!files) {
      this.#dirtyFiles.clear();
      return;
    }
    for (const name of fileNames) {
      if (!this.#dirtyFiles.has(name) && !files.failed?.(name)) continue;
      const value = this.#objects[name];
      if (!value) continue;
      try {
        await this.#write(() => files.write(name, value));
      } catch (e) {
        if (e instanceof Stopped) throw e;
        throw saveFailed(e);
      }
      this.#dirtyFiles.delete(name);
    }
    const marks = { ...this.state.marks };
    for (const name of fileNames) if (!this.#dirtyFiles.has(name)) marks[name] = files.mark(name);
    this.state.marks = marks;
  }

  /** Puts a file's list in its order again after a pull added to it. */
  #sortIfNeeded(name) {
    if (!this.#unsorted.has(name)) return;
    this.#unsorted.delete(name);
    const { library, history } = this.#objects;
    if (name === 'library' && library) this.sortLibrary(library);
    if (name === 'history' && Array.isArray(history?.clips)) {
      history.clips.sort((a, b) => (Number(b?.at) || 0) - (Number(a?.at) || 0));
    }
  }

  /** Writes the files sync changed, then the state's changes since the last save. */
  async saveState() {
    for (const name of fileNames) this.#sortIfNeeded(name);
    await this.#writeFiles();
    this.state.clock = this.hlc.next();
    const store = this.stores.state;
    this.#guard();
    const changes = this.#changes.take();
    this.#saveOwed = false;
    try {
      await this.#write(() => (typeof store.saveChanges === 'function' ? store.saveChanges(this.state, changes) : store.save(this.state)));
    } catch (e) {
      this.#changes.restore(changes);
      throw e;
    }
  }

  async saveIdentity() {
    await this.#write(() => this.stores.identity.save(this.identity));
  }

  /** Rotates the vault key when a rotation is owed; the rotation clears the mark once it succeeded. */
  async settleRotation() {
    if (this.state.rotationOwed) await this.rotate();
  }

  /** Refreshes the vault keys once per pull (accounts.js), when this engine has the account side. */
  async #refreshKeys() {
    if (this.#refreshed || typeof this.refreshKeys !== 'function') return;
    this.#refreshed = true;
    await this.refreshKeys();
  }

  // -------------------------------------------------------------------------
  // Records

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
    // Whatever a stopped run ran into afterwards (a request without its
    // identity, say), it ended because it was stopped.
    const run = this.busy.then(() => this.#run(library, history)).catch((e) => {
      throw this.#halted && !(e instanceof Stopped) ? new Stopped() : e;
    });
    this.busy = run.then(() => {}, () => {});
    return run;
  }

  async #run(library, history) {
    this.#guard();
    this.#objects = { library, history };
    this.#missingKeys = new Set();
    this.#refreshed = false;
    const st = this.state;
    // A device that has not read the whole log yet (just joined or recovered,
    // stopped before its first pull ended, reading it again because its files
    // and bookkeeping disagreed, or in the middle of a restarted read) reads it
    // first: a commit before that would send its own defaults (the history
    // settings above all, whose 30-day retention would prune clips everywhere)
    // and copies of records it does not know as new writes over what the
    // account already holds.
    const none = { pulled: 0, library: false, history: false, repush: false };
    const early = !st.caughtUp || st.restart ? await this.pull(library, history) : none;
    await this.commit(library, history);
    await this.settleRotation();
    let pushed = await this.push();
    const late = await this.pull(library, history);
    if (early.repush || late.repush) {
      // Records the service lost go back to it now.
      await this.commit(library, history);
      pushed += await this.push();
    }
    return {
      pushed,
      pulled: early.pulled + late.pulled,
      library: early.library || late.library,
      history: early.history || late.history,
      capacityLow: this.api.capacityLow,
      problems: this.problems(),
    };
  }

  /**
   * What keeps this device from being fully in step, for the status line:
   * `tooLarge`, the ids of records held back as too large for the service;
   * `missingKeys`, key versions it met in the last run and cannot read.
   */
  problems() {
    const tooLarge = Object.values(this.state.pending).filter((e) => e.held === 'too-large').map((e) => e.id);
    // Records kept for another try whose key is here wait for their pictures.
    const waiting = Object.values(this.state.retry)
      .filter((e) => !(Number.isSafeInteger(e?.kv) && e.kv >= 1 && !this.#holds(e.kv)))
      .map((e) => ({ id: e.id, name: this.#waiting.get(e.id) ?? '' }));
    return { tooLarge, waiting, missingKeys: [...this.#missingKeys].sort((a, b) => a - b) };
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
    this.#objects = { library, history };
    if (this.#unchangedSinceCommit(library, history)) return 0;
    this.#guard();
    const { known } = this.state;
    const seen = new Set();
    const touched = new Set();
    let added = 0;
    for (const r of this.#records(library, history)) {
      if (seen.has(r.id)) continue;
      seen.add(r.id);
      let k = Object.hasOwn(known, r.id) ? known[r.id] : null;
      if (k?.dropped) {
        // Here again (taken back from the journal, say): an ordinary record from now on.
        const { dropped, ...rest } = k;
        k = rest;
        this.#set('known', r.id, k);
        this.#saveOwed = true;
      }
      if (k && !k.deleted && k.hash === r.hash) continue;
      touched.add(fileOfType[r.type]);
      const data = r.data ?? recordData(r).data;
      const ts = this.#stamp(k?.ts);
      const entry = { id: r.id, lane: r.lane, ts, data: JSON.stringify({ v: 1, type: r.type, data }) };
      if (r.expiresAt !== undefined) entry.expiresAt = r.expiresAt;
      if (r.files) entry.files = r.files;
      this.#set('pending', r.id, entry);
      const next = { ts, hash: r.hash, lane: r.lane, type: r.type };
      if (r.order !== undefined) next.order = r.order;
      this.#set('known', r.id, next);
      added += 1;
    }
    for (const id of Object.keys(known)) {
      const k = known[id];
      // Only what this device builds can have gone: the history settings are
      // never deleted, and a record of a type it does not know (written by a
      // newer version elsewhere) is not its to delete. A clip dropped here to
      // make room is gone from this device only.
      if (k.deleted || k.dropped || seen.has(id) || !localTypes.has(k.type)) continue;
      touched.add(fileOfType[k.type]);
      const ts = this.#stamp(k.ts);
      this.#set('pending', id, { id, lane: k.lane, ts, deleted: true });
      this.#set('known', id, { ...k, ts, hash: 'deleted', deleted: true });
      added += 1;
    }
    const ids = (list) => (Array.isArray(list) ? list.map((x) => x?.id) : null);
    this.#committed = {
      folders: ids(library?.folders), replies: ids(library?.replies), clips: ids(history?.clips),
      keepDays: history?.keepDays, stamp: this.#knownStamp, state: this.state,
    };
    // The state now knows what the files hold, so the files are written
    // again with new marks before it is saved: should those writes never
    // reach the disk, the marks at the next start differ and the log is read
    // again, where a file that lacks a record would read as its deletion.
    for (const name of touched) this.#touch(name, true);
    if (added || this.#saveOwed) await this.saveState();
    return added;
  }

  // -------------------------------------------------------------------------
  // Push

  /**
   * Sends the pending entries, oldest first, 100 at a time; the number
   * accepted. A record too large for the service is held back (it stays
   * pending, marked, until it changes) and the rest goes on. Nothing is sealed
   * while the service names a key version this device cannot get: a record
   * sealed with an older one could be read by a device removed since.
   */
  async push() {
    const entries = Object.values(this.state.pending).filter((e) => !e.held).sort((a, b) => byText(a.ts, b.ts));
    if (!entries.length) return 0;
    if (this.state.serviceKv > this.identity.kv) {
      await this.#refreshKeys();
      if (this.state.serviceKv > this.identity.kv) {
        this.#missingKeys.add(this.state.serviceKv);
        return 0;
      }
    }
    let count = 0;
    for (let i = 0; i < entries.length; i += syncLimits.push) {
      const sent = [];
      for (const e of entries.slice(i, i + syncLimits.push)) {
        try {
          const env = await this.seal(e);
          if (tooLargeBody(env)) throw new TooLarge();
          sent.push([e, env]);
        } catch (err) {
          if (!(err instanceof TooLarge)) throw err;
          this.#hold(e);
        }
      }
      count += await this.#post(sent);
      await this.saveState();
    }
    return count;
  }

  #hold(entry) {
    this.#set('pending', entry.id, { ...entry, held: 'too-large' });
  }

  /** Posts sealed envelopes; a batch the service finds too large is halved until the record is found. */
  async #post(sent) {
    if (!sent.length) return 0;
    let reply;
    try {
      reply = await this.api.push(sent.map(([, env]) => env));
    } catch (err) {
      if (!(err instanceof SyncError && err.status === 413)) throw err;
      if (sent.length === 1) {
        this.#hold(sent[0][0]);
        return 0;
      }
      const half = Math.ceil(sent.length / 2);
      return (await this.#post(sent.slice(0, half))) + (await this.#post(sent.slice(half)));
    }
    const sentTs = new Map(sent.map(([e]) => [e.id, e.ts]));
    const accepted = Array.isArray(reply?.accepted) ? reply.accepted : [];
    const ignored = Array.isArray(reply?.ignored) ? reply.ignored : [];
    let count = 0;
    for (const id of [...accepted, ...ignored]) {
      const p = typeof id === 'string' && Object.hasOwn(this.state.pending, id) ? this.state.pending[id] : null;
      if (!p || sentTs.get(id) !== p.ts) continue;
      this.#set('pending', id, null);
    }
    for (const id of accepted) if (sentTs.has(id)) count += 1;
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
      if (typeof fileKeys[fileId] !== 'string') this.#set('fileKeys', fileId, base64urlEncode(randomBytes(32)));
      const fileKey = base64urlDecode(fileKeys[fileId]);
      if (!uploaded[fileId] && this.stores.media) {
        const bytes = await this.stores.media.read(name);
        if (bytes && bytes.length) {
          if (bytes.length > syncLimits.fileBytes) throw new TooLarge();
          try {
            await this.api.putFile(fileId, sealFile(fileKey, fileId, bytes));
          } catch (err) {
            if (err instanceof SyncError && err.status === 413) throw new TooLarge();
            throw err;
          }
          this.#set('uploaded', fileId, true);
          if (nameKey === 'file' && bytes.length !== media.bytes) {
            // Shrunk for upload: describe the file that was sent.
            const size = pictureSize(bytes) ?? scaledSize(Number(media.w) || 0, Number(media.h) || 0);
            this.#set('sizes', fileId, { w: size.w, h: size.h, bytes: bytes.length });
          }
        }
      }
      out[keyKey] = base64urlEncode(wrapFileKey(vault, fileId, fileKey));
    }
    const size = sizes[out.fileId ?? fileIdOf(media.file)];
    if (size) Object.assign(out, size);
    return out;
  }

  // -------------------------------------------------------------------------
  // Pull

  /**
   * Reads the log from lastSeq and applies it; {pulled, library, history,
   * repush}. After every page the files it changed and the state are saved
   * (the position with them), so a run that fails or a device that stops
   * later starts after the last page applied and pushes only what the user
   * changed. A `resync` answer starts the read again from the beginning; the
   * position stays where it was until that read is complete.
   */
  async pull(library, history) {
    this.#guard();
    this.#objects = { library, history };
    this.#listIndex = new WeakMap();
    this.#refreshed = false;
    this.#keptLocal = false;
    const st = this.state;
    const out = { pulled: 0, library: false, history: false, repush: false };
    const applyOne = async (env) => {
      if (!(await this.apply(env, library, history))) return;
      out.pulled += 1;
      const file = fileOfType[st.known[env.id]?.type];
      if (file === 'library') out.library = true;
      else if (file === 'history') out.history = true;
    };

    // Envelopes kept from earlier pulls: pictures that failed to arrive, key versions not here then.
    const kept = Object.values(st.retry);
    if (kept.length) {
      if (this.#needsKeys(null, kept)) await this.#refreshKeys();
      for (const env of kept) await applyOne(env);
    }

    let restarted = st.restart === true;
    let cursor = restarted ? 0 : st.lastSeq;
    const seen = new Set();
    let savedAt = Date.now();
    for (;;) {
      const page = await this.api.pull(cursor, syncLimits.pull);
      if (page?.resync) {
        if (restarted) {
          throw new SyncError(502, 'resync-again',
            'The sync server asked to start over again while this device was reading it from the start. Nothing was changed here.');
        }
        restarted = true;
        cursor = 0;
        st.restart = true;
        continue;
      }
      const envelopes = Array.isArray(page?.envelopes) ? page.envelopes.filter(isObject) : [];
      if (Number.isSafeInteger(page?.kv) && page.kv > st.serviceKv) st.serviceKv = page.kv;
      if (this.#needsKeys(page, envelopes)) await this.#refreshKeys();
      const before = cursor;
      for (const env of envelopes) {
        if (typeof env.id === 'string') seen.add(env.id);
        await applyOne(env);
        if (Number.isSafeInteger(env.seq) && env.seq > cursor) cursor = env.seq;
      }
      // A page that says `more` but moves the position nowhere (nothing in
      // it, or only positions already read) would be asked for again for
      // ever: it ends the pull, without trusting its `seq`.
      const more = !!page?.more && cursor > before;
      if (!page?.more && Number.isSafeInteger(page?.seq) && page.seq > cursor) cursor = page.seq;
      if (!restarted) st.lastSeq = cursor;
      if (!more) break;
      if (Date.now() - savedAt >= this.pullSaveEveryMs) {
        await this.saveState();
        savedAt = Date.now();
      }
    }

    if (restarted) {
      for (const [id, k] of Object.entries(st.known)) {
        if (seen.has(id) || k.deleted || !fileOfType[k.type]) continue;
        // The restarted log holds neither this record nor its tombstone (a
        // service restored from an older copy, say): it is this device's to
        // send again, not to delete. No record hashes to "", so the next
        // commit sends it, with the order key it has.
        this.#set('known', id, { ...k, hash: '' });
        out.repush = true;
      }
      st.lastSeq = cursor;
      st.restart = false;
    }
    st.caughtUp = true;
    if (this.#keptLocal) out.repush = true;
    await this.saveState();
    return out;
  }

  #needsKeys(page, envelopes) {
    if (Number.isSafeInteger(page?.kv) && page.kv > this.identity.kv) return true;
    return envelopes.some((e) => Number.isSafeInteger(e.kv) && e.kv >= 1 && !this.#holds(e.kv));
  }

  /** The type of a record this device has no entry for, from where it is found locally. */
  #localType(lane, id, library, history) {
    if (lane === 'history') return 'clip';
    if (lane === 'settings') return 'history-settings';
    return indexOfId(library?.folders ?? [], id, this.#listIndex) >= 0 ? 'folder' : 'reply';
  }

  /** Removes a record locally; whether one was there. */
  #remove(type, id, library, history) {
    if (!localTypes.has(type)) return false;
    const list = listOf(type, library, history);
    if (!Array.isArray(list) || indexOfId(list, id, this.#listIndex) < 0) return false;
    this.#touch(fileOfType[type]);
    return removeById(list, id, this.#listIndex);
  }

  /** Stores a record locally in its list, replacing the one of the same id. */
  #put(type, record, library, history) {
    const list = listOf(type, library, history);
    if (!Array.isArray(list)) return;
    const name = fileOfType[type];
    this.#touch(name);
    this.#unsorted.add(name);
    putById(list, record, this.#listIndex);
  }

  /** This device's copy of a record: its object in the page, or the history settings; null when none. */
  #localCopy(type, id, library, history) {
    if (type === 'history-settings') {
      if (id !== settingsId || !history) return null;
      return { keepDays: keepDaysOf(history), keepDaysAt: history.keepDaysAt };
    }
    if (!localTypes.has(type)) return null;
    const list = listOf(type, library, history);
    if (!Array.isArray(list)) return null;
    const i = indexOfId(list, id, this.#listIndex);
    return i >= 0 && isObject(list[i]) ? list[i] : null;
  }

  /** The hash of a local copy as a commit would build it, with the given order key. */
  #localHash(type, id, local, order, history) {
    if (type === 'history-settings') return recordHash(type, { keepDays: local.keepDays });
    const expiresAt = type === 'clip' ? clipExpiry(local, keepDaysOf(history)) : undefined;
    const { data } = recordData({ type, src: local, order });
    return recordHash(type, data, expiresAt);
  }

  /**
   * Whether this device holds a change of a record that the log does not
   * have: a commit not sent yet, a local copy that differs from the one the
   * state last knew, or, where the state knows nothing of the record (a new
   * state, or one that forgot a file's records), any local copy.
   */
  #changedHere(type, id, local, known, history) {
    if (Object.hasOwn(this.state.pending, id)) return true;
    if (!known || known.deleted) return true;
    return this.#localHash(type, id, local, known.order, history) !== known.hash;
  }

  /**
   * Whether an envelope must leave this device's copy of its record as it
   * is: the copy was changed here, differs from the log's, and was changed
   * later than the log's copy. The log's write is then known (so the next
   * commit stamps the local copy after it) and the local copy is sent again
   * in this run; nothing local changes.
   */
  #keepsLocal(env, type, data, remoteHash, library, history) {
    const { id, ts } = env;
    const local = this.#localCopy(type, id, library, history);
    if (!local) return false;
    const st = this.state;
    const known = Object.hasOwn(st.known, id) ? st.known[id] : null;
    if (data && this.#localHash(type, id, local, data.order, history) === remoteHash) return false;
    if (!this.#changedHere(type, id, local, known, history)) return false;
    const latest = this.api.now() + syncLimits.clockSkewMs;
    if (!localIsNewer(changedAt(type, local), remoteChangedAt(type, data, ts), latest)) return false;
    this.observe(ts);
    this.#set('pending', id, null);
    const entry = data
      ? { ts, hash: remoteHash, lane: env.lane, type }
      : { ts, hash: 'deleted', lane: env.lane, type, deleted: true };
    if (data && (type === 'folder' || type === 'reply') && typeof data.order === 'string') entry.order = data.order;
    else if (!data && typeof known?.order === 'string') entry.order = known.order;
    this.#set('known', id, entry);
    this.#keptLocal = true;
    return true;
  }

  /** Applies one envelope of the log; whether it changed something local. */
  async apply(env, library, history) {
    const st = this.state;
    if (!isObject(env) || typeof env.id !== 'string' || env.id === '' || env.id === '__proto__' || typeof env.ts !== 'string') return false;
    this.#guard();
    const { id, ts } = env;
    // A record kept for another try is settled by this envelope, whatever
    // becomes of it; only a failure below keeps it again.
    this.#set('retry', id, null);
    this.#waiting.delete(id);
    const known = Object.hasOwn(st.known, id) ? st.known[id] : null;
    if (known && known.ts >= ts) return false;
    const pend = Object.hasOwn(st.pending, id) ? st.pending[id] : null;
    if (pend && pend.ts > ts) return false;

    // A clip dropped here to make room stays away: the log's later copies
    // are noted, not stored, and only a deletion ends the mark.
    if (known?.dropped && env.deleted !== true) {
      this.observe(ts);
      this.#set('known', id, { ...known, ts });
      return false;
    }

    if (env.deleted === true) {
      const type = known?.type ?? this.#localType(env.lane, id, library, history);
      if (this.#keepsLocal(env, type, null, 'deleted', library, history)) return false;
      this.observe(ts);
      this.#set('pending', id, null);
      const removed = this.#remove(type, id, library, history);
      this.#set('known', id, { ts, hash: 'deleted', lane: env.lane, type, deleted: true });
      return removed;
    }

    // A body sealed with a key version this device does not hold yet is kept
    // for a later pull (a device that approves or rotates may still seal it
    // here), and the run says so rather than report everything synced.
    if (Number.isSafeInteger(env.kv) && env.kv >= 1 && !this.#holds(env.kv)) {
      this.#set('retry', id, env);
      this.#missingKeys.add(env.kv);
      return false;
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
    const hash = pulledRecordHash(type, data, env.expiresAt);
    if (this.#keepsLocal(env, type, data, hash, library, history)) return false;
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
        if (e instanceof Stopped) throw e;
        if (!(e instanceof MediaRefused)) {
          this.#set('retry', id, env);
          this.#waiting.set(id, recordLabel(type, data));
        }
        return false;
      }
    }
    this.#guard();

    this.#set('pending', id, null);
    if (type === 'folder') {
      const { order, ...folder } = data;
      this.#put('folder', folder, library, history);
    } else if (type === 'reply' || type === 'clip') {
      const { media: m, ...rest } = data;
      const record = rest;
      if (type === 'reply') delete record.order;
      if (m) record.media = localMedia(m);
      this.#put(type, record, library, history);
    } else if (type === 'history-settings' && id === settingsId) {
      if (typeof data.keepDays === 'number' && history && history.keepDays !== data.keepDays) {
        this.#touch('history');
        history.keepDays = data.keepDays;
      }
    }
    const entry = { ts, hash, lane: env.lane, type };
    if ((type === 'folder' || type === 'reply') && typeof data.order === 'string') entry.order = data.order;
    this.#set('known', id, entry);
    return true;
  }

  /**
   * Stores a pulled record's picture and thumbnail unless they are here
   * already. A wrapped key that does not open refuses the record for good;
   * any other failure (a download that failed or came back damaged, a store
   * that refused the file) is for another try.
   */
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
        if (sealed) await this.#write(() => media$.write(name, openFile(fileKey, fileId, sealed)));
      }
      got.push([fileId, fileKey]);
    }
    for (const [fileId, fileKey] of got) {
      this.#set('fileKeys', fileId, base64urlEncode(fileKey));
      this.#set('uploaded', fileId, true);
    }
  }
}

/** The engine's shrinkPicture, also reachable as a method for callers that hold an engine. */
SyncEngine.prototype.shrinkPicture = function (name, bytes) {
  return shrinkPicture(name, bytes);
};
