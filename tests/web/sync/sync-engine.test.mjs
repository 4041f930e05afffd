// The sync engine's run against the stand-in service: two or three devices
// over separate in-memory stores keep one library and history between them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { SyncEngine } from '../../../web/src/sync/accounts.js';
import { SyncApi } from '../../../web/src/sync/api.js';
import {
  buildRecords, isPageMedia, pictureSize, sameAsCopy, shrinkPicture, sortLibrary, withoutFileKeys,
} from '../../../web/src/sync/engine.js';
import { MemoryMediaStore, MemoryStore, emptySyncState } from '../../../web/src/sync/state-store.js';
import { contentHash, fileIdOf, recordKey, sealRecord } from '../../../web/src/sync/crypto.js';
import { base64urlDecode, base64urlEncode, utf8Encode } from '../../../web/src/base/helpers.js';
import { startSyncServer } from '../../standins/sync-server.mjs';

let server;
before(async () => {
  server = await startSyncServer({ port: 0 });
});
after(() => server.close());

const newStores = (files) => ({ identity: new MemoryStore(), state: new MemoryStore(), media: new MemoryMediaStore(files) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const day = 86400000;

function device(engine, stores, library = { version: 2, folders: [], replies: [] }, history = { version: 1, clips: [], keepDays: 30 }) {
  return { engine, stores, library, history, sync: () => engine.sync(library, history) };
}

/** A new account; its first device. */
async function first(files) {
  const stores = newStores(files);
  const { engine, kit } = await SyncEngine.turnOn({ baseUrl: server.url }, stores, 'First', 'linux');
  return { ...device(engine, stores), kit };
}

/** A device joined through a link code that `approver` approves. */
async function join(approver, files) {
  const stores = newStores(files);
  const handle = await SyncEngine.startLink({ baseUrl: server.url }, stores, 'Second', 'linux', { pollMs: 10 });
  const joined = handle.wait();
  await approver.engine.approveLink(handle.qr);
  return device(await joined, stores);
}

const logPosts = () => server.requests.filter((r) => r.method === 'POST' && r.path === '/v1/log').length;
const reply = (id, text, extra = {}) => ({ id, folderId: 'f1', title: text, text, kind: 'text', updatedAt: 1, createdAt: 1, ...extra });
const folder = (id, name) => ({ id, name, color: 'sand' });
const texts = (d) => d.library.replies.map((r) => r.text);
const accountOf = (d) => server.accounts.get(d.engine.identity.accountId);

/** Seals and posts an envelope as a device holding vault key version 1 would. */
async function postRaw(d, env, body) {
  const vault = base64urlDecode(d.engine.identity.vaultKeys['1']);
  const full = { kv: 1, lane: 'library', ...env };
  if (body !== undefined) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    full.body = base64urlEncode(sealRecord(recordKey(vault), full.id, full.lane, utf8Encode(text)));
  }
  return d.engine.api.push([full]);
}

test('a second device gets the library in the same order, and a run with no change posts nothing', async () => {
  const a = await first();
  a.library.folders.push(folder('f1', 'Work'));
  a.library.replies.push(reply('r1', 'one'), reply('r2', 'two'), reply('r3', 'three'));
  a.history.keepDays = 7;
  a.history.clips.push({ id: 'c1', text: 'copied', at: 1000, kind: 'text' }, { id: 'c2', text: 'pinned', at: 900, kind: 'text', pinned: true });
  const firstRun = await a.sync();
  assert.equal(firstRun.pushed, 7); // folder, 3 replies, 2 clips, settings

  const b = await join(a);
  const got = await b.sync();
  assert.equal(got.pushed, 0, 'a new device reads the account first and sends back nothing of its own');
  assert.deepEqual(texts(b), ['one', 'two', 'three']);
  assert.deepEqual(b.library.folders, a.library.folders);
  assert.equal(b.history.keepDays, 7, 'the joining device takes the account’s retention, not its own default');
  assert.deepEqual(b.history.clips.map((c) => c.id), ['c1', 'c2']);
  for (const id of ['f1', 'r1', 'r2', 'r3']) assert.equal(b.engine.state.known[id].order, a.engine.state.known[id].order);
  const env = accountOf(a).log.find((e) => e.id === 'c1');
  assert.equal(env.expiresAt, 1000 + 7 * day);
  assert.equal(accountOf(a).log.find((e) => e.id === 'c2').expiresAt, undefined);

  const posts = logPosts();
  const saves = a.stores.state.saves;
  const again = await a.sync();
  assert.deepEqual(again, { pushed: 0, pulled: 0, library: false, history: false, capacityLow: false, problems: { tooLarge: [], waiting: [], missingKeys: [] } });
  assert.equal(logPosts(), posts);
  assert.equal(a.stores.state.saves, saves + 1, 'the state is saved once, at the end of the pull');
});

test('moving, editing and deleting send one envelope each, and the other device follows', async () => {
  const a = await first();
  a.library.folders.push(folder('f1', 'Work'));
  a.library.replies.push(reply('r1', 'one'), reply('r2', 'two'), reply('r3', 'three'), reply('r4', 'four'));
  await a.sync();
  const b = await join(a);
  await b.sync();

  a.library.replies.unshift(a.library.replies.pop()); // four to the front
  assert.equal((await a.sync()).pushed, 1);
  a.library.folders[0].name = 'Office';
  assert.equal((await a.sync()).pushed, 1);
  a.library.replies.splice(1, 1); // delete "one"
  assert.equal((await a.sync()).pushed, 1);
  assert.equal(accountOf(a).log.find((e) => e.id === 'r1').deleted, true);

  const pulled = await b.sync();
  assert.deepEqual([pulled.pulled, pulled.library, pulled.history], [3, true, false]);
  assert.deepEqual(texts(b), ['four', 'two', 'three']);
  assert.equal(b.library.folders[0].name, 'Office');

  // Re-added elsewhere, then deleted again: a new tombstone with a newer time.
  const oldTs = b.engine.state.known.r1.ts;
  b.library.replies.push(reply('r1', 'one again'));
  await b.sync();
  await a.sync();
  assert.deepEqual(texts(a), ['four', 'two', 'three', 'one again']);
  a.library.replies.pop();
  assert.equal((await a.sync()).pushed, 1);
  await b.sync();
  assert.deepEqual(texts(b), ['four', 'two', 'three']);
  assert.ok(b.engine.state.known.r1.ts > oldTs && b.engine.state.known.r1.deleted);
});

test('a concurrent edit settles on the newer write on both devices, whichever pushes first', async () => {
  for (const newerFirst of [false, true]) {
    const a = await first();
    a.library.replies.push(reply('r1', 'original'));
    await a.sync();
    const b = await join(a);
    await b.sync();

    a.library.replies[0].text = 'older edit';
    await a.engine.commit(a.library, a.history);
    await sleep(3);
    b.library.replies[0].text = 'newer edit';
    await b.engine.commit(b.library, b.history);

    const order = newerFirst ? [b, a, b] : [a, b, a];
    for (const d of order) await d.sync();
    assert.deepEqual([texts(a), texts(b)], [['newer edit'], ['newer edit']], `newer first: ${newerFirst}`);
    assert.deepEqual(a.engine.state.pending, {});
    assert.deepEqual(b.engine.state.pending, {});
    assert.equal(a.engine.state.known.r1.hash, b.engine.state.known.r1.hash);
  }
});

test('pushes go in batches of 100 oldest first and pulls read pages of 500', async () => {
  const a = await first();
  for (let i = 0; i < 620; i++) a.library.replies.push(reply(`r${String(i).padStart(4, '0')}`, `text ${i}`));
  const posts = logPosts();
  assert.equal((await a.sync()).pushed, 621);
  assert.equal(logPosts() - posts, 7);
  const log = accountOf(a).log;
  assert.deepEqual(log.map((e) => e.ts), log.map((e) => e.ts).slice().sort(), 'the log holds them in time order');

  const b = await join(a);
  const pulls = server.requests.filter((r) => r.path.startsWith('/v1/log?')).length;
  await b.engine.pull(b.library, b.history);
  assert.equal(server.requests.filter((r) => r.path.startsWith('/v1/log?')).length - pulls, 2);
  assert.deepEqual(texts(b), texts(a));
  assert.equal(b.engine.lastSeq, accountOf(a).seq);
});

test('pictures arrive with identical bytes; a shrunk upload is described as sent', async () => {
  const png = (w, h, extra) => {
    const b = new Uint8Array(33 + extra);
    b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
    new DataView(b.buffer).setUint32(16, w);
    new DataView(b.buffer).setUint32(20, h);
    for (let i = 33; i < b.length; i++) b[i] = i & 255;
    return b;
  };
  const big = png(2048, 1536, 500); // what the media store hands out for upload after shrinking
  const small = png(300, 200, 80);
  const thumb = Uint8Array.from({ length: 120 }, (_, i) => (i * 7) & 255);
  const a = await first({ 'pic1.png': small, 'pic1.thumb.jpg': thumb, 'pic2.png': big, 'pic2.thumb.jpg': thumb });
  const media = (id, w, h, bytes) => ({ file: `${id}.png`, thumb: `${id}.thumb.jpg`, mime: 'image/png', w, h, bytes });
  a.library.replies.push(
    reply('r1', '', { kind: 'image', media: media('pic1', 300, 200, small.length) }),
    reply('r2', '', { kind: 'image', media: media('pic2', 4000, 3000, 9_000_000) }),
  );
  await a.sync();
  assert.equal(server.requests.filter((r) => r.method === 'PUT' && r.path.startsWith('/v1/files/')).length >= 4, true);

  const b = await join(a);
  await b.sync();
  assert.deepEqual(b.stores.media.files.get('pic1.png'), small);
  assert.deepEqual(b.stores.media.files.get('pic1.thumb.jpg'), thumb);
  assert.deepEqual(b.stores.media.files.get('pic2.png'), big);
  assert.deepEqual(b.library.replies[0].media, a.library.replies[0].media);
  assert.deepEqual(b.library.replies[1].media, media('pic2', 2048, 1536, big.length));

  // An edit of the shrunk reply keeps describing the uploaded file; nothing is uploaded twice.
  const puts = server.requests.filter((r) => r.method === 'PUT').length;
  a.library.replies[1].title = 'Big one';
  await a.sync();
  await b.sync();
  assert.equal(server.requests.filter((r) => r.method === 'PUT').length, puts);
  assert.equal(b.library.replies[1].title, 'Big one');
  assert.deepEqual(b.library.replies[1].media, media('pic2', 2048, 1536, big.length));
  // A third device that already has the files downloads nothing.
  const c = await join(a, { 'pic1.png': small, 'pic1.thumb.jpg': thumb, 'pic2.png': big, 'pic2.thumb.jpg': thumb });
  const gets = server.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/v1/files/')).length;
  await c.sync();
  assert.equal(server.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/v1/files/')).length, gets);
  assert.equal(c.library.replies.length, 2);
});

test('a picture download that fails is tried again at the next run and loses no local edit', async () => {
  const pic = Uint8Array.from({ length: 64 }, (_, i) => i);
  const a = await first({ 'p9.jpg': pic, 'p9.thumb.jpg': pic });
  a.library.replies.push(reply('r1', 'plain'));
  await a.sync();
  const b = await join(a);
  await b.sync();

  a.library.replies[0] = reply('r1', '', { kind: 'image', media: { file: 'p9.jpg', thumb: 'p9.thumb.jpg', mime: 'image/jpeg', w: 8, h: 8, bytes: 64 } });
  a.library.replies.push(reply('r2', 'also new'));
  await a.sync();
  b.library.replies[0].title = 'edited here first';
  await b.engine.commit(b.library, b.history);
  b.engine.state.pending.r1.ts = '0000000000001-0000-x'; // older than the picture reply
  b.engine.state.known.r1.ts = '0000000000001-0000-x';

  server.faults.failNext = { status: 503, error: 'busy', match: '/files/', count: 1 };
  const failed = await b.engine.pull(b.library, b.history);
  assert.equal(failed.pulled, 1, 'the other records still arrive');
  assert.deepEqual(texts(b), ['plain', 'also new']);
  assert.equal(b.library.replies[0].title, 'edited here first');
  assert.ok(b.engine.state.pending.r1, 'the local edit stays pending while the picture is missing');
  assert.equal(b.stores.media.files.has('p9.jpg'), false);

  const saved = await b.stores.state.load();
  assert.ok(saved.retry.r1, 'the failed record is remembered for the next run');
  assert.deepEqual(b.engine.problems().waiting, [{ id: 'r1', name: '' }], 'and listed as waiting');
  await b.engine.pull(b.library, b.history);
  assert.deepEqual(b.engine.problems().waiting, []);
  assert.equal(b.library.replies[0].kind, 'image');
  assert.deepEqual(b.stores.media.files.get('p9.jpg'), pic);
  assert.equal(b.engine.state.pending.r1, undefined);
  assert.deepEqual(b.engine.state.retry, {});

  // A 404 is no failure: the record arrives without its file.
  const c = await join(a);
  server.faults.failNext = { status: 404, error: 'no-file', match: '/files/', count: 2 };
  await c.sync();
  assert.equal(c.library.replies.find((r) => r.id === 'r1').kind, 'image');
  assert.equal(c.stores.media.files.has('p9.jpg'), false);
});

test('pulled pictures with names, ids or types the page does not make are refused', async () => {
  const a = await first();
  await a.sync();
  const b = await join(a);
  await b.sync();
  const good = { file: 'abc.png', thumb: 'abc.thumb.jpg', mime: 'image/png', w: 1, h: 1, bytes: 1, fileId: 'abc_png', thumbId: 'abc_thumb_jpg' };
  const cases = {
    'a path for a name': { ...good, file: '../abc.png', fileId: fileIdOf('../abc.png') },
    'file id of another name': { ...good, fileId: 'other_png' },
    'thumbnail of another picture': { ...good, thumb: 'xyz.thumb.jpg', thumbId: 'xyz_thumb_jpg' },
    'a type that is no picture': { ...good, mime: 'text/html' },
    'an extension that does not fit the type': { ...good, mime: 'image/gif' },
  };
  let n = 0;
  for (const [why, media] of Object.entries(cases)) {
    assert.equal(isPageMedia(media), false, why);
    const id = `bad${n++}`;
    await postRaw(a, { id, ts: a.engine.hlc.next() }, { v: 1, type: 'reply', data: { ...reply(id, why), media } });
  }
  assert.equal(isPageMedia(good), true);
  await postRaw(a, { id: 'ok1', ts: a.engine.hlc.next() }, { v: 1, type: 'reply', data: reply('ok1', 'fine') });
  const got = await b.sync();
  assert.equal(got.pulled, 1);
  assert.deepEqual(texts(b), ['fine']);
  assert.equal(b.stores.media.files.size, 0);
});

test('remote times: only an opened record moves the clock, and never beyond the allowed skew', async () => {
  const a = await first();
  await a.sync();
  const b = await join(a);
  await b.sync();
  const soon = Date.now() + 60000;
  const wall = () => b.engine.hlc.wall;
  await postRaw(a, { id: 'r-garbage', ts: `${soon}-0000-zz` }, 'not sealed');
  await a.engine.api.push([{ id: 'r-noise', lane: 'library', ts: `${soon + 1}-0000-zz`, kv: 1, body: 'AAAA' }]);
  await postRaw(a, { id: 'r-far', ts: '9999999999999-zzzz-x' }, { v: 1, type: 'reply', data: reply('r-far', 'from the future') });
  await b.sync();
  assert.ok(wall() < soon, 'unopened bodies and far-future times leave the clock alone');
  assert.deepEqual(texts(b), ['from the future'], 'the far-future record itself still applies');

  await postRaw(a, { id: 'r-soon', ts: `${soon}-0003-zz` }, { v: 1, type: 'reply', data: reply('r-soon', 'a little ahead') });
  await b.sync();
  assert.equal(wall(), soon, 'a time within the skew is followed');
  assert.ok(b.engine.hlc.next() > `${soon}-0003-zz`);

  // A clock saved far ahead by an older version does not survive a restart either.
  const restarted = new SyncEngine(b.engine.api, b.engine.identity, { ...emptySyncState(), clock: '9999999999999-0000-x' }, b.stores);
  assert.ok(restarted.hlc.next() < '9999999999999');
});

test('a page that says more but brings nothing ends the pull', async () => {
  const api = new SyncApi({ baseUrl: 'http://127.0.0.1:9' });
  const engine = new SyncEngine(api, { deviceId: 'D'.repeat(16), vaultKeys: {}, kv: 1 }, { ...emptySyncState(), lastSeq: 4 }, newStores());
  let calls = 0;
  api.pull = async () => {
    calls += 1;
    if (calls > 3) throw new Error('looping');
    return { envelopes: [], more: true, seq: 90, kv: 1 };
  };
  const out = await engine.pull({ folders: [], replies: [] }, { clips: [] });
  assert.equal(calls, 1);
  assert.equal(out.pulled, 0);
  assert.equal(engine.lastSeq, 4, 'the claimed head is not trusted');
});

test('a resync sends again what the restarted log lacks, and deletes only what it holds a tombstone of', async () => {
  const a = await first();
  a.library.replies.push(reply('r1', 'stays'), reply('r2', 'lost by the service'), reply('r3', 'edited here'), reply('r5', 'deleted elsewhere'));
  await a.sync();
  const b = await join(a);
  await b.sync();
  a.library.replies.pop(); // r5 goes, with a tombstone
  await a.sync();
  // The service comes back from an older copy: r2 and r3 are gone from its log.
  const account = accountOf(a);
  for (const id of ['r2', 'r3']) {
    const e = account.byId.get(id);
    account.log.splice(account.log.indexOf(e), 1);
    account.byId.delete(id);
  }
  a.library.replies.push(reply('r4', 'new'));
  await a.sync();
  b.library.replies[2].text = 'edited here, not pushed yet';
  await b.engine.commit(b.library, b.history);

  server.faults.resync = true;
  const out = await b.sync();
  assert.equal(server.faults.resync, false);
  assert.deepEqual(texts(b), ['stays', 'lost by the service', 'edited here, not pushed yet', 'new']);
  assert.equal(out.pushed, 2, 'the record the service lost and the local edit go back to it');
  assert.deepEqual(['r2', 'r3'].map((id) => account.byId.has(id)), [true, true]);
  await a.sync();
  assert.deepEqual(texts(a), texts(b));
  // A service that answers resync on every pull loses nothing either.
  for (let i = 0; i < 3; i++) {
    server.faults.resync = true;
    await b.sync();
  }
  assert.deepEqual(texts(b), ['stays', 'lost by the service', 'edited here, not pushed yet', 'new']);
  assert.deepEqual(b.engine.state.pending, {});
});

test('an owed key rotation happens before anything is pushed, and the other device refreshes its keys', async () => {
  const a = await first();
  a.library.replies.push(reply('r1', 'one'));
  await a.sync();
  const b = await join(a);
  await b.sync();

  a.engine.state.rotationOwed = true;
  a.library.replies[0].text = 'after rotation';
  server.faults.failNext = { status: 503, error: 'busy', match: '/keys' };
  const posts = logPosts();
  await assert.rejects(a.sync(), { status: 503 });
  assert.equal(logPosts(), posts, 'nothing is sealed with the old key while a rotation is owed');
  assert.equal((await a.stores.state.load()).rotationOwed, true);

  await a.sync();
  assert.equal(a.engine.identity.kv, 2);
  assert.equal(a.engine.state.rotationOwed, false);
  assert.equal(accountOf(a).log.find((e) => e.id === 'r1').kv, 2);
  await b.sync();
  assert.equal(b.engine.identity.kv, 2);
  assert.deepEqual(texts(b), ['after rotation']);
});

test('commit: clips expire with the retention, pinned ones never; the settings record is never deleted', async () => {
  const engine = new SyncEngine(new SyncApi({ baseUrl: 'http://127.0.0.1:9' }), { deviceId: 'D'.repeat(16), vaultKeys: {}, kv: 1 }, null, newStores());
  const lib = { folders: [], replies: [] };
  const hist = { clips: [{ id: 'c1', text: 'a', at: 5 }, { id: 'c2', text: 'b', at: 6, pinned: true }], keepDays: 30 };
  assert.equal(await engine.commit(lib, hist), 3);
  engine.state.pending = {};
  hist.keepDays = 7;
  assert.equal(await engine.commit(lib, hist), 2);
  assert.deepEqual(Object.keys(engine.state.pending).sort(), ['c1', 'settings-history']);
  assert.equal(engine.state.pending.c1.expiresAt, 5 + 7 * day);
  engine.state.pending = {};
  hist.clips = [];
  assert.equal(await engine.commit(lib, hist), 2);
  assert.ok(engine.state.known['settings-history'] && !engine.state.known['settings-history'].deleted);
  assert.equal(await engine.commit(lib, hist), 0, 'tombstones are not repeated');
  engine.state.known.x1 = { ts: '0000000000001-0000-z', hash: 'h', lane: 'library', type: 'sticker' };
  lib.folders.push({ id: 'f1', name: 'New' });
  assert.equal(await engine.commit(lib, hist), 1, 'a record of a type this device does not know is left alone');
});

test('record hashes leave out wrapped file keys; sortLibrary orders by known keys, unknown last', () => {
  const media = { file: 'a.png', thumb: 'a.thumb.jpg', mime: 'image/png', w: 1, h: 1, bytes: 3 };
  const [rec] = buildRecords({ folders: [], replies: [reply('r1', 'x', { media })] }, { clips: [] }, new Map()).filter((r) => r.type === 'reply');
  const sealedForm = { ...rec.data, media: { ...rec.data.media, fileKey: 'k1', thumbKey: 'k2' } };
  assert.equal(contentHash(withoutFileKeys(sealedForm)), rec.hash);
  assert.deepEqual(rec.files, ['a_png', 'a_thumb_jpg']);

  const lib = { folders: [], replies: [{ id: 'u1' }, { id: 'b' }, { id: 'u2' }, { id: 'a' }] };
  sortLibrary(lib, { a: { order: 'V' }, b: { order: 'k' } });
  assert.deepEqual(lib.replies.map((r) => r.id), ['a', 'b', 'u1', 'u2']);
});

test('a record counts as unchanged only when its JSON would read the same', () => {
  const live = { id: 'r1', more: ['a', 'b'], media: { file: 'x.png', w: 3 }, n: 0 };
  const copy = JSON.parse(JSON.stringify(live));
  const cases = [
    [(r) => r, true],
    [(r) => ({ n: r.n, media: r.media, more: r.more, id: r.id }), true], // key order is not content
    [(r) => ({ ...r, media: { ...r.media, w: 4 } }), false],
    [(r) => ({ ...r, more: ['a'] }), false],
    [(r) => ({ ...r, extra: 1 }), false],
    [(r) => ({ ...r, extra: undefined }), false],
    [(r) => ({ ...r, n: '0' }), false],
    [(r) => ({ ...r, more: { 0: 'a', 1: 'b' } }), false],
  ];
  for (const [change, same] of cases) assert.equal(sameAsCopy(copy, change(live)), same, String(change));
});

test('picture sizes from headers, and shrinkPicture without image decoding leaves bytes alone', async () => {
  const gif = Uint8Array.from([...'GIF89a'].map((c) => c.charCodeAt(0)).concat([0x40, 0x01, 0xf0, 0x00], new Array(20).fill(0)));
  assert.deepEqual(pictureSize(gif), { w: 320, h: 240 });
  const jpeg = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xc0, 0, 11, 8, 0x06, 0x00, 0x08, 0x00, 3, 0, 0, 0, 0, 0, 0, 0, 0]);
  assert.deepEqual(pictureSize(jpeg), { w: 2048, h: 1536 });
  assert.equal(pictureSize(Uint8Array.from({ length: 40 })), null);
  const bytes = Uint8Array.from([1, 2, 3]);
  assert.equal(await shrinkPicture('x.png', bytes), bytes);
  assert.equal(await shrinkPicture('x.png', null), null);
});
