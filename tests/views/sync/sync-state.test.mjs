// The sync engine's stores in a real browser: the state in IndexedDB
// "lorvi-sync" / "kv" under "state", and pictures shrunk for upload.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

test('IdbStateStore keeps a header under "state" and each entry apart, saves only what changed, and reads an older whole state', async () => {
  const v = await openPage({ label: null, blank: true });
  await v.importModule('web/src/sync/state-store.js');
  await v.importModule('web/src/sync/engine.js');
  const out = await v.page.evaluate(async () => {
    const m = window.__mods['web/src/sync/state-store.js'];
    const { SyncEngine } = window.__mods['web/src/sync/engine.js'];
    const raw = (key) => new Promise((resolve, reject) => {
      const req = indexedDB.open('lorvi-sync');
      req.onsuccess = () => {
        const db = req.result;
        const get = db.transaction('kv', 'readonly').objectStore('kv').get(key);
        get.onsuccess = () => { resolve({ version: db.version, stores: [...db.objectStoreNames], value: get.result }); db.close(); };
        get.onerror = () => reject(get.error);
      };
      req.onerror = () => reject(req.error);
    });
    const put = (key, value) => new Promise((resolve, reject) => {
      const req = indexedDB.open('lorvi-sync', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('kv');
      req.onsuccess = () => {
        const tx = req.result.transaction('kv', 'readwrite');
        tx.objectStore('kv').put(value, key);
        tx.oncomplete = () => { req.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    });
    const store = new m.IdbStateStore();
    const before = await store.load();
    const state = m.emptySyncState();
    state.lastSeq = 42;
    state.known.r1 = { ts: '0000000000001-0000-d', hash: 'h', lane: 'library', type: 'reply', order: 'V' };
    state.known.r2 = { ts: '0000000000002-0000-d', hash: 'h2', lane: 'library', type: 'reply', order: 'k' };
    state.pending.r2 = { id: 'r2', lane: 'library', ts: '0000000000002-0000-d', data: '{}' };
    await store.save(state);
    state.lastSeq = 7; // the stored value is a copy, not the caller's object
    const loaded = await store.load();
    const header = await raw('state');
    const entry = await raw(['known', 0]);

    // A save of changes: one entry set, one dropped; then 70 new entries, which fill buckets of 32.
    state.known.r1.hash = 'changed';
    delete state.pending.r2;
    const changes = new m.StateChanges();
    changes.note('known', 'r1');
    changes.note('pending', 'r2');
    await store.saveChanges(state, changes.take());
    const partly = await store.load();
    for (let i = 0; i < 70; i++) {
      state.known['n' + i] = { ts: '0000000000003-0000-d', hash: 'n', lane: 'history', type: 'clip' };
      changes.note('known', 'n' + i);
    }
    await store.saveChanges(state, changes.take());
    const buckets = await new Promise((resolve) => {
      const req = indexedDB.open('lorvi-sync');
      req.onsuccess = () => {
        const get = req.result.transaction('kv', 'readonly').objectStore('kv').getAllKeys(IDBKeyRange.bound(['known'], ['known', []]));
        get.onsuccess = () => { resolve(get.result.map((k) => k[1])); req.result.close(); };
      };
    });
    const filled = Object.keys((await store.load()).known).length;

    // A state saved whole by an older version loads as it is and is written in the new layout by the engine.
    await store.clear();
    await put('state', { version: 1, lastSeq: 9, clock: '', known: { r9: { ts: '0000000000009-0000-d', hash: 'h9', lane: 'library', type: 'reply' } }, pending: {}, uploaded: {}, fileKeys: {} });
    const old = await store.load();
    const engine = new SyncEngine({ now: () => Date.now(), capacityLow: false }, { deviceId: 'D'.repeat(16), vaultKeys: {}, kv: 1 }, old, { state: store });
    await engine.saveState();
    const migrated = { header: (await raw('state')).value, r9: (await raw(['known', 0])).value, loaded: await store.load() };

    await new m.IdbIdentityStore().save({ accountId: 'x' });
    await store.clear();
    const afterClear = await store.load();
    const entryAfterClear = (await raw(['known', 0])).value;
    const identityKept = await new m.IdbIdentityStore().load();
    return { before, loaded, header, entry, partly, buckets, filled, old, migrated, afterClear, entryAfterClear, identityKept };
  });
  assert.equal(out.before, null);
  assert.equal(out.loaded.lastSeq, 42);
  assert.deepEqual(out.loaded.known.r1.order, 'V');
  // The layout: database "lorvi-sync" v1, store "kv", the header under "state", entries in buckets under [map, bucket].
  assert.deepEqual({ version: out.header.version, stores: out.header.stores }, { version: 1, stores: ['kv'] });
  assert.equal(out.header.value.lastSeq, 42, 'an object, not JSON text');
  assert.equal(out.header.value.known, undefined, 'the maps are not in the header');
  assert.equal(out.entry.value.r1.order, 'V');
  assert.equal(out.partly.lastSeq, 7);
  assert.equal(out.partly.known.r1.hash, 'changed');
  assert.equal(out.partly.known.r2.hash, 'h2');
  assert.deepEqual(out.partly.pending, {});
  assert.deepEqual(out.buckets, [0, 1, 2], '72 entries in buckets of 32');
  assert.equal(out.filled, 72);
  assert.equal(out.old.known.r9.hash, 'h9');
  assert.equal(out.migrated.header.known, undefined);
  assert.equal(out.migrated.header.version, 2);
  assert.equal(out.migrated.r9.r9.hash, 'h9');
  assert.equal(out.migrated.loaded.known.r9.hash, 'h9');
  assert.equal(out.afterClear, null);
  assert.equal(out.entryAfterClear, undefined);
  assert.deepEqual(out.identityKept, { accountId: 'x' });
});

test('shrinkPicture scales large pictures to 2048 px and leaves GIFs, thumbnails and small ones alone', async () => {
  const v = await openPage({ label: null, blank: true });
  await v.importModule('web/src/sync/engine.js');
  await v.importModule('web/src/sync/media-store.js');
  const out = await v.page.evaluate(async () => {
    const { shrinkPicture, pictureSize } = window.__mods['web/src/sync/engine.js'];
    const { syncMediaStore } = window.__mods['web/src/sync/media-store.js'];
    const make = async (w, h, type) => {
      const c = new OffscreenCanvas(w, h);
      const ctx = c.getContext('2d');
      // Noise, so the full-size file is much larger than the scaled one.
      const img = ctx.createImageData(w, h);
      for (let i = 0; i < img.data.length; i++) img.data[i] = (i * 2654435761) >>> 24;
      ctx.putImageData(img, 0, 0);
      return new Uint8Array(await (await c.convertToBlob({ type, quality: 0.95 })).arrayBuffer());
    };
    const big = await make(4000, 3000, 'image/jpeg');
    const shrunk = await shrinkPicture('abc.jpg', big);
    const bigPng = await make(3000, 4000, 'image/png');
    const shrunkPng = await shrinkPicture('abc.PNG', bigPng);
    const small = await make(800, 600, 'image/jpeg');
    // The page's media store for sync keeps the picture as it is and hands out the shrunk one.
    await syncMediaStore.write('big1.jpg', big);
    const viaStore = await syncMediaStore.read('big1.jpg');
    const store = {
      has: [await syncMediaStore.has('big1.jpg'), await syncMediaStore.has('none.jpg')],
      upload: pictureSize(viaStore),
      missing: await syncMediaStore.read('none.jpg'),
    };
    return {
      store,
      jpeg: { size: pictureSize(shrunk), smaller: shrunk.length < big.length, jpeg: shrunk[0] === 0xff && shrunk[1] === 0xd8 },
      png: { size: pictureSize(shrunkPng), png: shrunkPng[1] === 0x50 },
      untouched: [
        (await shrinkPicture('abc.thumb.jpg', big)) === big,
        (await shrinkPicture('abc.gif', big)) === big,
        (await shrinkPicture('abc.jpg', small)) === small,
        (await shrinkPicture('abc.jpg', new Uint8Array([1, 2, 3]))).length === 3,
      ],
    };
  });
  assert.deepEqual(out.jpeg, { size: { w: 2048, h: 1536 }, smaller: true, jpeg: true });
  assert.deepEqual(out.png, { size: { w: 1536, h: 2048 }, png: true });
  assert.deepEqual(out.untouched, [true, true, true, true]);
  assert.deepEqual(out.store, { has: [true, false], upload: { w: 2048, h: 1536 }, missing: null });
});
