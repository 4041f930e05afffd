// Sync broken on purpose: devices over disks of their own (fault-kit.mjs)
// against the stand-in through a proxy that cuts, holds back, repeats or
// changes its answers, devices stopped at every write and started again over
// what their disk kept, and clocks that run ahead. Each case ends with the
// devices holding the same library, nothing lost, nothing sent twice.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { SyncEngine } from '../../../web/src/sync/accounts.js';
import { isNetworkError, syncLimits } from '../../../web/src/sync/api.js';
import { syncErrorText } from '../../../web/src/sync/control.js';
import { recordKey, sealRecord, x25519KeyPair } from '../../../web/src/sync/crypto.js';
import { base64urlDecode, base64urlEncode, utf8Encode } from '../../../web/src/base/helpers.js';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { startSyncProxy } from '../../standins/sync-proxy.mjs';
import { Home, Killed, faultWorld } from './fault-kit.mjs';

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

const { opts, reply, texts, ids, accountOf, tombstones, account, join, accountWith } = faultWorld(() => ({ server, proxy }));
const isLog = (method) => (r) => r.method === method && r.path.startsWith('/v1/log');

/** Seals and posts an envelope as a device holding the account's vault key would. */
async function postRaw(p, env, body) {
  const { kv } = p.engine.identity;
  const vault = base64urlDecode(p.engine.identity.vaultKeys[String(kv)]);
  const full = { kv, lane: 'library', ...env };
  if (body !== undefined) full.body = base64urlEncode(sealRecord(recordKey(vault), full.id, full.lane, utf8Encode(JSON.stringify(body))));
  return p.engine.api.push([full]);
}

/** Runs until a run succeeds (the fault rules having run out); the last result. */
async function syncUntilGood(p, tries = 5) {
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      return await p.sync();
    } catch (e) {
      last = e;
    }
  }
  throw last;
}

test('a joining device stopped at any write of its first pull, with or without its last file writes, ends with every reply and sends nothing', async () => {
  const a = await accountWith(1100); // three pages of the log
  const account = accountOf(a);
  const want = ids(a);

  // The writes of a first run that nothing stops: each page's files, then the state.
  const probe = await join(a);
  await probe.sync();
  const writes = probe.home.gate.log.length;
  assert.ok(writes >= 7, `writes of a first run: ${probe.home.gate.log.join(', ')}`);

  for (const lost of [false, true]) {
    for (let k = 1; k <= writes + 1; k++) {
      const why = `stopped before write ${k}${lost ? ', the last file writes lost' : ''}`;
      const home = new Home('B');
      let b = await join(a, home);
      home.gate.killAt = k;
      if (k <= writes) await assert.rejects(b.sync(), why);
      else await b.sync();
      if (lost) home.disk.files.loseLastWrites();
      const seq = account.seq;

      b = await home.start(opts());
      const again = await b.sync();
      assert.deepEqual(ids(b), want, why);
      assert.equal(again.pushed, 0, `${why}: nothing of A's comes back as B's own`);
      assert.equal(account.seq, seq, why);
      assert.equal(tombstones(a), 0, why);
      // What B saved agrees with what it knows: a third start finds nothing to do.
      b = await home.start(opts());
      assert.deepEqual(await b.sync().then((r) => [r.pushed, r.pulled]), [0, 0], why);
      assert.deepEqual(ids(b), want, why);
    }
  }
  await a.sync();
  assert.deepEqual(ids(a), want);
});

test('a device stopped at any write of a push sends each change once, and the other device gets them all', async () => {
  const a = await accountWith(20);
  const home = new Home('B');
  let b = await join(a, home);
  await b.sync();
  const account = accountOf(a);
  // 250 new replies (three batches), an edit and a deletion, saved by the user.
  const change = (p) => {
    for (let i = 0; i < 250; i++) p.library.replies.push(reply(`n${String(i).padStart(3, '0')}`, `new ${i}`));
    p.library.replies[0].text = 'edited on B';
    p.library.replies.splice(1, 1);
  };
  const probe = await join(a, new Home('P'));
  await probe.sync();
  const before = probe.home.gate.ops;
  change(probe);
  await probe.save();
  await probe.sync();
  const writes = probe.home.gate.ops - before;
  assert.ok(writes >= 6, probe.home.gate.log.slice(before).join(', '));
  const want = ids(probe);
  // The probe's changes are now the account's; each case makes them again on a copy of the account.
  for (let k = 1; k <= writes + 1; k++) {
    const fresh = await accountWith(20);
    const h = new Home('B');
    b = await join(fresh, h);
    await b.sync();
    const seq = accountOf(fresh).seq;
    change(b);
    await b.save();
    const from = h.gate.ops;
    h.gate.killAt = from + k;
    await b.sync().catch(() => {});
    b = await h.start(opts());
    await b.sync();
    assert.equal(accountOf(fresh).seq - seq, 252, `stopped before write ${k}: each change accepted once`);
    await fresh.sync();
    assert.deepEqual(ids(fresh), want, `stopped before write ${k}`);
    assert.deepEqual(ids(b), want, `stopped before write ${k}`);
  }
  assert.ok(account.seq > 0);
});

test('a device whose files cannot be written fails its runs, says so, and deletes nothing when started again', async () => {
  const a = await accountWith(600);
  const want = ids(a);
  const home = new Home('B');
  let b = await join(a, home);
  home.disk.files.full = true;
  const failed = await b.sync().catch((e) => e);
  assert.equal(failed.code, 'save-failed');
  assert.match(syncErrorText(failed), /^Couldn’t save synced changes: this computer’s storage for Lorvi is full\.$/);

  // Started again with the storage still full, then with room again.
  b = await home.start(opts());
  await assert.rejects(b.sync(), { code: 'save-failed' });
  assert.equal(tombstones(a), 0);
  home.disk.files.full = false;
  b = await home.start(opts());
  const r = await b.sync();
  assert.equal(r.pushed, 0);
  assert.deepEqual(ids(b), want);
  await a.sync();
  assert.deepEqual(ids(a), want);

  // A user's save that failed is written before the state that relies on it.
  b.library.replies.unshift(reply('mine', 'written at last'));
  home.disk.files.full = true;
  await assert.rejects(b.save());
  await assert.rejects(b.sync(), { code: 'save-failed' });
  assert.equal(accountOf(a).byId.has('mine'), false, 'nothing is sent that the files do not hold');
  home.disk.files.full = false;
  await b.sync();
  assert.equal(JSON.parse(home.disk.files.texts.library).replies[0].id, 'mine');
  await a.sync();
  assert.equal(a.library.replies[0].text, 'written at last');
});

test('a pull cut after its first page starts again after that page, and sends only what the user changed', async () => {
  const a = await accountWith(1100);
  const home = new Home('B');
  let b = await join(a, home);
  proxy.rule({ match: isLog('GET'), nth: 2, cut: 'mid' });
  const cut = await b.sync().catch((e) => e);
  assert.ok(isNetworkError(cut), String(cut));
  const firstPage = b.library.replies.length;
  assert.ok(firstPage >= 499 && firstPage < 1100, String(firstPage));

  // Meanwhile A edits a reply of that first page, and the user of B another.
  a.library.replies[10].text = 'newer, from A';
  await a.sync();
  b = await home.start(opts());
  assert.equal(b.library.replies.length, firstPage, 'the first page was saved with its position');
  b.library.replies.find((r) => r.id === 'r00020').text = 'changed on B';
  await b.save();
  const from = proxy.requests.length;
  const r = await b.sync();
  assert.equal(r.pushed, 1, 'only the user’s change is sent');
  const firstAsk = proxy.requests.slice(from).find(isLog('GET'));
  assert.notEqual(new URL(firstAsk.path, 'http://x').searchParams.get('after'), '0', 'the first page is not read again');
  await a.sync();
  assert.deepEqual(texts(b), texts(a));
  assert.equal(a.library.replies[10].text, 'newer, from A');
  assert.equal(a.library.replies[20].text, 'changed on B');
});

test('a second resync in one pull fails the run and removes nothing', async () => {
  const a = await accountWith(700);
  const b = await join(a);
  await b.sync();
  a.library.replies.push(reply('late', 'late one'));
  await a.sync();
  const resync = (body) => ({ ...body, envelopes: [], more: false, resync: true });
  // Every pull answers resync, the restarted one too; then a resync in the middle of a restarted read.
  for (const rule of [{ count: Infinity }, { nth: 2, count: 1 }]) {
    proxy.clear();
    if (rule.nth) proxy.rule({ match: isLog('GET'), count: 1, mangle: resync });
    proxy.rule({ match: isLog('GET'), mangle: resync, ...rule });
    await assert.rejects(b.sync(), { code: 'resync-again' });
    assert.equal(b.library.replies.length >= 700, true);
    assert.equal(tombstones(a), 0);
  }
  proxy.clear();
  await b.sync();
  assert.deepEqual(ids(b), ids(a));
});

test('a clock far ahead, on another device or here before a restart, never keeps an edit from the service', async () => {
  // An hour: beyond the clock skew the service allows for signed times (five
  // minutes), within the day a session token lasts, so B keeps talking to it.
  const ahead = 3600000;
  let skewB = 0;
  const a = await accountWith(3);
  const bHome = new Home('B');
  let b = await join(a, bHome, opts({ now: () => Date.now() + skewB }));
  await b.sync();
  skewB = ahead;
  // B, an hour ahead, edits r00001; A applies it and then edits it itself.
  b.library.replies[1].text = 'from B, an hour ahead';
  await b.sync();
  await a.sync();
  assert.equal(a.library.replies[1].text, 'from B, an hour ahead');
  assert.ok(a.engine.hlc.wall < Date.now() + ahead / 2, 'A’s clock was not dragged along');
  a.library.replies[1].text = 'from A, at the right time';
  const pushed = await a.sync();
  assert.equal(pushed.pushed, 1);
  await b.sync();
  assert.equal(b.library.replies[1].text, 'from A, at the right time');

  // B's clock is put right; its saved clock and its known times are an hour ahead.
  skewB = 0;
  b = await bHome.start(opts());
  b.library.replies[1].text = 'from B, clock put right';
  b.library.replies[2].text = 'another from B';
  assert.equal((await b.sync()).pushed, 2);
  await a.sync();
  assert.deepEqual(texts(a), texts(b));
  assert.equal(a.library.replies[1].text, 'from B, clock put right');
});

test('a near-future time with its counter at the top leaves the clock able to tick', async () => {
  const a = await accountWith(2);
  const b = await join(a);
  await b.sync();
  const order = a.engine.state.known.r00000.order;
  await postRaw(a, { id: 'r00000', ts: `${Date.now() + 2000}-zzzz-x` }, { v: 1, type: 'reply', data: { ...reply('r00000', 'stamped at the top'), order } });
  await b.sync();
  b.library.replies[0].text = 'edited right after';
  b.library.replies.push(reply('new', 'and a new one'));
  assert.equal((await b.sync()).pushed, 2);
  await a.sync();
  assert.deepEqual(texts(a), texts(b));
});

test('two devices adding at the same place settle on one order, then send nothing', async () => {
  const a = await accountWith(3);
  const b = await join(a);
  await b.sync();
  for (let round = 0; round < 3; round++) {
    // Both put a reply at the top before either hears of the other's: equal order keys.
    a.library.replies.unshift(reply(`a${round}`, `from A ${round}`));
    b.library.replies.unshift(reply(`b${round}`, `from B ${round}`));
    await a.engine.commit(a.library, a.history);
    await b.engine.commit(b.library, b.history);
    // Each settles the tie the same way (by id) and gives the same item the
    // same new key; the one copy each may send of it is the last.
    const pushes = [];
    for (let i = 0; i < 4; i++) pushes.push((await a.sync()).pushed, (await b.sync()).pushed);
    assert.deepEqual(ids(a), ids(b), `round ${round}`);
    assert.deepEqual(pushes.slice(5), [0, 0, 0], `round ${round}: ${pushes}`);
    assert.ok(pushes.reduce((x, y) => x + y) <= 4, `round ${round}: ${pushes}`);
  }
  for (const r of a.library.replies) assert.ok(a.engine.state.known[r.id].order.length < 8, a.engine.state.known[r.id].order);
});

test('records too large for the service are held back; the rest is sent and received', async () => {
  const pic = new Uint8Array(syncLimits.fileBytes + 1);
  const a = await accountWith(2);
  const home = new Home('B');
  const b = await join(a, home);
  await b.sync();
  await home.disk.media.write('big.png', pic);
  await home.disk.media.write('big.thumb.jpg', new Uint8Array(10));
  b.library.replies.push(
    reply('long', 'x'.repeat(120000)),
    reply('huge', '', { kind: 'image', media: { file: 'big.png', thumb: 'big.thumb.jpg', mime: 'image/png', w: 9, h: 9, bytes: pic.length } }),
    reply('refused', 'the service refuses this one'),
    reply('fine', 'an ordinary one'),
  );
  // A record small enough here that the service refuses all the same.
  proxy.rule({ match: (r) => isLog('POST')(r) && r.body.includes('"refused"'), replace: { status: 413, body: { error: 'too-large' } }, count: Infinity });
  a.library.replies.unshift(reply('fromA', 'sent by A meanwhile'));
  await a.sync();
  const r = await b.sync();
  assert.equal(r.pushed, 1);
  assert.deepEqual(r.problems.tooLarge.sort(), ['huge', 'long', 'refused']);
  assert.ok(ids(b).includes('fromA'), 'B still receives');
  assert.equal(server.requests.some((q) => q.method === 'PUT' && q.path.includes('big_png')), false, 'the large picture is never sent');
  await a.sync();
  assert.ok(ids(a).includes('fine'));
  assert.ok(!ids(a).includes('long'));
  // Held records are not tried again until they change; then they go.
  const posts = proxy.requests.filter(isLog('POST')).length;
  assert.equal((await b.sync()).pushed, 0);
  assert.equal(proxy.requests.filter(isLog('POST')).length, posts);
  b.library.replies.find((x) => x.id === 'long').text = 'short now';
  const after = await b.sync();
  assert.equal(after.pushed, 1);
  assert.deepEqual(after.problems.tooLarge.sort(), ['huge', 'refused']);
});

test('a page that says more but moves nowhere ends the pull', async () => {
  const a = await accountWith(3);
  const b = await join(a);
  await b.sync();
  const old = accountOf(a).log.slice(0, 2);
  proxy.rule({ match: isLog('GET'), count: Infinity, mangle: (body) => ({ ...body, envelopes: old.map(({ seq, ...e }) => e), more: true }) });
  const asks = proxy.requests.length;
  await b.sync();
  assert.ok(proxy.requests.slice(asks).filter(isLog('GET')).length <= 2);
  proxy.clear();
  proxy.rule({ match: isLog('GET'), count: Infinity, mangle: (body) => ({ ...body, envelopes: old, more: true }) });
  await b.sync();
  assert.ok(proxy.requests.slice(asks).filter(isLog('GET')).length <= 4);
});

test('a service that takes a request and never answers fails it in time, as a network failure', async () => {
  const fast = opts({ timeouts: { dataMs: 300, callMs: 200 } });
  const a = await accountWith(1);
  const home = new Home('B');
  await join(a, home);
  const b = await home.start(fast);
  for (const [match, call] of [[isLog('GET'), () => b.sync()], [(r) => r.path === '/v1/devices', () => b.engine.devices()]]) {
    proxy.clear();
    proxy.rule({ match, hang: true, count: Infinity });
    const t = Date.now();
    const e = await call().catch((x) => x);
    assert.ok(isNetworkError(e), String(e));
    assert.equal(syncErrorText(e), 'Can’t reach the sync server. Check your connection.');
    assert.ok(Date.now() - t < 5000);
  }
  proxy.clear();
  await b.sync();
  assert.deepEqual(ids(b), ids(a));
});

test('a device approved by one that missed a rotation gets the current key; one that cannot get it says so', async () => {
  const a = await accountWith(1);
  const d = await join(a, new Home('D'));
  await d.sync();
  const c = await join(a, new Home('C'));
  await a.engine.unlink(c.engine.deviceId); // A rotates to version 2; D has not heard of it
  a.library.replies.push(reply('v2', 'sealed with version 2'));
  await a.sync();
  assert.equal(d.engine.identity.kv, 1);

  const e = await join(d, new Home('E'));
  await e.sync();
  assert.equal(e.engine.identity.kv, 2);
  assert.ok(ids(e).includes('v2'));

  // F cannot get version 2 (the service withholds it): it says so and seals nothing with version 1.
  const f = await join(a, new Home('F'));
  delete f.engine.identity.vaultKeys['2'];
  f.engine.identity.kv = 1;
  const hide = { match: (r) => r.method === 'GET' && r.path === '/v1/keys', count: Infinity, mangle: (body) => ({ ...body, keys: body.keys.filter((k) => k.version !== 2) }) };
  proxy.rule(hide);
  f.library.replies.push(reply('fromF', 'not sealed with an old key'));
  const r = await f.sync();
  assert.deepEqual(r.problems.missingKeys, [2]);
  assert.ok(!ids(f).includes('v2'));
  assert.equal(accountOf(a).byId.has('fromF'), false);
  proxy.clear();
  const later = await f.sync();
  assert.deepEqual(later.problems.missingKeys, []);
  assert.ok(ids(f).includes('v2'), 'the kept record arrives once the key is there');
  assert.equal(accountOf(a).byId.get('fromF').kv, 2);
});

test('a recovery or a join that fails after the service listed the device leaves no device behind', async () => {
  const a = await account();
  const kit = await (async () => {
    const home = new Home('K');
    let kitOut;
    await home.fresh(async (stores) => {
      const on = await SyncEngine.turnOn(opts(), stores, 'K', 'linux');
      kitOut = on.kit;
      return on.engine;
    });
    return kitOut;
  })();
  const listed = () => [...server.accounts.get(kit.accountId).devices.values()].filter((d) => !d.removed).length;
  assert.equal(listed(), 1);
  proxy.rule({ match: (r) => r.method === 'POST' && r.path === '/v1/keys', replace: { status: 503, body: { error: 'busy' } } });
  const home = new Home('R');
  await assert.rejects(SyncEngine.recover(opts(), home.stores(null), kit.accountId, kit.code, 'R', 'linux'), { status: 503 });
  assert.equal(listed(), 1, 'the failed recovery removed its device');
  assert.equal(await home.disk.identity.load(), null);
  await SyncEngine.recover(opts(), home.stores(null), kit.accountId, kit.code, 'R', 'linux');
  assert.equal(listed(), 2, 'the retry adds one device');

  // A join whose identity cannot be stored (the keyring refused it).
  const before = [...accountOf(a).devices.values()].filter((d) => !d.removed).length;
  const jHome = new Home('J');
  jHome.disk.identity.save = async () => { throw new Error('keyring locked'); };
  await assert.rejects(join(a, jHome), /keyring locked/);
  assert.equal([...accountOf(a).devices.values()].filter((d) => !d.removed).length, before);
});

test('a picture that arrived damaged is fetched again later; a key entry that does not open is passed over', async () => {
  const pic = Uint8Array.from({ length: 300 }, (_, i) => i & 255);
  const aHome = new Home('A');
  const a = await aHome.fresh(async (stores) => (await SyncEngine.turnOn(opts(), stores, 'A', 'linux')).engine);
  await aHome.disk.media.write('p1.jpg', pic);
  await aHome.disk.media.write('p1.thumb.jpg', pic.slice(0, 40));
  a.library.replies.push(reply('pic', '', { kind: 'image', media: { file: 'p1.jpg', thumb: 'p1.thumb.jpg', mime: 'image/jpeg', w: 4, h: 4, bytes: pic.length } }));
  await a.sync();
  const home = new Home('B');
  const b = await join(a, home);
  // (both pulls of the run: a new device reads before and after it commits)
  proxy.rule({ match: (r) => r.method === 'GET' && r.path.startsWith('/v1/files/'), replace: { status: 200, body: { short: true } }, count: 2 });
  proxy.rule({ match: (r) => r.path === '/v1/keys', count: Infinity, mangle: (body) => ({ ...body, keys: [{ version: 7, sealed: 'AAAA' }, ...body.keys] }) });
  await b.sync();
  assert.ok(!ids(b).includes('pic'), 'not shown without its picture');
  await b.sync();
  assert.ok(ids(b).includes('pic'));
  assert.deepEqual(await home.disk.media.read('p1.jpg'), pic);
  await b.engine.refreshKeys();
});

test('a rotation is refused when the service gives a known device another key, and made once it no longer does', async () => {
  const a = await accountWith(1);
  const b = await join(a);
  const c = await join(a, new Home('C'));
  const stranger = base64urlEncode(x25519KeyPair().publicKey);
  const swap = proxy.rule({
    match: (r) => r.method === 'GET' && r.path === '/v1/keys',
    count: Infinity,
    mangle: (body) => ({ ...body, holders: body.holders.map((h) => (h.holder === b.engine.deviceId ? { ...h, sealKey: stranger } : h)) }),
  });
  const posts = () => proxy.requests.filter((r) => r.method === 'POST' && r.path === '/v1/keys').length;
  const before = posts();
  const refused = await a.engine.unlink(c.engine.deviceId).catch((e) => e);
  assert.equal(refused.code, 'key-changed');
  assert.equal(posts(), before, 'no key was sent to anyone');
  assert.equal(a.engine.state.rotationOwed, true);
  await assert.rejects(a.sync(), { code: 'key-changed' });
  assert.ok(swap.fired >= 2);
  proxy.clear();
  await a.sync();
  assert.equal(a.engine.identity.kv, 2);
  assert.equal(a.engine.state.rotationOwed, false);
  await b.sync();
  assert.equal(b.engine.identity.kv, 2);
});

test('an owed rotation stays owed when the rotation did not settle it', async () => {
  const a = await accountWith(0);
  a.engine.state.rotationOwed = true;
  a.engine.rotate = async () => 2; // a rotation that ran while another device was removed
  await a.engine.settleRotation();
  assert.equal(a.engine.state.rotationOwed, true);
});

test('a restart after applying remote deletions removes the same records, and the files never lose a record the state knows', async () => {
  const a = await accountWith(30);
  const home = new Home('B');
  let b = await join(a, home);
  await b.sync();
  a.library.replies.splice(0, 10);
  await a.sync();
  // Killed at every write of the pull that applies the ten tombstones, the last file writes lost too.
  for (let k = 1; k <= 4; k++) {
    b = await home.start(opts());
    home.gate.killAt = k;
    await b.sync().catch((e) => assert.ok(e instanceof Killed || e.code === 'save-failed', String(e)));
    home.disk.files.loseLastWrites();
    b = await home.start(opts());
    await b.sync();
    assert.deepEqual(ids(b), ids(a), `stopped before write ${k}`);
    assert.equal(accountOf(a).log.filter((e) => !e.deleted && e.lane === 'library').length, 21);
  }
});

test('the engine’s saved state is what it holds in memory', async () => {
  const a = await accountWith(40);
  const home = new Home('B');
  const b = await join(a, home);
  await b.sync();
  b.library.replies.splice(3, 2);
  b.library.replies.push(reply('n1', 'new'));
  b.history.keepDays = 7;
  await b.sync();
  a.library.replies[5].text = 'edited on A';
  await a.sync();
  await b.sync();
  const saved = await home.disk.state.load();
  const { clock, ...held } = JSON.parse(JSON.stringify(b.engine.state));
  const { clock: savedClock, ...kept } = saved;
  assert.deepEqual(kept, held);
  assert.ok(typeof savedClock === 'string' && savedClock !== '');
});
