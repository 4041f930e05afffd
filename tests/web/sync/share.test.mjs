// Share links: the link text, the sealed body, making, listing and revoking
// against the stand-in service, opening and adding to the library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  PackError, packLink, parsePackLink, makePackLink, loadSharedLinks, revokeSharedLink, fetchPack, fetchPackFile,
  openPackBody, checkPackBody, addPackToLibrary, loadLinks, saveLinks, linkOfRecord, linksKey, packItemMedia,
} from '../../../web/src/sync/share.js';
import * as c from '../../../web/src/sync/crypto.js';
import { base64urlEncode, utf8Decode, utf8Encode } from '../../../web/src/base/helpers.js';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { createSyncAccount } from '../../standins/sync-account.mjs';
import { freshStorage } from '../library/lib-fixtures.mjs';

const vectors = JSON.parse(readFileSync(new URL('../../../docs/sync-vectors.json', import.meta.url), 'utf8'));
const hex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const v = vectors.pack;
const vectorRef = { id: v.packId, key: hex(v.packKey) };
const vectorKey = base64urlEncode(hex(v.packKey));

let server;
before(async () => {
  server = await startSyncServer({ port: 0 });
});
after(() => server.close());

test('parsePackLink finds the link in what people paste', () => {
  const id = v.packId;
  const k = vectorKey;
  const ok = { id, key: [...hex(v.packKey)] };
  const other = base64urlEncode(new Uint8Array(32).fill(9));
  const cases = [
    [v.link, ok],
    [`  Here you go: ${v.link}.  `, ok],
    [`see ${v.link}, thanks`, ok],
    [`#${id}.${k}`, ok],
    [`${id}.${k}`, ok],
    [`https://lorvi.app/add#${id}.${k}`, ok],
    // a "#" that arrived escaped
    [`https://lorvi.app/p%23${id}.${k}`, ok],
    // the last "#" decides
    [`https://x.test/#abcd.${other} https://lorvi.app/p#${id}.${k}`, ok],
    [`${id}.${k.slice(0, 42)}`, null],
    [`${id}.${k}A`, null],
    [`abc.${k}`, null], // an id below 4 characters
    [`${id}.${k.slice(0, 42)}B`, null], // 43 characters whose last one carries bits beyond 32 bytes
    [`${id}:${k}`, null],
    ['', null],
    [null, null],
  ];
  for (const [text, want] of cases) {
    const got = parsePackLink(text);
    assert.deepEqual(got && { id: got.id, key: [...got.key] }, want, String(text));
  }
  assert.equal(packLink(vectorRef), v.link);
});

test('the sealed body matches the conformance vectors both ways', async () => {
  assert.deepEqual(openPackBody(vectorRef, hex(v.sealedBody)), JSON.parse(v.bodyText));
  assert.throws(() => openPackBody(vectorRef, hex(v.sealedFile)));

  // A body made here is the same text the vectors hold for the same content.
  const sent = new Map();
  const api = {
    createPack: async () => ({ id: v.packId, expiresAt: Date.now() + 86400000 }),
    putPack: async (path, bytes) => { sent.set(path, bytes); },
  };
  freshStorage();
  const rec = await makePackLink([{ id: 'r1', title: 'Hi', text: 'Hello', kind: 'text', more: [] }],
    { title: '   ', days: 1 }, { api, now: () => 1700000000000 });
  const key = Uint8Array.from(Buffer.from(rec.key, 'base64url'));
  assert.equal(utf8Decode(c.packOpen(key, v.bodyAadText, sent.get(`${v.packId}/body`))), v.bodyText);
});

test('a body that opens but is not well formed is refused whole', () => {
  const bad = [
    { v: 2, items: [] },
    { v: 1, items: {} },
    { v: 1 },
    [1],
    { v: 1, title: 5, items: [] },
    { v: 1, createdAt: '1', items: [] },
    { v: 1, items: [{ title: 'ok' }, null] },
    { v: 1, items: [{ title: 'ok' }, { title: ['x'] }] },
    { v: 1, items: [{ text: 4 }] },
    { v: 1, items: [{ more: 'x' }] },
    { v: 1, items: [{ more: ['a', 2] }] },
    { v: 1, items: [{ kind: 'image', media: 'x' }] },
  ];
  for (const body of bad) assert.throws(() => checkPackBody(body), /Not a Lorvi pack/, JSON.stringify(body));
  const seal = (text) => c.packSeal(vectorRef.key, c.packBodyAad(vectorRef.id), utf8Encode(text));
  assert.throws(() => openPackBody(vectorRef, seal('not json')), /Not a Lorvi pack/);
  assert.throws(() => openPackBody(vectorRef, seal(JSON.stringify(bad[1]))), /Not a Lorvi pack/);
  // Unknown members are dropped, missing texts read as empty.
  assert.deepEqual(checkPackBody({ v: 1, extra: 1, items: [{ kind: 'text', x: '<b>' }] }),
    { v: 1, title: '', createdAt: 0, items: [{ title: '', text: '', kind: 'text' }] });
});

test('a picture item is used only with a 16-character file id and sizes within limits', () => {
  const m = (media) => packItemMedia({ kind: 'image', media: { file: 'F0sakgfP_rs5JO-D', mime: 'image/png', w: 10, h: 20, bytes: 300, ...media } });
  assert.ok(m({}));
  for (const bad of [{ file: '../../account' }, { file: 'F0sakgfP_rs5JO-' }, { file: 'F0sakgfP_rs5JO-DX' }, { file: 'F0sakgfP/rs5JO-D' },
    { w: '10' }, { w: 0 }, { h: 1.5 }, { h: 1e9 }, { bytes: -1 }, { bytes: 26214401 }, { bytes: null }, { mime: 7 }]) {
    assert.equal(m(bad), null, JSON.stringify(bad));
  }
});

test('lorvi.links drops expired and unreadable records on every read and write', () => {
  const now = 1000;
  const rec = (id, expiresAt) => ({ id, key: vectorKey, title: 't', items: 1, media: false, createdAt: 1, expiresAt });
  const store = freshStorage({ [linksKey]: JSON.stringify([rec('live1', 2000), rec('gone', 1000), { id: 'nokey', expiresAt: 5000 }]) });
  assert.deepEqual(loadLinks(now).map((r) => r.id), ['live1']);
  assert.deepEqual(JSON.parse(store.getItem(linksKey)).map((r) => r.id), ['live1']);
  saveLinks([rec('a1b2', 999), rec('c3d4', 1001)], now);
  assert.deepEqual(JSON.parse(store.getItem(linksKey)).map((r) => r.id), ['c3d4']);
  store.setItem(linksKey, '{not json');
  assert.deepEqual(loadLinks(now), []);
  assert.equal(linkOfRecord(rec('live1', 2000)), `https://lorvi.app/p#live1.${vectorKey}`);
});

test('make, list, open, fetch a picture and revoke against the stand-in', async () => {
  freshStorage();
  const api = await createSyncAccount(server.url);
  const picture = new Uint8Array(5000).map((_, i) => i % 251);
  const files = { 'pic1.png': picture };
  const replies = [
    { id: 'r1', title: 'Hours', text: 'Open 9 to 5', kind: 'text', more: ['Closed Sundays'] },
    { id: 'r2', title: 'Photo', text: '', kind: 'image', media: { file: 'pic1.png', thumb: 'pic1.thumb.jpg', mime: 'image/png', w: 40, h: 30, bytes: 5000 } },
    { id: 'r3', title: 'Gone', text: '', kind: 'gif', media: { file: 'lost.gif', thumb: 'lost.thumb.jpg', mime: 'image/gif', w: 1, h: 1, bytes: 1 } },
  ];
  const from = server.requests.length;
  const rec = await makePackLink(replies, { title: '  Shop  ', days: 30 }, { api, readBytes: async (name) => files[name] ?? null });
  assert.equal(rec.title, 'Shop');
  assert.equal(rec.items, 2, 'the picture that could not be read is left out');
  assert.deepEqual(rec.leftOut, ['Gone'], 'and named for the sheet that made the link');
  assert.equal(loadLinks()[0].leftOut, undefined, 'which is not stored');
  assert.equal(rec.media, true);
  assert.ok(Math.abs(rec.expiresAt - (Date.now() + 30 * 86400000)) < 5000);
  assert.deepEqual(loadLinks().map((r) => r.id), [rec.id]);
  const made = server.requests.slice(from).map((r) => `${r.method} ${r.path.replace(/\/f\/[^/]+$/, '/f/*')}`);
  assert.deepEqual(made.filter((r) => !r.startsWith('POST /v1/session')),
    ['POST /v1/packs', `PUT /v1/packs/${rec.id}/f/*`, `PUT /v1/packs/${rec.id}/body`], 'pictures go up before the body');
  assert.equal(server.packs.get(rec.id).items, 3, 'the service was told of every chosen reply');

  const listed = await loadSharedLinks({ api });
  assert.deepEqual(listed.map((p) => [p.id, p.title, p.key, p.items]), [[rec.id, 'Shop', rec.key, 3]]);

  const ref = parsePackLink(linkOfRecord(rec));
  const { pack, expiresAt } = await fetchPack(server.url, ref);
  assert.equal(expiresAt, rec.expiresAt);
  assert.deepEqual(pack.items.map((i) => Object.keys(i)), [['title', 'text', 'kind', 'more'], ['title', 'text', 'kind', 'media']]);
  assert.deepEqual(pack.items[1].media, { ...pack.items[1].media, mime: 'image/png', w: 40, h: 30, bytes: 5000 });
  assert.deepEqual(await fetchPackFile(server.url, ref, pack.items[1].media.file), picture);
  await assert.rejects(fetchPackFile(server.url, ref, 'AAAAAAAAAAAAAAAA'), (e) => e instanceof PackError && e.code === 'no-file');

  // One changed key character: the link is incomplete.
  const k = rec.key;
  const changed = parsePackLink(`${rec.id}.${k.slice(0, 10)}${k[10] === 'A' ? 'B' : 'A'}${k.slice(11)}`);
  await assert.rejects(fetchPack(server.url, changed), (e) => e instanceof PackError && e.code === 'bad-key'
    && e.message === 'This link is incomplete. Ask for it again, copied in full.');

  // A link made on another device is listed without a title or key; a revoked
  // or expired link leaves the stored list at the next look.
  const other = await makePackLink([replies[0]], { title: 'Elsewhere', days: 1 }, { api, readBytes: async () => null });
  saveLinks(loadLinks().filter((r) => r.id !== other.id));
  server.packs.get(rec.id).revoked = true;
  const after = await loadSharedLinks({ api });
  assert.deepEqual(after.map((p) => [p.id, p.title, p.key]), [[other.id, undefined, undefined]]);
  assert.deepEqual(loadLinks(), []);
  await assert.rejects(fetchPack(server.url, ref), (e) => e instanceof PackError && e.code === 'no-pack'
    && e.message === 'This link has expired or was revoked.');
  await revokeSharedLink(other.id, { api });
  assert.deepEqual(await loadSharedLinks({ api }), []);

  // The key never reached the service.
  const log = JSON.stringify(server.requests);
  for (const key of [rec.key, other.key]) assert.ok(!log.includes(key));
});

test('making a link needs sync and something to share', async () => {
  freshStorage();
  await assert.rejects(makePackLink([{ title: 'x' }], { days: 7 }), /Sync is off/);
  const api = { createPack: async () => assert.fail('nothing is asked of the service') };
  await assert.rejects(makePackLink([], { days: 7 }, { api }), /Nothing to share/);
  // A failure part way stores nothing here.
  const failing = { createPack: async () => ({ id: 'abcd1234', expiresAt: Date.now() + 1e6 }), putPack: async () => { throw new Error('down'); } };
  await assert.rejects(makePackLink([{ title: 'x', text: 'y' }], { days: 7 }, { api: failing }), /down/);
  assert.deepEqual(loadLinks(), []);
  // A pack id the service should never give is not made into a link.
  const odd = { createPack: async () => ({ id: '../x', expiresAt: 1 }), putPack: async () => {} };
  await assert.rejects(makePackLink([{ title: 'x', text: 'y' }], { days: 7 }, { api: odd }), /link id/);
});

test('a service refusal without a readable body gives the plain text', async () => {
  const res = (status, body) => async () => new Response(body, { status });
  await assert.rejects(fetchPack('http://x.test/', vectorRef, res(500, 'oops')),
    (e) => e.name === 'PackError' && e.code === 'http' && e.message === 'This link couldn’t be opened.');
  await assert.rejects(fetchPack('http://x.test', vectorRef, res(410, '{"error":"gone","message":"Went away."}')),
    (e) => e.code === 'gone' && e.message === 'Went away.');
  let seen;
  const ok = async (url, init) => { seen = [url, init]; return new Response(hex(v.sealedBody), { status: 200 }); };
  const { pack, expiresAt } = await fetchPack('http://x.test//', vectorRef, ok);
  assert.equal(pack.title, 'Replies');
  assert.equal(expiresAt, 0);
  assert.equal(seen[0], `http://x.test/v1/p/${v.packId}`);
  assert.deepEqual(Object.keys(seen[1]), ['signal'], 'no headers and no key on the public call');
});

test('opening a link: failures of the request are network failures, a slow one gives up at its time-out', async () => {
  const { isNetworkError } = await import('../../../web/src/sync/api.js');
  const { syncErrorText } = await import('../../../web/src/sync/control.js');
  const offline = async () => { throw new TypeError('Failed to fetch'); };
  const cut = async () => ({ ok: true, headers: new Headers(), arrayBuffer: async () => { throw new TypeError('terminated'); } });
  let aborted = false;
  const stalled = (_url, init) => new Promise(() => { init.signal.addEventListener('abort', () => { aborted = true; }); });
  for (const [what, impl, ms] of [['offline', offline, 30000], ['cut mid-transfer', cut, 30000], ['stalled', stalled, 20]]) {
    const err = await fetchPack('http://x.test', vectorRef, impl, ms).then(() => null, (e) => e);
    assert.ok(isNetworkError(err), what);
    assert.equal(syncErrorText(err), 'Can’t reach the sync server. Check your connection.', what);
  }
  assert.ok(aborted, 'the stalled request is aborted');
  // a picture of the pack is given up on the same way (the item is then left out)
  const late = await fetchPackFile('http://x.test', vectorRef, 'AAAAAAAAAAAAAAAA', stalled, 20).then(() => null, (e) => e);
  assert.ok(isNetworkError(late));
});

test('a pack too large to add is refused before anything is added', async () => {
  const { checkPackSize, packAddLimits } = await import('../../../web/src/sync/share.js');
  const many = { v: 1, title: 't', items: Array.from({ length: 100000 }, () => ({ title: '', text: '', kind: 'text' })) };
  const long = { v: 1, title: 't', items: [{ title: 'Essay', text: 'x'.repeat(10 * 1024 * 1024), kind: 'text' }] };
  assert.throws(() => checkPackSize(many), (e) => e.code === 'too-large' && e.message === 'This link holds 100,000 items, more than the 200 a link can bring. Nothing was added.');
  assert.throws(() => checkPackSize(long), (e) => e.code === 'too-large' && e.message === '“Essay” is too long to add: a reply can hold up to 48 KB of text. Nothing was added.');
  checkPackSize({ v: 1, items: Array.from({ length: packAddLimits.items }, () => ({ title: 'a', text: 'b'.repeat(40000), kind: 'text' })) });
  const lib = { version: 2, updatedAt: 1, folders: [], replies: [] };
  for (const body of [many, long]) {
    await assert.rejects(addPackToLibrary(appWith(lib), vectorRef, body), { code: 'too-large' });
  }
  assert.deepEqual(lib, { version: 2, updatedAt: 1, folders: [], replies: [] });
  // A body larger than a link can hold is refused by its size, unopened.
  const big = async () => new Response(new Uint8Array(packAddLimits.bodyBytes + 29), { status: 200 });
  await assert.rejects(fetchPack('http://x.test', vectorRef, big), (e) => e.code === 'too-large' && /larger than the 1 MB a link can hold/.test(e.message));
});

function appWith(lib) {
  const app = { lib, saved: 0, async saveLibrary() { app.saved++; } };
  return app;
}

test('adding a pack: one folder per title, bounded texts, at the end, pictures that fail left out', async () => {
  const lib = { version: 2, updatedAt: 1, folders: [{ id: 'f0', name: 'Mine', color: 'sky' }], replies: [{ id: 'old', folderId: 'f0', title: 'Old', text: 'x', kind: 'text' }] };
  const app = appWith(lib);
  const media = (file, extra = {}) => ({ file, mime: 'image/png', w: 4, h: 4, bytes: 3, ...extra });
  const body = checkPackBody({
    v: 1,
    title: 'T'.repeat(45),
    createdAt: 1,
    items: [
      { title: 'L'.repeat(100), text: 'hello', kind: 'text', more: Array.from({ length: 25 }, (_, i) => `m${i}`) },
      { title: '', text: 'no title' },
      { title: 'Pic', text: '', kind: 'image', media: media('AAAAAAAAAAAAAAAA') },
      { title: 'Gif', text: '', kind: 'gif', media: media('BBBBBBBBBBBBBBBB', { mime: 'image/gif' }) },
      { title: 'Path', text: '', kind: 'image', media: media('../../../keys/x1') },
      { title: 'Huge', text: '', kind: 'image', media: media('CCCCCCCCCCCCCCCC', { w: 99999 }) },
      { title: 'Missing', text: '', kind: 'image', media: media('DDDDDDDDDDDDDDDD') },
    ],
  });
  const fetched = [];
  const imported = [];
  const deps = {
    now: () => 5000,
    fetchFile: async (id) => {
      fetched.push(id);
      if (id === 'DDDDDDDDDDDDDDDD') throw new PackError('no-file', 'gone');
      return new Uint8Array([1, 2, 3]);
    },
    importMedia: async (b64, name) => {
      imported.push([b64, name]);
      return { file: 'new-' + name, thumb: 't', mime: 'image/png', w: 4, h: 4, bytes: 3 };
    },
  };
  const res = await addPackToLibrary(app, vectorRef, body, deps);
  assert.deepEqual(res, { added: 4, left: 3, folder: 'T'.repeat(40), leftOut: ['Path', 'Huge', 'Missing'] });
  assert.deepEqual(fetched, ['AAAAAAAAAAAAAAAA', 'BBBBBBBBBBBBBBBB', 'DDDDDDDDDDDDDDDD'], 'bad media never reaches a request');
  assert.deepEqual(imported, [['AQID', 'AAAAAAAAAAAAAAAA.png'], ['AQID', 'BBBBBBBBBBBBBBBB.gif']]);
  const folder = lib.folders[1];
  assert.equal(folder.name, 'T'.repeat(40));
  const added = lib.replies.slice(1);
  assert.equal(lib.replies[0].id, 'old');
  assert.deepEqual(added.map((r) => [r.title, r.kind, r.folderId]),
    [['L'.repeat(80), 'text', folder.id], ['Reply', 'text', folder.id], ['Pic', 'image', folder.id], ['Gif', 'gif', folder.id]]);
  assert.equal(added[0].more.length, 20);
  assert.deepEqual([added[0].createdAt, added[0].updatedAt, lib.updatedAt, app.saved], [5000, 5000, 5000, 1]);
  assert.equal(added[2].media.file, 'new-AAAAAAAAAAAAAAAA.png');

  // The same pack again goes into the same folder, after everything there is.
  await addPackToLibrary(app, vectorRef, body, deps);
  assert.equal(lib.folders.length, 2);
  assert.equal(lib.replies.length, 9);
  assert.equal(lib.replies[8].title, 'Gif');

  // No items: nothing changes.
  assert.deepEqual(await addPackToLibrary(app, vectorRef, { v: 1, title: 'x', items: [] }, deps), { added: 0, left: 0, folder: '', leftOut: [] });
  assert.equal(lib.folders.length, 2);
});

test('adding names the folder it really used and takes everything back when the save fails', async () => {
  const lib = { version: 2, updatedAt: 1, folders: [], replies: [] };
  const app = appWith(lib);
  const res = await addPackToLibrary(app, vectorRef, checkPackBody({ v: 1, title: '   ', items: [{ title: 'a' }, { title: 'b' }] }));
  assert.deepEqual(res, { added: 2, left: 0, folder: 'Shared With Me', leftOut: [] });

  const failing = { lib: { version: 2, updatedAt: 7, folders: [], replies: [{ id: 'keep' }] }, saveLibrary: async () => { throw new Error('full'); } };
  await assert.rejects(addPackToLibrary(failing, vectorRef, checkPackBody({ v: 1, title: 'New', items: [{ title: 'a' }] })), /full/);
  assert.deepEqual(failing.lib, { version: 2, updatedAt: 7, folders: [], replies: [{ id: 'keep' }] });
});
