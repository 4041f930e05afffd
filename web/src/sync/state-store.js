// Where the sync engine keeps its bookkeeping (SyncState): the IndexedDB
// database "lorvi-sync" with one object store "kv", and an in-memory store
// that behaves the same for tests. Also the media store the engine reads
// pictures through (shrunk for upload) and writes pulled ones to.
//
// The state is a small header and six maps of entries (known, pending, ...).
// A library of 10,000 replies has tens of thousands of entries, and the engine
// saves after every pushed batch and every applied page, so it saves only what
// changed: the header under the key "state" and each entry under the array key
// [map, id], all of one save in one transaction.

/** The maps of the state, each record id (or file id) to an entry. */
export const stateMaps = Object.freeze(['known', 'pending', 'uploaded', 'fileKeys', 'retry', 'sizes']);

/** The engine's bookkeeping before the first run. */
export function emptySyncState() {
  return {
    version: 2,
    lastSeq: 0,
    known: {},
    pending: {},
    uploaded: {},
    fileKeys: {},
    clock: '',
    // A vault key rotation is owed: a device was removed from the account
    // but the new key was not made yet. The next run rotates before it pushes.
    rotationOwed: false,
    // Envelopes kept to be applied again at the next pull: their pictures
    // could not be fetched (other than a 404) or their key version is not on
    // this device yet. Id to envelope.
    retry: {},
    // What was uploaded for a picture that was shrunk first: file id to
    // {w, h, bytes}, so every record naming it describes the uploaded file.
    sizes: {},
    // The marks of library.json and history.json that this state agrees
    // with (see file-marks.js); null until the engine first meets the files.
    marks: null,
    // This device has read the log to its end at least once since it joined
    // (or since it began to read it again); until then a run reads before it commits.
    caughtUp: false,
    // A `resync` answer started a read from the beginning that has not ended yet.
    restart: false,
    // The newest vault key version the service named in a log page.
    serviceKv: 0,
    // Public sealing keys of the holders this device has sealed a vault key
    // to (holder to base64url key): a rotation refuses a holder list that
    // changes one of them.
    pins: {},
  };
}

const isMap = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

/** A stored state with every member present and of its type (an older state lacks the later ones). */
export function normalizeSyncState(value) {
  const base = emptySyncState();
  if (!isMap(value)) return base;
  const out = { ...base, ...value };
  for (const k of [...stateMaps, 'pins']) if (!isMap(out[k])) out[k] = {};
  if (!Number.isSafeInteger(out.lastSeq) || out.lastSeq < 0) out.lastSeq = 0;
  if (typeof out.clock !== 'string') out.clock = '';
  if (!Number.isSafeInteger(out.serviceKv) || out.serviceKv < 0) out.serviceKv = 0;
  out.marks = isMap(out.marks) ? { library: String(out.marks.library ?? ''), history: String(out.marks.history ?? '') } : null;
  out.rotationOwed = out.rotationOwed === true;
  out.restart = out.restart === true;
  // A state of an older version that has read the log has read it to the end.
  out.caughtUp = typeof value.caughtUp === 'boolean' ? value.caughtUp : out.lastSeq > 0;
  out.version = 2;
  return out;
}

/** The header of a state: everything but its maps. */
function headerOf(state) {
  const out = {};
  for (const [k, v] of Object.entries(state)) if (!stateMaps.includes(k)) out[k] = v;
  return out;
}

/**
 * The entries of a state changed since its last save, by map. The engine
 * notes every entry it sets or drops; a save writes those (or deletes the ones
 * that are gone) and the header. `all` asks for a save of everything.
 */
export class StateChanges {
  constructor() {
    this.all = false;
    this.maps = new Map();
  }

  note(map, id) {
    let ids = this.maps.get(map);
    if (!ids) this.maps.set(map, (ids = new Set()));
    ids.add(id);
  }

  noteAll() {
    this.all = true;
  }

  /** The changes so far; the tracker starts empty again. */
  take() {
    const out = { all: this.all, maps: this.maps };
    this.all = false;
    this.maps = new Map();
    return out;
  }

  /** Puts back changes a failed save did not store. */
  restore(taken) {
    if (taken.all) this.all = true;
    for (const [map, ids] of taken.maps) for (const id of ids) this.note(map, id);
  }
}

// ---------------------------------------------------------------------------
// IndexedDB: database "lorvi-sync", version 1, object store "kv" without a key path

export const syncDbName = 'lorvi-sync';
export const syncDbVersion = 1;
export const syncKvStore = 'kv';

export function openSyncDb(idb = globalThis.indexedDB) {
  return new Promise((resolve, reject) => {
    let req;
    try {
      req = idb.open(syncDbName, syncDbVersion);
    } catch (e) {
      reject(e);
      return;
    }
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(syncKvStore)) db.createObjectStore(syncKvStore);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error('The sync database is in use by an older page'));
  });
}

/** Runs `work(store, keep)` in one transaction of "kv"; resolves with what `keep` was given once it committed. */
async function transact(idb, mode, work) {
  const db = await openSyncDb(idb);
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(syncKvStore, mode);
      let result;
      const keep = (req, fn = (v) => v) => {
        req.onsuccess = () => { result = fn(req.result, result); };
      };
      tx.oncomplete = () => resolve(result);
      tx.onabort = () => reject(tx.error || new Error('The sync database refused the change'));
      tx.onerror = () => {}; // the abort that follows says why
      try {
        work(tx.objectStore(syncKvStore), keep);
      } catch (e) {
        try {
          tx.abort();
        } catch {
          // already finished
        }
        reject(e);
      }
    });
  } finally {
    db.close();
  }
}

/** One value under one key of "kv". Every operation opens the database and runs one request. */
export class KvStore {
  constructor(key, idb = globalThis.indexedDB) {
    this.key = key;
    this.idb = idb;
  }

  async load() {
    const v = await transact(this.idb, 'readonly', (s, keep) => keep(s.get(this.key)));
    return v === undefined ? null : v;
  }

  async save(value) {
    await transact(this.idb, 'readwrite', (s) => s.put(value, this.key));
  }

  async clear() {
    await transact(this.idb, 'readwrite', (s) => s.delete(this.key));
  }
}

// Every entry key is an array, and arrays sort after every text key.
const entryRange = () => IDBKeyRange.lowerBound([]);
const mapRange = (map) => IDBKeyRange.bound([map], [map, []]);

/**
 * The desktop's state store: the header under "state", each entry under
 * [map, id]. A state saved whole by an older version (its maps inside the
 * header) is read as it is and written in this layout by the next save.
 */
export class IdbStateStore {
  constructor(idb = globalThis.indexedDB) {
    this.idb = idb;
  }

  async load() {
    const got = await transact(this.idb, 'readonly', (s, keep) => {
      keep(s.get('state'), (v, r) => ({ ...r, header: v }));
      for (const map of stateMaps) {
        keep(s.getAllKeys(mapRange(map)), (v, r) => ({ ...r, [`${map}.keys`]: v }));
        keep(s.getAll(mapRange(map)), (v, r) => ({ ...r, [`${map}.values`]: v }));
      }
    });
    if (!got || got.header === undefined) return null;
    const state = { ...got.header };
    for (const map of stateMaps) {
      const keys = got[`${map}.keys`] || [];
      const values = got[`${map}.values`] || [];
      if (!keys.length && isMap(got.header[map])) continue; // the older layout
      const out = {};
      keys.forEach((k, i) => { out[k[1]] = values[i]; });
      state[map] = out;
    }
    return state;
  }

  /** Saves the whole state. */
  async save(state) {
    await transact(this.idb, 'readwrite', (s) => {
      s.delete(entryRange());
      s.put(headerOf(state), 'state');
      for (const map of stateMaps) {
        for (const [id, v] of Object.entries(state[map] || {})) s.put(v, [map, id]);
      }
    });
  }

  /** Saves the header and the entries named in `changes` (a StateChanges.take()). */
  async saveChanges(state, changes) {
    if (changes.all) return this.save(state);
    await transact(this.idb, 'readwrite', (s) => {
      s.put(headerOf(state), 'state');
      for (const [map, ids] of changes.maps) {
        const m = state[map] || {};
        for (const id of ids) {
          if (Object.hasOwn(m, id)) s.put(m[id], [map, id]);
          else s.delete([map, id]);
        }
      }
    });
    return undefined;
  }

  async clear() {
    await transact(this.idb, 'readwrite', (s) => {
      s.delete('state');
      s.delete(entryRange());
    });
  }
}

/** Identity kept in the page itself; only the plain-browser build uses it. */
export class IdbIdentityStore extends KvStore {
  constructor(idb) {
    super('identity', idb);
  }
}

/**
 * A store in memory that behaves like the IndexedDB one: values go in and
 * come out as structured copies, so the caller's object never aliases the
 * stored one.
 */
export class MemoryStore {
  constructor(value = null) {
    this.value = value === null ? null : structuredClone(value);
    this.saves = 0;
  }

  async load() {
    return this.value === null ? null : structuredClone(this.value);
  }

  async save(value) {
    this.value = structuredClone(value);
    this.saves += 1;
  }

  async clear() {
    this.value = null;
  }
}

/**
 * The state store in memory, saving like IdbStateStore: a save of changes
 * stores only the header and the entries named, so an entry the engine
 * changed without noting it is lost at a restart here too.
 */
export class MemoryStateStore extends MemoryStore {
  async saveChanges(state, changes) {
    if (changes.all || this.value === null) return this.save(state);
    const next = { ...structuredClone(headerOf(state)) };
    for (const map of stateMaps) next[map] = this.value[map] || {};
    for (const [map, ids] of changes.maps) {
      const m = state[map] || {};
      for (const id of ids) {
        if (Object.hasOwn(m, id)) next[map][id] = structuredClone(m[id]);
        else delete next[map][id];
      }
    }
    this.value = next;
    this.saves += 1;
    return undefined;
  }
}

/** Pictures in memory by file name, for tests: read/write/has like the page's media store. */
export class MemoryMediaStore {
  constructor(files = {}) {
    this.files = new Map(Object.entries(files));
  }

  async read(name) {
    const b = this.files.get(name);
    return b ? Uint8Array.from(b) : null;
  }

  async write(name, bytes) {
    this.files.set(name, Uint8Array.from(bytes));
  }

  async has(name) {
    return this.files.has(name);
  }
}

/**
 * The page's media store for sync over the picture store's byte functions:
 * what is read for upload goes through `shrink` (the engine's shrinkPicture).
 */
export function mediaStoreOver({ readMediaBytes, writeMediaBytes, mediaExists }, shrink) {
  return {
    read: async (name) => shrink(name, await readMediaBytes(name)),
    write: (name, bytes) => writeMediaBytes(name, bytes),
    has: (name) => mediaExists(name),
  };
}
