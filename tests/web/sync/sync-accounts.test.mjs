// Sync accounts against the stand-in service: turning on, joining by link code,
// approving, unlinking with key rotation, recovering with the kit; and the
// live loop's reconnection waits on a fake clock.
import { test, before, after, mock } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { SyncEngine } from '../../../web/src/sync/accounts.js';
import { liveMethods } from '../../../web/src/sync/live.js';
import { SyncError, openSocket } from '../../../web/src/sync/api.js';
import { linkCode, newDevice } from '../../../web/src/sync/crypto.js';
import { MemoryMediaStore, MemoryStore } from '../../../web/src/sync/state-store.js';
import { startSyncServer } from '../../standins/sync-server.mjs';

let server;
before(async () => {
  server = await startSyncServer({ port: 0 });
});
after(() => server.close());

const connect = (url, handlers) => openSocket(url, handlers, WebSocket);
const options = (more = {}) => ({ baseUrl: server.url, connect, ...more });

/** One installation: its stores and its page data. */
function install() {
  return {
    stores: { identity: new MemoryStore(), state: new MemoryStore(), media: new MemoryMediaStore() },
    lib: { version: 2, updatedAt: 0, folders: [], replies: [] },
    hist: { version: 1, clips: [], keepDays: 30, updatedAt: 0 },
  };
}

const reply = (id, text) => ({
  id, kind: 'text', title: text, messages: [text], folderId: null, createdAt: 1000, updatedAt: 1000,
});

const settle = (ms = 150) => new Promise((r) => setTimeout(r, ms));
const logPosts = (from) => server.requests.slice(from).filter((r) => r.method === 'POST' && r.path === '/v1/log');

/** Joins a new installation to the account of `approver` through a link code. */
async function join(approver, name, linkOptions) {
  const it = install();
  const handle = await SyncEngine.startLink(options(), it.stores, name, 'linux', linkOptions);
  const waiting = handle.wait();
  assert.deepEqual(await approver.inspectLink(handle.qr), handle.device);
  assert.deepEqual(await approver.approveLink(handle.qr), handle.device);
  it.engine = await waiting;
  // The answer came on the link socket: no poll before or after it.
  await settle(50);
  assert.equal(server.requests.filter((r) => r.method === 'GET' && r.path === `/v1/link/${handle.session}/wait`).length, 0);
  return it;
}

test('turn on, join, unlink with rotation, recover', async () => {
  // A creates the account and adds a reply.
  const a = install();
  const on = await SyncEngine.turnOn(options(), a.stores, 'A', 'linux');
  a.engine = on.engine;
  assert.equal(on.kit.accountId, a.engine.identity.accountId);
  assert.match(on.kit.code, /^([0-9A-Z]{4}-){6}[0-9A-Z]{4}$/);
  assert.equal(on.kit.qr, `lorvi:recover:${on.kit.accountId}:${on.kit.code.replaceAll('-', '')}`);
  assert.deepEqual(a.stores.identity.value, a.engine.identity);
  assert.deepEqual(Object.keys(a.engine.identity.vaultKeys), ['1']);
  const account = server.accounts.get(on.kit.accountId);
  assert.deepEqual([...account.keys.get(1).keys()].sort(), [a.engine.deviceId, 'recovery'].sort());
  a.lib.replies.push(reply('r1', 'Thanks!'));
  assert.equal((await a.engine.sync(a.lib, a.hist)).pushed, 2); // the reply and the history settings

  // B joins through a code that A approves and gets the reply with the same order key.
  const b = await join(a.engine, 'B');
  assert.deepEqual(b.stores.identity.value, b.engine.identity);
  assert.equal(b.engine.identity.accountId, on.kit.accountId);
  assert.equal(b.engine.identity.kv, 1);
  await b.engine.sync(b.lib, b.hist);
  assert.deepEqual(b.lib.replies.map((r) => r.title), ['Thanks!']);
  assert.equal(b.engine.state.known.r1.order, a.engine.state.known.r1.order);

  // A's next run has nothing to say.
  let mark = server.requests.length;
  assert.equal((await a.engine.sync(a.lib, a.hist)).pushed, 0);
  assert.equal(logPosts(mark).length, 0);

  // A unlinks B: version 2 for A and "recovery" only; B hears it on its live socket.
  const offs = [];
  b.engine.startLive(() => {}, (reason) => {
    offs.push(reason);
    b.engine.signOut();
  });
  await settle();
  assert.ok(b.engine.live, 'B is connected');
  assert.deepEqual((await a.engine.devices()).map((d) => d.name).sort(), ['A', 'B']);
  await a.engine.unlink(b.engine.deviceId);
  assert.equal(a.engine.identity.kv, 2);
  assert.equal(a.stores.identity.value.kv, 2);
  assert.equal(account.current, 2);
  assert.deepEqual([...account.keys.get(2).keys()].sort(), [a.engine.deviceId, 'recovery'].sort());
  assert.equal(a.engine.state.rotationOwed, false);
  await settle();
  assert.deepEqual(offs, ['unlinked']);
  assert.equal(b.stores.identity.value, null);
  assert.equal(b.stores.state.value, null);
  assert.equal(b.engine.live, null);
  assert.deepEqual((await a.engine.devices()).map((d) => d.name), ['A']);

  // A writes under version 2; C recovers with the kit and reads everything.
  a.lib.replies.unshift(reply('r2', 'After rotation'));
  await a.engine.sync(a.lib, a.hist);
  const c = install();
  c.engine = await SyncEngine.recover(options(), c.stores, ` ${on.kit.accountId} `.trim(), on.kit.code.toLowerCase(), 'C', 'linux');
  assert.deepEqual(Object.keys(c.engine.identity.vaultKeys), ['1', '2']);
  assert.equal(c.engine.identity.kv, 2);
  assert.deepEqual(c.stores.identity.value, c.engine.identity);
  assert.ok(account.keys.get(1).has(c.engine.deviceId) && account.keys.get(2).has(c.engine.deviceId));
  await c.engine.sync(c.lib, c.hist);
  assert.deepEqual(c.lib.replies.map((r) => r.title), ['After rotation', 'Thanks!']);

  // A device that already holds a version cannot have it replaced (two rotations at once).
  await assert.rejects(c.engine.api.putKeys(2, [{ version: 2, holder: c.engine.deviceId, sealed: 'A'.repeat(123) }]),
    { status: 409, code: 'key-exists' });

  // The account is deleted from C: A hears it, and C is signed out.
  const aOffs = [];
  a.engine.startLive(() => {}, (reason) => aOffs.push(reason));
  await settle();
  await c.engine.deleteAccount();
  await settle();
  assert.deepEqual(aOffs, ['deleted']);
  assert.equal(c.stores.identity.value, null);
  assert.equal(server.accounts.has(on.kit.accountId), false);
});

test('an unlink whose rotation fails owes the rotation to the next run, before it pushes', async () => {
  const a = install();
  a.engine = (await SyncEngine.turnOn(options(), a.stores, 'A', 'linux')).engine;
  await a.engine.sync(a.lib, a.hist);
  const b = await join(a.engine, 'B');

  server.faults.failNext = { status: 503, error: 'busy', match: '/keys' };
  await assert.rejects(a.engine.unlink(b.engine.deviceId), { status: 503 });
  assert.equal(a.engine.identity.kv, 1);
  assert.equal(a.stores.state.value.rotationOwed, true, 'the mark is saved');

  // The next run rotates first: the new reply goes out sealed with version 2 only.
  a.lib.replies.push(reply('r1', 'Secret'));
  const mark = server.requests.length;
  await a.engine.sync(a.lib, a.hist);
  assert.equal(a.engine.identity.kv, 2);
  assert.equal(a.stores.state.value.rotationOwed, false);
  const paths = server.requests.slice(mark).map((r) => `${r.method} ${r.path}`);
  assert.ok(paths.indexOf('POST /v1/keys') < paths.indexOf('POST /v1/log'), paths.join(', '));
  const account = server.accounts.get(a.engine.identity.accountId);
  assert.equal(account.byId.get('r1').kv, 2);

  // Two rotations asked for at once run one after the other instead of both claiming version 3.
  assert.deepEqual(await Promise.all([a.engine.rotate(), a.engine.rotate()]), [3, 4]);
  assert.equal(a.stores.identity.value.kv, 4);
});

test('recovery and joining store nothing until their last service call succeeded', async () => {
  const a = install();
  const on = await SyncEngine.turnOn(options(), a.stores, 'A', 'linux');
  a.engine = on.engine;

  // Recovery: the kit's key entries for the new device cannot be posted.
  const c = install();
  server.faults.failNext = { status: 503, error: 'busy', match: '/keys' };
  await assert.rejects(SyncEngine.recover(options(), c.stores, on.kit.accountId, on.kit.code, 'C', 'linux'), { status: 503 });
  assert.equal(c.stores.identity.value, null);
  assert.equal(c.stores.state.value, null);
  // A wrong code or a typo never reaches that far.
  await assert.rejects(SyncEngine.recover(options(), c.stores, on.kit.accountId, on.kit.code.slice(0, -1), 'C', 'linux'),
    { message: 'A recovery code has 28 characters' });
  const other = on.kit.code.replace(/^./, (ch) => (ch === '0' ? '1' : '0'));
  await assert.rejects(SyncEngine.recover(options(), c.stores, on.kit.accountId, other, 'C', 'linux'), /typo|bad-proof|match/);
  assert.equal(c.stores.identity.value, null);

  // Join: approved, but the new device's first session request fails.
  const b = install();
  const handle = await SyncEngine.startLink(options(), b.stores, 'B', 'linux');
  const waiting = handle.wait();
  server.faults.failNext = { status: 503, error: 'busy', match: '/session' };
  await a.engine.approveLink(handle.qr);
  await assert.rejects(waiting, { status: 503 });
  assert.equal(b.stores.identity.value, null);
  assert.equal(b.stores.state.value, null);
});

test('link codes: checks before approval, polling, cancel and expiry', async () => {
  const a = install();
  a.engine = (await SyncEngine.turnOn(options(), a.stores, 'A', 'linux')).engine;

  // Without a socket opener the join polls; an approval completes it.
  const b = install();
  const polled = await SyncEngine.startLink(options({ connect: null }), b.stores, 'B', 'linux', { pollMs: 50 });
  const waiting = polled.wait();
  assert.equal(polled.wait(), waiting, 'one wait per join');
  await settle(120);
  const stranger = newDevice('X', 'linux').record;
  await assert.rejects(a.engine.approveLink('lorvi:link:nope'),
    { status: 400, code: 'not-a-link', message: 'That isn’t a Lorvi code.' });
  await assert.rejects(a.engine.approveLink(linkCode(polled.session, stranger.sealKey, polled.device.signKey)),
    { status: 409, code: 'mismatch', message: 'That code doesn’t match what the server holds, so it wasn’t approved.' });
  await a.engine.approveLink(`  ${polled.qr}\n`);
  await assert.rejects(a.engine.inspectLink(polled.qr), { status: 409, code: 'already-approved' });
  const engine = await waiting;
  assert.equal(engine.identity.accountId, a.engine.identity.accountId);
  assert.ok(server.requests.filter((r) => r.path.endsWith(`/link/${polled.session}/wait`)).length >= 2);

  // Unlinking this device only signs it out: no rotation.
  await engine.unlink(engine.deviceId);
  assert.equal(b.stores.identity.value, null);
  assert.equal(b.stores.state.value, null);
  assert.equal(server.accounts.get(a.engine.identity.accountId).current, 1);

  // Cancelled before the link socket has even opened.
  const c0 = await SyncEngine.startLink(options(), install().stores, 'C', 'linux');
  const w0 = c0.wait();
  c0.cancel();
  await assert.rejects(w0, { status: 410, code: 'cancelled' });

  // Cancelled while polling.
  const c1 = await SyncEngine.startLink(options({ connect: null }), install().stores, 'C', 'linux', { pollMs: 50 });
  const w1 = c1.wait();
  c1.cancel();
  await assert.rejects(w1, { status: 410, code: 'cancelled', message: 'That code expired. Show a new one.' });

  // Cancelled while the link socket is open.
  const c2 = await SyncEngine.startLink(options(), install().stores, 'C', 'linux');
  const w2 = c2.wait();
  await settle();
  c2.cancel();
  await assert.rejects(w2, { status: 410, code: 'cancelled' });

  // A socket that opens and never speaks: the wait still ends at the session's expiry.
  let closedByClient = 0;
  const silent = (url, handlers) => ({
    close() {
      closedByClient += 1;
      queueMicrotask(() => handlers.close());
    },
  });
  // The client's clock runs 299.5 s ahead, so the 5-minute session has half a second left.
  const ahead = () => Date.now() + 299500;
  const c3 = await SyncEngine.startLink(options({ connect: silent, now: ahead }), install().stores, 'C', 'linux');
  const started = Date.now();
  await assert.rejects(c3.wait(), { status: 410, code: 'expired', message: 'That code expired. Show a new one.' });
  assert.ok(Date.now() - started < 3000);
  assert.equal(closedByClient, 1);

  // An unknown session while polling ends the wait with the service's 404.
  const c4 = await SyncEngine.startLink(options({ connect: null }), install().stores, 'C', 'linux', { pollMs: 50 });
  server.links.delete(c4.session);
  await assert.rejects(c4.wait(), (e) => e instanceof SyncError && e.status === 404);
});

test('live loop: reconnection waits on a fake clock, frames, off reasons', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 });
  t.after(() => mock.timers.reset());
  const flush = () => new Promise((r) => setImmediate(r));

  /** A loop over a socket opener that records each connection and closes each socket at once. */
  function loop({ urlError } = {}) {
    const opened = [];
    opened.autoClose = true;
    const engine = {
      ...liveMethods,
      state: { lastSeq: 5 },
      api: {
        connect(url, handlers) {
          opened.push({ at: Date.now(), handlers });
          if (opened.autoClose) queueMicrotask(() => handlers.close());
          return { close() {} };
        },
        async socketUrl() {
          if (urlError) throw urlError;
          return 'ws://live';
        },
      },
    };
    return { engine, opened };
  }
  const runFor = async (seconds) => {
    for (let i = 0; i < seconds; i++) {
      mock.timers.tick(1000);
      await flush();
    }
  };

  const { engine, opened } = loop();
  const entries = [];
  const offs = [];
  engine.startLive(() => entries.push(Date.now()), (r) => offs.push(r));
  await flush();
  engine.startLive(() => {}, () => {}); // already running: no second socket
  await runFor(62);
  assert.deepEqual(opened.map((o) => o.at / 1000), [0, 1, 3, 7, 15, 31, 61]);
  engine.startLive(() => {}, () => {}); // waiting to reconnect: still one loop
  await flush();
  assert.equal(opened.length, 7);

  // A frame resets the wait to 1 s; only a seq beyond lastSeq asks for a run.
  opened.autoClose = false;
  await runFor(30); // the eighth connection, at 91 s, stays open
  const last = opened.at(-1).handlers;
  assert.equal(opened.length, 8);
  last.message('{"seq":5}');
  last.message('not json');
  last.message('{"seq":6}');
  assert.deepEqual(entries, [Date.now()]);
  opened.autoClose = true;
  const closedAt = Date.now() / 1000;
  last.close();
  await runFor(10);
  assert.deepEqual(opened.slice(8).map((o) => o.at / 1000 - closedAt), [1, 3, 7]);

  // {unlinked} and {gone} end the loop with their reasons.
  opened.at(-1).handlers.message('{"unlinked":true}');
  assert.deepEqual(offs, ['unlinked']);
  const count = opened.length;
  await runFor(60);
  assert.equal(opened.length, count, 'no reconnection after the loop ended');

  const gone = loop();
  const goneOffs = [];
  gone.engine.startLive(() => {}, (r) => goneOffs.push(r));
  await flush();
  gone.opened[0].handlers.message('{"gone":true}');
  assert.deepEqual(goneOffs, ['deleted']);

  // A connection error meaning this device was unlinked ends the loop too.
  const refused = loop({ urlError: new SyncError(403, 'unlinked', 'This device was unlinked.') });
  const refusedOffs = [];
  refused.engine.startLive(() => {}, (r) => refusedOffs.push(r));
  await flush();
  assert.deepEqual(refusedOffs, ['unlinked']);
  assert.equal(refused.opened.length, 0);

  // stopLive cancels a pending reconnection.
  const stopped = loop();
  stopped.engine.startLive(() => {}, () => {});
  await flush();
  stopped.engine.stopLive();
  await runFor(5);
  assert.equal(stopped.opened.length, 1);
});
