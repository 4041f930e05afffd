// The sync controller with a stand-in engine and a fake clock: debounce, one
// run at a time, what a run writes, the status line and the error texts.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { SyncApi, SyncError } from '../../../web/src/sync/api.js';
import {
  createSyncControl, syncErrorText, statusTextOf, dropUntouchedExamples, deviceIdentityFor,
} from '../../../web/src/sync/control.js';
import { pruneHistory, onClipsDroppedHere, dayMs } from '../../../web/src/clips/history.js';

function memoryLocal(entries = {}) {
  const m = new Map(Object.entries(entries));
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    map: m,
  };
}

class FakeEngine {
  constructor() {
    this.deviceId = 'dev-me';
    this.lastSeq = 7;
    this.runs = 0;
    this.step = null; // async (lib, history) -> result, or throws
    this.signedOut = false;
    this.live = 0;
  }

  async sync(lib, history) {
    this.runs++;
    if (this.step) return this.step(lib, history);
    return { pushed: 0, pulled: 0, library: false, history: false, capacityLow: false };
  }

  startLive() { this.live++; }

  stopLive() {}

  async signOut() { this.signedOut = true; }
}

function setup({ engine = new FakeEngine(), local = memoryLocal(), sheetOpen = false, SyncEngine = null } = {}) {
  const writes = [];
  const app = {
    lib: { version: 2, folders: [], replies: [] },
    history: { version: 1, clips: [], keepDays: 14 },
    refreshes: 0,
    refresh() { this.refreshes++; },
  };
  const control = createSyncControl({
    kit: () => ({ SyncEngine: SyncEngine || { open: async () => engine }, IdbStateStore: class {} }),
    local: () => local,
    os: () => 'linux',
    pickWindow: () => false,
    identityStore: () => ({}),
    writeLibrary: async () => { writes.push('library'); },
    writeHistory: async () => { writes.push('history'); },
    writeData: async (name, text) => { writes.push(name + ' ' + text); },
    sheetOpen: () => sheetOpen,
    visible: () => true,
  });
  return { control, engine, app, writes, local };
}

// Lets every pending promise chain settle.
const settle = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };

const networkFailure = () => new SyncApi({ baseUrl: 'http://x', fetch: () => { throw new TypeError('Failed to fetch'); } })
  .call('GET', '/log').catch((e) => e);

test('saves less than 800 ms apart give one run, 800 ms after the last', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const { control, engine, app } = setup();
  await control.openSync(app);
  await settle();
  assert.equal(engine.runs, 1, 'opening runs once');
  control.scheduleSync();
  t.mock.timers.tick(500);
  control.scheduleSync();
  t.mock.timers.tick(799);
  await settle();
  assert.equal(engine.runs, 1);
  t.mock.timers.tick(1);
  await settle();
  assert.equal(engine.runs, 2);
  control.scheduleSync(0);
  t.mock.timers.tick(0);
  await settle();
  assert.equal(engine.runs, 3, 'a live notice runs at once');
});

test('requests during a run give exactly one more pass', async () => {
  const { control, engine, app } = setup();
  let release;
  engine.step = () => new Promise((ok) => { release = () => ok({ library: false, history: false }); });
  await control.openSync(app); // first run now waits on the gate
  await settle();
  const promises = [];
  for (let i = 0; i < 10; i++) promises.push(control.runSync());
  assert.equal(engine.runs, 1);
  release();
  await settle();
  assert.equal(engine.runs, 2, 'one more pass');
  release();
  await Promise.all(promises);
  assert.equal(engine.runs, 2);
  assert.equal(control.syncSnapshot().status, 'synced');
});

test('a pull that changed the library re-renders, but not under an open sheet; the engine writes the files', async () => {
  for (const sheetOpen of [false, true]) {
    const { control, engine, app, writes } = setup({ sheetOpen });
    engine.step = async () => ({ library: true, history: false, capacityLow: false });
    await control.openSync(app);
    await control.runSync();
    assert.deepEqual(writes.filter((w) => w === 'library' || w === 'history'), []);
    assert.equal(app.refreshes, sheetOpen ? 0 : 2);
  }
  // The engine gets the page's files, with their marks, through the controller's writers.
  const { control, writes } = setup();
  const files = control.syncStores().files;
  await files.write('library', {});
  await files.write('history', {});
  assert.deepEqual(writes, ['library', 'history']);
  assert.equal(typeof files.mark('library'), 'string');
  assert.notEqual(files.renew('history'), files.mark('library'));
});

test('a run that applied records and then failed still shows them', async () => {
  const { control, engine, app } = setup();
  engine.step = async (lib) => {
    lib.replies.push({ id: 'pulled' });
    throw new SyncError(500, 'http');
  };
  await control.openSync(app);
  await settle();
  assert.equal(app.refreshes, 1);
  assert.equal(control.syncSnapshot().status, 'error');
});

test('a failed run is tried again later and later; a good run or the live socket coming back ends it', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const { control, engine, app } = setup();
  let failing = true;
  engine.step = async () => {
    if (failing) throw await networkFailure();
    return { library: false, history: false };
  };
  let connection = null;
  engine.startLive = (_entries, _off, onConnection) => { connection = onConnection; };
  await control.openSync(app);
  await settle();
  assert.equal(engine.runs, 1);
  assert.equal(control.syncStatusText(), 'Offline, will sync when back');
  // 5 s, then 10 s, then 20 s.
  for (const [wait, runs] of [[5000, 2], [10000, 3], [20000, 4]]) {
    t.mock.timers.tick(wait - 1);
    await settle();
    assert.equal(engine.runs, runs - 1, `before ${wait} ms`);
    t.mock.timers.tick(1);
    await settle();
    assert.equal(engine.runs, runs, `after ${wait} ms`);
  }
  // The live socket connects again: a run at once, and no more waiting after it succeeds.
  failing = false;
  connection(false, 1);
  connection(true, 0);
  await settle();
  assert.equal(engine.runs, 5);
  assert.equal(control.syncSnapshot().status, 'synced');
  t.mock.timers.tick(600000);
  await settle();
  assert.equal(engine.runs, 5);

  // A service that says when to come back is believed, up to an hour.
  failing = true;
  engine.step = async () => { if (failing) throw new SyncError(503, 'busy', '', 120); return {}; };
  await control.runSync();
  t.mock.timers.tick(119999);
  await settle();
  assert.equal(engine.runs, 6);
  t.mock.timers.tick(1);
  await settle();
  assert.equal(engine.runs, 7);
});

test('the status line follows the live socket: down past its first tries reads offline, whatever the last run said', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const { control, engine, app } = setup();
  let connection = null;
  engine.startLive = (_entries, _off, onConnection) => { connection = onConnection; };
  await control.openSync(app);
  await settle();
  connection(true, 0);
  await settle();
  const runs = engine.runs;
  assert.equal(control.syncStatusText(), 'Synced just now');
  connection(false, 1);
  connection(false, 2);
  assert.equal(control.syncStatusText(), 'Synced just now', 'a short drop is not offline yet');
  connection(false, 3);
  assert.equal(control.syncStatusText(), 'Offline, will sync when back');
  assert.equal(control.syncSnapshot().status, 'offline', 'and the lamp goes out');
  connection(true, 0);
  await settle();
  assert.equal(engine.runs, runs + 1, 'back: one run at once');
  assert.equal(control.syncStatusText(), 'Synced just now');
});

test('the status line names what a good run could not do', async () => {
  const { control, engine, app } = setup();
  app.lib.replies.push({ id: 'big', title: 'Catalogue with every photo' }, { id: 'x', title: '' , text: 'Thanks for waiting' });
  const runWith = async (problems) => {
    engine.step = async () => ({ library: false, history: false, problems });
    await control.runSync();
    return control.syncStatusText();
  };
  await control.openSync(app);
  await settle();
  assert.equal(await runWith({ tooLarge: ['big'], missingKeys: [] }), 'Synced just now. “Catalogue with every photo” is too large to sync.');
  assert.equal(await runWith({ tooLarge: ['big', 'x'], missingKeys: [] }), 'Synced just now. 2 items are too large to sync.');
  assert.equal(await runWith({ tooLarge: [], missingKeys: [3] }), 'Some items need a sync key this device doesn’t have. Link it again from another device.');
  assert.equal(control.syncSnapshot().status, 'error', 'not "synced": the lamp is out');
  assert.equal(await runWith({ tooLarge: [], missingKeys: [] }), 'Synced just now');
  engine.step = async () => { throw new SyncError(507, 'save-failed', 'Couldn’t save synced changes on this computer.'); };
  await control.runSync();
  assert.equal(control.syncStatusText(), 'Couldn’t save synced changes, will try again');
  assert.equal(control.syncErrorText(new SyncError(507, 'save-failed', 'Couldn’t save synced changes on this computer.')), 'Couldn’t save synced changes on this computer.');
});

test('a record waiting for its picture keeps the lamp out, says what waits, and the retry fetches it', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const { control, engine, app } = setup();
  let waiting = [{ id: 'r1', name: 'Menu photo' }];
  engine.step = async () => ({ library: false, history: false, problems: { tooLarge: [], waiting, missingKeys: [] } });
  await control.openSync(app);
  await settle();
  assert.equal(control.syncStatusText(), '“Menu photo” is waiting for its picture, will try again');
  assert.equal(control.syncSnapshot().status, 'error', 'the lamp is out');
  waiting = [{ id: 'r1', name: '' }, { id: 'r2', name: 'x' }];
  t.mock.timers.tick(5000); // the retry of a failed run
  await settle();
  assert.equal(engine.runs, 2);
  assert.equal(control.syncStatusText(), '2 items are waiting for their pictures, will try again');
  waiting = [];
  t.mock.timers.tick(10000);
  await settle();
  assert.equal(engine.runs, 3);
  assert.equal(control.syncStatusText(), 'Synced just now');
  t.mock.timers.tick(600000);
  await settle();
  assert.equal(engine.runs, 3, 'no more retries once nothing waits');
});

test('turning off during a run stops it; the next account runs on its own, never shown as the old run', async (t) => {
  const local = memoryLocal();
  globalThis.localStorage = local; // where the history reads the retention flag
  t.after(() => { delete globalThis.localStorage; });
  const old = new FakeEngine();
  const next = new FakeEngine();
  let release;
  old.step = () => new Promise((ok) => { release = () => ok({ library: false, history: false }); });
  old.halt = () => { old.halted = true; };
  old.knowsRetention = () => false;
  old.api = { unlink: async () => {} };
  next.knowsRetention = () => false;
  next.step = async () => {
    next.knowsRetention = () => true; // the first read brought the account's retention
    return { library: false, history: false };
  };
  const { control, app } = setup({
    engine: old, local,
    SyncEngine: { open: async () => old, recover: async () => next },
  });
  await control.openSync(app);
  await settle();
  assert.equal(local.getItem('lorvi.retentionWait'), '1', 'retention waits while the account’s setting is unknown');
  await control.turnOffSyncHere();
  assert.ok(old.halted, 'the run in progress is stopped');
  assert.equal(local.getItem('lorvi.retentionWait'), null);
  const recovering = control.recoverSync('acc', 'code');
  await settle();
  assert.equal(next.runs, 0, 'the new account waits for the stopped run to end');
  assert.equal(local.getItem('lorvi.retentionWait'), '1');
  release();
  await recovering;
  assert.equal(old.runs, 1);
  assert.equal(next.runs, 1);
  assert.equal(control.syncStatusText(), 'Synced just now');
  assert.equal(local.getItem('lorvi.retentionWait'), null);
});

test('clips over this device’s limit are dropped here only, those pruned before sync opened as well; expired ones are not', async (t) => {
  const { control, engine, app } = setup();
  const noted = [];
  engine.dropLocally = (clips) => noted.push(...clips.map((c) => c.id));
  onClipsDroppedHere(control.clipsOverLimit);
  t.after(() => onClipsDroppedHere(null));
  const now = Date.now();
  const history = (n) => ({
    keepDays: 30,
    clips: [
      ...Array.from({ length: n }, (_, i) => ({ id: `c${i}`, text: `c${i}`, at: now - i * 1000 })),
      { id: 'expired', text: 'old', at: now - 31 * dayMs },
    ],
  });
  pruneHistory(history(502), now); // at start, before sync is open
  assert.deepEqual(noted, []);
  await control.openSync(app);
  assert.deepEqual(noted, ['c500', 'c501']);
  pruneHistory(history(501), now);
  assert.deepEqual(noted, ['c500', 'c501', 'c500'], 'the expired clip is the account’s retention, not this device’s');
});

test('turning sync off here works without the service, and says whether the service was told', async () => {
  for (const [answer, told] of [[null, true], [new TypeError('Failed to fetch'), false], [new SyncError(503, 'busy'), false], [new SyncError(403, 'unlinked'), true]]) {
    const { control, engine, app, local } = setup({ local: memoryLocal({ 'lorvi.syncOffReason': 'deleted' }) });
    engine.api = { unlink: async () => { if (answer) throw answer; } };
    await control.openSync(app);
    await settle();
    assert.deepEqual(await control.turnOffSyncHere(), { told }, String(answer));
    assert.equal(control.syncOn(), false);
    assert.ok(engine.signedOut, 'the identity and state are forgotten');
    assert.equal(local.getItem('lorvi.syncOffReason'), null);
  }
  // A keyring that cannot forget the identity leaves sync on, and says so.
  const { control, engine, app } = setup();
  engine.api = { unlink: async () => {} };
  engine.signOut = async () => { throw 'keyring locked'; };
  await control.openSync(app);
  await assert.rejects(control.turnOffSyncHere());
  assert.equal(control.syncOn(), true);
});

test('run outcomes give their status lines', async () => {
  const net = await networkFailure();
  const cases = [
    [new SyncError(503, 'http'), 'Server busy, will try again'],
    [new SyncError(429, 'slow-down'), 'Server busy, will try again'],
    [new SyncError(500, 'http'), 'Couldn’t sync, will try again'],
    [net, 'Offline, will sync when back'],
    [new TypeError('x is not a function'), 'Couldn’t sync, will try again'],
    ['capacity', 'Server busy, will try again'],
  ];
  const warn = mock.method(console, 'warn', () => {});
  for (const [outcome, text] of cases) {
    const { control, engine, app } = setup();
    engine.step = async () => {
      if (outcome === 'capacity') return { library: false, history: false, capacityLow: true };
      throw outcome;
    };
    await control.openSync(app);
    await control.runSync();
    assert.equal(control.syncStatusText(), text, String(outcome));
  }
  warn.mock.restore();
});

test('an account the service no longer has turns sync off and keeps the reason', async () => {
  const { control, engine, app, local, writes } = setup();
  engine.step = async () => { throw new SyncError(404, 'no-account'); };
  await control.openSync(app);
  await control.runSync();
  assert.equal(control.syncOn(), false);
  assert.equal(control.syncStatusText(), 'Off');
  assert.equal(local.getItem('lorvi.syncOffReason'), 'gone');
  assert.equal(control.syncSnapshot().offReason, 'gone');
  assert.ok(engine.signedOut);
  assert.equal(writes.at(-1), 'sync.json {"on":false,"baseUrl":"https://sync.lorvi.app","lastSeq":0,"lastSyncAt":0,"keepDays":14}');
  // A new page reads the reason back.
  assert.equal(setup({ local }).control.syncSnapshot().offReason, 'gone');
});

test('sync.json keeps its key order and the server override', async (t) => {
  t.mock.timers.enable({ apis: ['Date'], now: 5000 });
  const { control, app, writes } = setup({ local: memoryLocal({ 'lorvi.syncUrl': 'http://localhost:8787' }) });
  await control.openSync(app);
  await control.runSync();
  assert.equal(writes.at(-1), 'sync.json {"on":true,"baseUrl":"http://localhost:8787","lastSeq":7,"lastSyncAt":5000,"keepDays":14}');
});

test('status line after a good run', async (t) => {
  const at = 1_000_000;
  const snap = { on: true, status: 'synced', lastAt: at };
  for (const [s, text] of [[59, 'Synced just now'], [90, 'Synced 2 min ago'], [3599, 'Synced 60 min ago'], [3600, 'Synced']]) {
    assert.equal(statusTextOf(snap, at + s * 1000), text, `${s} s`);
  }
  assert.equal(statusTextOf({ on: false, status: 'synced', lastAt: at }, at), 'Off');
});

test('error texts, first match wins', async () => {
  const net = await networkFailure();
  const noMessage = new SyncError(400, 'no-keys');
  const cases = [
    [new SyncError(404, 'no-account', 'Gone'), 'That sync account was deleted.'],
    [new SyncError(410, 'cancelled', 'That code expired. Show a new one.'), 'That code expired. Show a new one.'],
    [new SyncError(400, 'expired'), 'That code expired. Show a new one.'],
    [new SyncError(409, 'mismatch', 'That code doesn’t match what the server holds, so it wasn’t approved.'), 'That code doesn’t match what the server holds, so it wasn’t approved.'],
    [new SyncError(400, 'not-a-link', 'whatever'), 'That isn’t a Lorvi code.'],
    [new SyncError(403, 'http'), 'That recovery code doesn’t match this account.'],
    [new SyncError(401, 'bad-proof'), 'That recovery code doesn’t match this account.'],
    [new SyncError(503, 'http', 'Down for maintenance'), 'The sync server is busy. Try again later.'],
    [new SyncError(409, 'missing-key', 'Key version 3 isn’t on this device.'), 'Key version 3 isn’t on this device.'],
    [noMessage, 'Sync didn’t work. Try again.'],
    [new SyncError(500, 'http'), 'Sync didn’t work. Try again.'],
    [net, 'Can’t reach the sync server. Check your connection.'],
    [new TypeError('Cannot read properties of undefined'), 'Cannot read properties of undefined'],
    [new Error('A recovery code has 28 characters'), 'A recovery code has 28 characters'],
    ['keyring locked', 'Sync didn’t work. Try again.'],
  ];
  for (const [err, text] of cases) assert.equal(syncErrorText(err), text, String(err?.message ?? err));
});

test('untouched examples go after a join, with folders they leave empty', () => {
  const lib = {
    folders: [{ id: 'f1' }, { id: 'f2' }, { id: 'f3' }],
    replies: [
      { id: 'a', folderId: 'f1', starter: 'shop', createdAt: 5, updatedAt: 5 },
      { id: 'b', folderId: 'f2', starter: 'shop', createdAt: 5, updatedAt: 5 },
      { id: 'c', folderId: 'f2', starter: 'shop', createdAt: 5, updatedAt: 9 }, // edited
      { id: 'd', folderId: 'f3', starter: 'cafe', updatedAt: 5 }, // no createdAt: still untouched
      { id: 'e', folderId: 'f3', starter: '', createdAt: 1, updatedAt: 1 }, // the user's own
    ],
  };
  assert.equal(dropUntouchedExamples(lib), 3);
  assert.deepEqual(lib.replies.map((r) => r.id), ['c', 'e']);
  assert.deepEqual(lib.folders.map((f) => f.id), ['f2', 'f3']);
});

test('joining drops the untouched examples before the first run and clears the off reason', async () => {
  const engine = new FakeEngine();
  const handle = { qr: 'lorvi:link:abc', expires: 9, cancel() {}, wait: async () => engine };
  const { control: c2, app, local } = setup({
    engine,
    local: memoryLocal({ 'lorvi.syncOffReason': 'unlinked' }),
    SyncEngine: { open: async () => null, startLink: async () => handle },
  });
  app.lib.replies.push({ id: 'x', starter: 'shop', createdAt: 1, updatedAt: 1 });
  let seen = null;
  engine.step = async (lib) => { seen = lib.replies.length; return {}; };
  await c2.openSync(app);
  assert.equal(c2.syncOn(), false);
  const join = await c2.startJoin();
  await join.wait();
  assert.equal(seen, 0);
  assert.equal(c2.syncOn(), true);
  assert.equal(local.getItem('lorvi.syncOffReason'), null);
  assert.equal(engine.live, 1, 'the live socket starts');
});

test('this computer is named after its system', () => {
  assert.deepEqual(deviceIdentityFor('linux'), ['Lorvi on Linux', 'linux']);
  assert.deepEqual(deviceIdentityFor('mac'), ['Lorvi on Mac', 'mac']);
  assert.deepEqual(deviceIdentityFor('other'), ['Lorvi on Windows', 'windows']);
});
