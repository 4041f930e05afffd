// Installations for the sync fault tests: each has a "disk" that outlives the
// program (its keyring identity, its sync state, its pictures and its two
// data files) and a program over it that can be killed at any write and
// started again over what the disk kept.
//
//   const home = new Home();
//   let p = await home.start(apiOptions);        // p.engine, p.library, p.history
//   home.gate.killAt = 3;                        // the 3rd write never happens, nor any after it
//   await assert.rejects(p.engine.sync(p.library, p.history), Killed);
//   home.disk.loseLastWrites();                  // (optional) file writes the disk never got
//   p = await home.start(apiOptions);            // a new program over the same disk
//
// The data files behave as the page's do: a write carries the file's current
// mark (file-marks.js), loading takes the mark in, and a full disk refuses the
// write with the platform's quota error.
import { SyncEngine } from '../../../web/src/sync/accounts.js';
import { MemoryMediaStore, MemoryStateStore, MemoryStore } from '../../../web/src/sync/state-store.js';
import { markFollows, nextMark } from '../../../web/src/base/file-marks.js';

export class Killed extends Error {
  constructor(what) {
    super(`killed before ${what}`);
    this.name = 'Killed';
  }
}

/** Counts the writes of one installation and ends the program at the chosen one. */
export class Gate {
  constructor() {
    this.ops = 0;
    this.killAt = Infinity;
    this.dead = false;
    this.log = [];
  }

  pass(what) {
    if (this.dead) throw new Killed(what);
    this.ops += 1;
    if (this.ops >= this.killAt) {
      this.dead = true;
      throw new Killed(what);
    }
    this.log.push(what);
  }
}

const emptyFile = {
  library: () => ({ version: 2, updatedAt: 0, folders: [], replies: [] }),
  history: () => ({ version: 1, clips: [], keepDays: 30, updatedAt: 0 }),
};

/** The two data files on the disk, with the text each had before its last write. */
class DataFiles {
  constructor() {
    this.texts = { library: null, history: null };
    this.before = { library: null, history: null };
    this.full = false;
    this.writes = 0;
  }

  /** The writes the disk never got: each file goes back to its text before its last write. */
  loseLastWrites() {
    this.texts = { ...this.before };
  }

  /** What the disk holds now, to go back to with `restore` (every write after it lost). */
  snapshot() {
    return { ...this.texts };
  }

  restore(texts) {
    this.texts = { ...texts };
  }
}

let markNo = 0;

/** The page's side of the data files: marks in memory, loaded from the files, carried by every write. */
class PageFiles {
  constructor(disk, gate) {
    this.disk = disk;
    this.gate = gate;
    this.marks = { library: '', history: '' };
    this.failedLast = new Set();
  }

  load(name) {
    const text = this.disk.texts[name];
    const value = text === null ? emptyFile[name]() : JSON.parse(text);
    this.marks[name] = typeof value.syncMark === 'string' ? value.syncMark : '';
    delete value.syncMark;
    return value;
  }

  mark(name) {
    return this.marks[name];
  }

  renew(name, options) {
    this.marks[name] = options?.successor ? nextMark(this.marks[name], options) : `m${++markNo}`;
    return this.marks[name];
  }

  follows(mark, before) {
    return markFollows(mark, before);
  }

  failed(name) {
    return this.failedLast.has(name);
  }

  async write(name, value) {
    this.gate.pass(`write ${name}`);
    if (this.disk.full) {
      this.failedLast.add(name);
      const e = new Error('The quota has been exceeded.');
      e.name = 'QuotaExceededError';
      throw e;
    }
    this.disk.before[name] = this.disk.texts[name];
    this.disk.texts[name] = JSON.stringify({ ...value, syncMark: this.marks[name] });
    this.disk.writes += 1;
    this.failedLast.delete(name);
  }
}

/** A store whose writes pass the gate. */
function gated(store, gate, what) {
  const out = Object.create(store);
  out.save = async (v) => { gate.pass(`save ${what}`); return store.save(v); };
  if (store.saveChanges) out.saveChanges = async (v, c) => { gate.pass(`save ${what}`); return store.saveChanges(v, c); };
  out.clear = async () => { gate.pass(`clear ${what}`); return store.clear(); };
  if (store.write) out.write = async (n, b) => { gate.pass(`write ${what}`); return store.write(n, b); };
  return out;
}

export class Home {
  constructor(name = 'device') {
    this.name = name;
    this.gate = new Gate();
    this.disk = {
      identity: new MemoryStore(),
      state: new MemoryStateStore(),
      media: new MemoryMediaStore(),
      files: new DataFiles(),
    };
  }

  /** The stores a program over this disk uses. */
  stores(files) {
    return {
      identity: gated(this.disk.identity, this.gate, 'identity'),
      state: gated(this.disk.state, this.gate, 'state'),
      media: gated(this.disk.media, this.gate, 'media'),
      files,
    };
  }

  /** A program started over the disk: its page loads the files, then opens sync. */
  start(apiOptions) {
    return this.fresh((stores) => SyncEngine.open(apiOptions, stores));
  }

  /** A program whose engine `make` gives: one opened as above, a new account (turnOn) or a join. */
  async fresh(make) {
    this.gate = new Gate();
    const files = new PageFiles(this.disk.files, this.gate);
    const library = files.load('library');
    const history = files.load('history');
    const stores = this.stores(files);
    return this.#program(await make(stores), stores, files, library, history);
  }

  #program(engine, stores, files, library, history) {
    // Saved after every page of a pull, so that a stop can fall between any two.
    if (engine) engine.pullSaveEveryMs = 0;
    return {
      home: this,
      engine,
      stores,
      files,
      library,
      history,
      sync() {
        return engine.sync(library, history);
      },
      /** What the page does when the user changes something: writes the files. */
      async save() {
        await files.write('library', library);
        await files.write('history', history);
      },
    };
  }
}

/**
 * The accounts and devices of a fault test, against the stand-in behind the
 * proxy that `get()` gives ({server, proxy}) when a helper is called.
 */
export function faultWorld(get) {
  const opts = (more = {}) => ({ baseUrl: get().proxy.url, ...more });
  const reply = (id, text, extra = {}) => ({ id, folderId: 'f1', title: text.slice(0, 20), text, kind: 'text', createdAt: 1, updatedAt: 1, ...extra });
  const texts = (p) => p.library.replies.map((r) => r.text);
  const ids = (p) => p.library.replies.map((r) => r.id);
  const accountOf = (p) => get().server.accounts.get(p.engine.identity.accountId);
  const tombstones = (p) => accountOf(p).log.filter((e) => e.deleted).length;

  /** A new account: its first device, with the account's recovery kit as `kit`. */
  async function account(o = opts(), home = new Home('A')) {
    let kit;
    const p = await home.fresh(async (stores) => {
      const on = await SyncEngine.turnOn(o, stores, home.name, 'linux');
      kit = on.kit;
      return on.engine;
    });
    p.kit = kit;
    return p;
  }

  /** A device joined to `approver`'s account, on a new disk (or the given one). */
  function join(approver, home = new Home('B'), o = opts()) {
    return home.fresh(async (stores) => {
      const handle = await SyncEngine.startLink(o, stores, home.name, 'linux', { pollMs: 5 });
      const waiting = handle.wait();
      await approver.engine.approveLink(handle.qr);
      return waiting;
    });
  }

  /** A device recovered with an account's kit, on a new disk (or the given one). */
  function recover(kit, home = new Home('R'), o = opts()) {
    return home.fresh((stores) => SyncEngine.recover(o, stores, kit.accountId, kit.code, home.name, 'linux'));
  }

  /** An account whose first device holds `n` replies and a few clips, all pushed. */
  async function accountWith(n, home) {
    const a = await account(opts(), home);
    a.library.folders.push({ id: 'f1', name: 'Work', color: 'sky' });
    for (let i = 0; i < n; i++) a.library.replies.push(reply(`r${String(i).padStart(5, '0')}`, `reply ${i}`));
    for (let i = 0; i < 5; i++) a.history.clips.push({ id: `c${i}`, text: `clip ${i}`, at: Date.now() - i * 1000, kind: 'text' });
    await a.sync();
    return a;
  }

  return { opts, reply, texts, ids, accountOf, tombstones, account, join, recover, accountWith };
}
