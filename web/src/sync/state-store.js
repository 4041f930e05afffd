// Where the sync engine keeps its bookkeeping (SyncState): the IndexedDB
// database "lorvi-sync" with one object store "kv", one value per key, and an
// in-memory store with the same behaviour for tests. Also the media store the
// engine reads pictures through (shrunk for upload) and writes pulled ones to.

/** The engine's bookkeeping before the first run. */
export function emptySyncState() {
  return {
    version: 1,
    lastSeq: 0,
    known: {},
    pending: {},
    uploaded: {},
    fileKeys: {},
    clock: '',
    // A vault key rotation is owed: a device was removed from the account
    // but the new key was not made yet. The next run rotates before it pushes.
    rotationOwed: false,
    // Envelopes whose pictures could not be fetched (other than a 404): id to
    // envelope, applied again at the start of the next pull.
    retry: {},
    // What was uploaded for a picture that was shrunk first: file id to
    // {w, h, bytes}, so every record naming it describes the uploaded file.
    sizes: {},
  };
}

const isMap = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

/** A stored state with every member present and of its type (an older state lacks the later ones). */
export function normalizeSyncState(value) {
  const base = emptySyncState();
  if (!isMap(value)) return base;
  const out = { ...base, ...value };
  for (const k of ['known', 'pending', 'uploaded', 'fileKeys', 'retry', 'sizes']) if (!isMap(out[k])) out[k] = {};
  if (!Number.isSafeInteger(out.lastSeq) || out.lastSeq < 0) out.lastSeq = 0;
  if (typeof out.clock !== 'string') out.clock = '';
  out.rotationOwed = out.rotationOwed === true;
  out.version = 1;
  return out;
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

/** One value under one key of "kv". Every operation opens the database and runs one request. */
export class KvStore {
  constructor(key, idb = globalThis.indexedDB) {
    this.key = key;
    this.idb = idb;
  }

  async #request(mode, make) {
    const db = await openSyncDb(this.idb);
    try {
      return await new Promise((resolve, reject) => {
        const tx = db.transaction(syncKvStore, mode);
        const req = make(tx.objectStore(syncKvStore));
        let result;
        req.onsuccess = () => { result = req.result; };
        req.onerror = () => reject(req.error);
        tx.oncomplete = () => resolve(result);
        tx.onabort = () => reject(tx.error || req.error || new Error('The sync database refused the change'));
      });
    } finally {
      db.close();
    }
  }

  async load() {
    const v = await this.#request('readonly', (s) => s.get(this.key));
    return v === undefined ? null : v;
  }

  async save(value) {
    await this.#request('readwrite', (s) => s.put(value, this.key));
  }

  async clear() {
    await this.#request('readwrite', (s) => s.delete(this.key));
  }
}

/** The desktop's state store: key "state". */
export class IdbStateStore extends KvStore {
  constructor(idb) {
    super('state', idb);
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
