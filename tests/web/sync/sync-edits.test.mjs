// Sync keeps every edit: a change made on this computer is never replaced by
// an older copy from the log (sync turned off and on again, an edit during a
// first read, a read again after a stop), and nothing this computer does on
// its own (a default retention, room made in a full storage, a write its disk
// never got) deletes records on other devices. Devices over disks of their
// own (fault-kit.mjs) against the stand-in.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { openSocket } from '../../../web/src/sync/api.js';
import { Stopped } from '../../../web/src/sync/engine.js';
import { addClip, pruneHistory, setRetentionWait, dayMs } from '../../../web/src/clips/history.js';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { startSyncProxy } from '../../standins/sync-proxy.mjs';
import { Home, faultWorld } from './fault-kit.mjs';
import { freshStorage } from '../library/lib-fixtures.mjs';

let server;
let proxy;
before(async () => {
  server = await startSyncServer({ port: 0 });
  proxy = await startSyncProxy(server.url);
});
after(async () => {
  await proxy.close();
  await server.close();
});
afterEach(() => proxy.clear());

const { opts, reply, texts, ids, accountOf, tombstones, join, recover, accountWith } = faultWorld(() => ({ server, proxy }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const textOf = (p, id) => p.library.replies.find((r) => r.id === id)?.text;

/** What the reply editor does: a new text and the time of the edit. */
function edit(p, id, text) {
  const r = p.library.replies.find((x) => x.id === id);
  r.text = text;
  r.updatedAt = Date.now();
}

/** Runs `during(n)` at the start of the engine's nth request for a page of the log (1 = the first). */
function duringPull(p, during) {
  const api = p.engine.api;
  const pull = api.pull.bind(api);
  let n = 0;
  api.pull = async (...args) => {
    n += 1;
    await during(n);
    return pull(...args);
  };
}

/** Turn Off Sync on This Device, as the controller does it. */
async function turnOff(p) {
  await p.engine.api.unlink(p.engine.deviceId);
  p.engine.halt();
  await p.engine.signOut();
}

test('changes made while sync was off, and one not sent when it was turned off, survive Recover and Link again', async () => {
  for (const how of ['recover', 'join']) {
    const homeA = new Home('A');
    let a = await accountWith(600, homeA); // two pages of the log
    const b = await join(a);
    await b.sync();

    // Saved, but Turn Off came before the run that would have sent it.
    edit(a, 'r00550', 'not sent at Turn Off');
    await a.save();
    await turnOff(a);
    await sleep(2);
    edit(a, 'r00001', 'edited while off');
    edit(a, 'r00003', 'edited while off, then later on B');
    a.library.replies.unshift(reply('n1', 'added while off', { updatedAt: Date.now() }));
    await a.save();
    await sleep(2);
    edit(b, 'r00003', 'edited on B after A');
    await b.save();
    await b.sync();

    a = how === 'recover' ? await recover(a.kit, homeA) : await join(b, homeA);
    await a.sync();
    await b.sync();
    for (const p of [a, b]) {
      const where = `${how}, ${p.home.name}`;
      assert.equal(textOf(p, 'r00550'), 'not sent at Turn Off', where);
      assert.equal(textOf(p, 'r00001'), 'edited while off', where);
      assert.equal(textOf(p, 'r00003'), 'edited on B after A', `${where}: the later edit elsewhere still wins`);
      assert.equal(textOf(p, 'n1'), 'added while off', where);
      assert.equal(textOf(p, 'r00002'), 'reply 2', where);
    }
    assert.deepEqual([...ids(a)].sort(), [...ids(b)].sort());
    assert.equal(tombstones(b), 0, how);
    // Settled: nothing more to send either way.
    assert.equal((await a.sync()).pushed, 0, how);
    assert.equal((await b.sync()).pulled, 0, how);
  }
});

test('an edit saved while the first read runs is kept and sent', async () => {
  const homeA = new Home('A');
  let a = await accountWith(600, homeA);
  const b = await join(a);
  await b.sync();
  await turnOff(a);
  a = await recover(a.kit, homeA); // this computer still holds the whole library
  duringPull(a, async (n) => {
    if (n !== 2) return;
    // The first page is in; the second, with this reply, is on its way.
    edit(a, 'r00560', 'edited during the first read');
    await a.save();
  });
  await a.sync();
  await b.sync();
  assert.equal(textOf(a, 'r00560'), 'edited during the first read');
  assert.equal(textOf(b, 'r00560'), 'edited during the first read');
  assert.equal(tombstones(b), 0);
});

test('an edit saved during a pull, then a stop before the pull saved: read again, the edit survives everywhere', async () => {
  const a = await accountWith(600);
  const home = new Home('B');
  let b = await join(a, home);
  await b.sync();
  for (let i = 0; i < 550; i++) edit(a, `r${String(i).padStart(5, '0')}`, `changed on A ${i}`);
  await a.sync();
  await sleep(2);

  b = await home.start(opts());
  b.engine.pullSaveEveryMs = 1e9; // the pull saves at its end only
  duringPull(b, async (n) => {
    if (n !== 2) return;
    // The first page changed the library (its file has a new mark); the user saves two edits.
    edit(b, 'r00580', 'edited on B');
    edit(b, 'r00100', 'edited on B after A');
    await b.save();
    home.gate.killAt = home.gate.ops + 1; // the program ends before the pull's next write
  });
  await assert.rejects(b.sync());
  assert.ok(home.gate.dead);

  b = await home.start(opts());
  await b.sync();
  await a.sync();
  for (const p of [a, b]) {
    assert.equal(textOf(p, 'r00580'), 'edited on B', p.home.name);
    assert.equal(textOf(p, 'r00100'), 'edited on B after A', p.home.name);
    assert.equal(textOf(p, 'r00200'), 'changed on A 200', p.home.name);
    assert.equal(p.library.replies.length, 600, p.home.name);
  }
  assert.equal(tombstones(a), 0);
});

test('a device that does not know the account’s retention yet prunes none of the clips it pulled', async () => {
  freshStorage();
  const a = await accountWith(300); // the first page of the log ends among the clips
  const now = Date.now();
  a.history.keepDays = 90;
  for (let i = 0; i < 450; i++) a.history.clips.push({ id: `old${i}`, text: `clip ${i}`, at: now - (i / 5) * dayMs, kind: 'text' });
  await a.sync();
  const home = new Home('B');
  const b = await join(a, home);
  // The controller holds retention from the join until the engine knows the setting.
  setRetentionWait(!b.engine.knowsRetention());
  assert.equal(b.engine.knowsRetention(), false);
  duringPull(b, async (n) => {
    if (n !== 2) return;
    // A copy arrives while the first read runs: the capture handler adds it and applies retention.
    addClip(b.history, { id: 'fresh', text: 'copied during the first read', at: Date.now(), kind: 'text' });
    pruneHistory(b.history);
    await b.save();
  });
  await b.sync();
  assert.equal(b.engine.knowsRetention(), true);
  setRetentionWait(!b.engine.knowsRetention());
  assert.equal(b.history.keepDays, 90);
  assert.deepEqual(pruneHistory(b.history), []);
  await b.save();
  await b.sync();
  await a.sync();
  assert.equal(b.history.clips.length, 456);
  assert.equal(a.history.clips.length, 456);
  assert.equal(tombstones(a), 0);
});

test('clips dropped to make room here stay on the other devices and do not come back here', async () => {
  const a = await accountWith(1);
  for (let i = 0; i < 95; i++) a.history.clips.push({ id: `k${i}`, text: `kept ${i}`, at: Date.now() - (i + 10) * 60000, kind: 'text' });
  await a.sync();
  const home = new Home('B');
  let b = await join(a, home);
  await b.sync();
  assert.equal(b.history.clips.length, 100);

  // B's storage is full: the page drops its 44 oldest clips to make room and tells the engine.
  const dropped = b.history.clips.splice(56);
  b.engine.dropLocally(dropped);
  await b.save();
  await b.sync();
  await a.sync();
  assert.equal(a.history.clips.length, 100, 'nothing deleted on A');
  assert.equal(tombstones(a), 0);

  // A changes a dropped clip and adds one; B, started again, gets the new clip only.
  a.history.clips.find((c) => c.id === dropped[0].id).pinned = true;
  a.history.clips.unshift({ id: 'new', text: 'new on A', at: Date.now(), kind: 'text' });
  await a.sync();
  b = await home.start(opts());
  await b.sync();
  assert.equal(b.history.clips.length, 57);
  assert.ok(b.history.clips.some((c) => c.id === 'new'));
  assert.ok(!b.history.clips.some((c) => dropped.some((d) => d.id === c.id)));
  // A deletes a dropped clip: B's mark of it ends there.
  a.history.clips = a.history.clips.filter((c) => c.id !== dropped[1].id);
  await a.sync();
  await b.sync();
  assert.equal(b.engine.state.known[dropped[1].id].deleted, true);
  assert.equal(b.engine.state.known[dropped[2].id].dropped, true);
  assert.equal(tombstones(a), 1);
});

test('a reply added and sent, then a stop before its file reached the disk: read again, never deleted', async () => {
  const a = await accountWith(3);
  const home = new Home('B');
  let b = await join(a, home);
  await b.sync();
  const disk = home.disk.files.snapshot();
  b.library.replies.unshift(reply('n1', 'added on B', { updatedAt: Date.now() }));
  await b.save();
  await b.sync(); // committed, pushed, and the state saved that knows it
  // Local storage never reached the disk; the state did.
  home.disk.files.restore(disk);
  b = await home.start(opts());
  assert.equal(textOf(b, 'n1'), undefined);
  await b.sync();
  await a.sync();
  assert.equal(textOf(b, 'n1'), 'added on B');
  assert.equal(textOf(a, 'n1'), 'added on B');
  assert.equal(tombstones(a), 0);
});

test('sync turned off during a run: the run writes nothing more, and the next account starts clean', async () => {
  const a = await accountWith(600);
  const home = new Home('B');
  const b = await join(a, home);
  let writes;
  const api = b.engine.api;
  const pull = api.pull.bind(api);
  let n = 0;
  api.pull = async (...args) => {
    n += 1;
    const page = pull(...args);
    if (n === 2) {
      // The user turns sync off while the second page is on its way.
      await turnOff(b);
      writes = home.disk.files.writes;
    }
    return page;
  };
  const stopped = await b.sync().catch((e) => e);
  assert.ok(stopped instanceof Stopped, String(stopped?.stack));
  assert.equal(home.disk.files.writes, writes, 'no file written after Turn Off');
  assert.equal(await home.disk.state.load(), null, 'no state written after Turn Off');
  assert.equal(await home.disk.identity.load(), null);

  const again = await recover(a.kit, home);
  assert.equal(again.engine.state.lastSeq, 0);
  assert.deepEqual(again.engine.state.known, {});
  await again.sync();
  assert.equal(again.library.replies.length, 600);
  assert.equal(tombstones(a), 0);
});

test('a service that no longer has the account: the live socket’s next try finds out, and says so', async () => {
  const own = await startSyncServer({ port: 0 });
  const connect = (url, handlers) => openSocket(url, handlers, WebSocket);
  try {
    const p = await new Home('A').fresh(async (stores) => {
      const { SyncEngine } = await import('../../../web/src/sync/accounts.js');
      return (await SyncEngine.turnOn({ baseUrl: own.url, connect }, stores, 'A', 'linux')).engine;
    });
    const offs = [];
    const connections = [];
    p.engine.startLive(() => {}, (reason) => offs.push(reason), (connected) => connections.push(connected));
    for (let i = 0; i < 50 && !connections.includes(true); i++) await sleep(20);
    assert.ok(connections.includes(true), 'the live socket opened');
    // The service restarts empty: no account, no session, every socket dropped.
    own.accounts.clear();
    own.expireSessions();
    own.dropSockets();
    for (let i = 0; i < 400 && !offs.length; i++) await sleep(20);
    assert.deepEqual(offs, ['gone']);
    p.engine.stopLive();
  } finally {
    await own.close();
  }
});
