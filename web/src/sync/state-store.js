// Where the sync engine keeps its bookkeeping (SyncState): the IndexedDB
// database "lorvi-sync" with one object store "kv", and an in-memory store
// that behaves the same for tests. Also the media store the engine reads
// pictures through (shrunk for upload) and writes pulled ones to.
//
// The state is a small header and six maps of entries (known, pending, ...).
// A library of 10,000 replies has tens of thousands of entries, and the engine
// saves after every pushed batch and every applied page, so it saves only what
// changed: the header under the key "state", and the entries of each map in
// buckets of up to 32, each under the array key [map, bucket number]; a save
// writes the buckets that hold a changed entry, all in one transaction. An
// entry stays in its bucket; new entries fill the newest bucket, so entries
// made together (a commit, a page of the log) and sent or dropped together (a
// pushed batch, oldest first) share few buckets. (One IndexedDB request costs
// about as much as a bucket of twenty entries: the first push of 10,000
// replies makes 700 requests rather than 30,000.)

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

export function openSyncDb(idb = globalThis.indexedDB, name = syncDbName) {
  return new Promise((resolve, reject) => {
    let req;
    try {
      req = idb.open(name, syncDbVersion);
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

/**
 * Runs `work(store, keep)` in one transaction of "kv"; resolves with what
 * `keep` was given once it committed. `db` is an open connection, or by
 * default one opened for this transaction alone.
 */
async function transact(idb, mode, work, name = syncDbName, db = null) {
  const own = !db;
  if (own) db = await openSyncDb(idb, name);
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
    if (own) db.close();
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

/** Entries a bucket takes before new ones start the next. */
export const bucketSize = 32;

/**
 * Where the entries of one map are stored: id to bucket number, bucket number
 * to the ids in it, and the bucket new ids go to.
 */
class Buckets {
  constructor() {
    this.of = new Map();
    this.ids = new Map();
    this.open = -1;
  }

  add(id, b) {
    this.of.set(id, b);
    let set = this.ids.get(b);
    if (!set) this.ids.set(b, (set = new Set()));
    set.add(id);
    if (b > this.open) this.open = b;
  }

  /** The bucket of an id, taking a place in the open bucket (or a new one) for a new id. */
  place(id) {
    const b = this.of.get(id);
    if (b !== undefined) return b;
    const open = this.ids.get(this.open);
    const next = open && open.size < bucketSize ? this.open : this.open + 1;
    this.add(id, next);
    return next;
  }

  drop(id) {
    const b = this.of.get(id);
    if (b === undefined) return undefined;
    this.of.delete(id);
    this.ids.get(b)?.delete(id);
    return b;
  }
}

/**
 * The desktop's state store: the header under "state", the entries of each
 * map in buckets under [map, bucket]. A state saved whole by an older version
 * (its maps inside the header) is read as it is and written in this layout
 * by the next save.
 */
export class IdbStateStore {
  #db = null; // the connection, kept open: the engine saves after every batch and page
  #ids = null; // map -> bucket -> Set of the ids stored in it, as last saved or loaded

  /** `name`, the database: "lorvi-sync" but for benchmarks that keep several states in one page. */
  constructor(idb = globalThis.indexedDB, name = syncDbName) {
    this.idb = idb;
    this.name = name;
  }

  async #connection() {
    if (this.#db) return this.#db;
    const db = await openSyncDb(this.idb, this.name);
    const forget = () => {
      if (this.#db === db) this.#db = null;
    };
    // Another page that upgrades or deletes the database gets it; this store opens it again when next asked.
    db.onversionchange = () => {
      forget();
      db.close();
    };
    db.onclose = forget;
    this.#db = db;
    return db;
  }

  /** One transaction on the kept connection; a connection that was closed meanwhile is opened again once. */
  async #transact(mode, work) {
    const db = await this.#connection();
    try {
      return await transact(this.idb, mode, work, this.name, db);
    } catch (e) {
      if (e?.name !== 'InvalidStateError') throw e;
      if (this.#db === db) this.#db = null;
      return transact(this.idb, mode, work, this.name, await this.#connection());
    }
  }

  /** Buckets for every map of `state`, filled in the maps' order. */
  #index(state) {
    const ids = new Map();
    for (const map of stateMaps) {
      const buckets = new Buckets();
      for (const id of Object.keys(state[map] || {})) buckets.place(id);
      ids.set(map, buckets);
    }
    return ids;
  }

  /** The stored value of one bucket of a map: its entries by id. */
  static #bucket(m, ids) {
    const out = {};
    for (const id of ids) out[id] = m[id];
    return out;
  }

  async load() {
    const got = await this.#transact('readonly', (s, keep) => {
      keep(s.get('state'), (v, r) => ({ ...r, header: v }));
      for (const map of stateMaps) {
        keep(s.getAllKeys(mapRange(map)), (v, r) => ({ ...r, [`${map}.keys`]: v }));
        keep(s.getAll(mapRange(map)), (v, r) => ({ ...r, [`${map}.values`]: v }));
      }
    });
    if (!got || got.header === undefined) return null;
    const state = { ...got.header };
    const ids = new Map();
    for (const map of stateMaps) {
      const keys = got[`${map}.keys`] || [];
      const values = got[`${map}.values`] || [];
      if (!keys.length && isMap(got.header[map])) continue; // the older layout
      const out = {};
      const buckets = new Buckets();
      keys.forEach((key, i) => {
        const b = key[1];
        if (!Number.isSafeInteger(b) || !isMap(values[i])) return;
        for (const [id, v] of Object.entries(values[i])) {
          if (v === undefined || v === null) continue;
          out[id] = v;
          buckets.add(id, b);
        }
      });
      state[map] = out;
      ids.set(map, buckets);
    }
    this.#ids = ids.size === stateMaps.length ? ids : null;
    return state;
  }

  /** Saves the whole state. */
  async save(state) {
    const ids = this.#index(state);
    await this.#transact('readwrite', (s) => {
      s.delete(entryRange());
      s.put(headerOf(state), 'state');
      for (const [map, buckets] of ids) {
        for (const [b, set] of buckets.ids) s.put(IdbStateStore.#bucket(state[map], set), [map, b]);
      }
    });
    this.#ids = ids;
  }

  /** Saves the header and the buckets of the entries named in `changes` (a StateChanges.take()). */
  async saveChanges(state, changes) {
    if (changes.all || !this.#ids) return this.save(state);
    const ids = this.#ids;
    const touched = [];
    for (const [map, changed] of changes.maps) {
      const m = state[map] || {};
      const buckets = ids.get(map);
      const marked = new Set();
      for (const id of changed) {
        const b = Object.hasOwn(m, id) ? buckets.place(id) : buckets.drop(id);
        if (b !== undefined) marked.add(b);
      }
      for (const b of marked) touched.push([map, b, buckets.ids.get(b) ?? new Set()]);
    }
    try {
      await this.#transact('readwrite', (s) => {
        s.put(headerOf(state), 'state');
        for (const [map, b, set] of touched) {
          if (set.size) s.put(IdbStateStore.#bucket(state[map] || {}, set), [map, b]);
          else s.delete([map, b]);
        }
      });
    } catch (e) {
      this.#ids = null; // not known what is stored now: the next save writes everything
      throw e;
    }
    return undefined;
  }

  async clear() {
    await this.#transact('readwrite', (s) => {
      s.delete('state');
      s.delete(entryRange());
    });
    this.#ids = null;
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
