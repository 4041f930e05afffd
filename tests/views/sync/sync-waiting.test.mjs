// Sync in Chromium: a reply from another device whose picture cannot be
// downloaded yet waits; the status line names it and the lamp stays out until
// a retry (with no change anywhere) brings the picture and the reply.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { closeAll } from '../harness.mjs';
import { openSettings, turnOnSync, waitNote } from './sync-page.mjs';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { startSyncProxy } from '../../standins/sync-proxy.mjs';
import { SyncEngine } from '../../../web/src/sync/accounts.js';
import { MemoryMediaStore, MemoryStore } from '../../../web/src/sync/state-store.js';

const server = await startSyncServer({ port: 0 });
const proxy = await startSyncProxy(server.url);
after(async () => {
  await closeAll();
  await proxy.close();
  await server.close();
});

const shots = process.env.LORVI_VIEW_SHOTS;

test('a reply waiting for its picture keeps the lamp out and says so, until the retry brings it', async () => {
  const v = await openSettings(proxy.url);
  const { page } = v;
  const kit = await turnOnSync(page);

  // Another device (recovered with the kit) adds a reply with a picture.
  const pic = Uint8Array.from({ length: 400 }, (_, i) => (i * 7) & 255);
  const stores = {
    identity: new MemoryStore(), state: new MemoryStore(),
    media: new MemoryMediaStore({ 'menu1.jpg': pic, 'menu1.thumb.jpg': pic.slice(0, 90) }),
  };
  const other = await SyncEngine.recover({ baseUrl: server.url }, stores, kit.accountId, kit.code, 'Other', 'linux');
  const lib = { version: 2, folders: [], replies: [] };
  const hist = { version: 1, clips: [], keepDays: 30 };
  await other.sync(lib, hist);
  // The page's downloads of pictures fail for a while (a dropped connection).
  proxy.rule({ match: (r) => r.method === 'GET' && r.path.startsWith('/v1/files/'), cut: 'before', count: 2 });
  lib.replies.unshift({
    id: 'menu1', folderId: '', title: 'Menu photo', text: '', kind: 'image', createdAt: Date.now(), updatedAt: Date.now(),
    media: { file: 'menu1.jpg', thumb: 'menu1.thumb.jpg', mime: 'image/jpeg', w: 20, h: 20, bytes: pic.length },
  });
  await other.sync(lib, hist);

  await waitNote(page, '“Menu photo” is waiting for its picture, will try again');
  assert.equal(await page.$('[data-sync-status] .lamp.on'), null, 'not synced while it waits');
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'sync-waiting.png') });
  }
  // The retry of a failed run, with nothing changed anywhere, brings it.
  await waitNote(page, 'Synced just now', 40000);
  assert.ok(await page.$('[data-sync-status] .lamp.on'));
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('lorvi.file.library.json')).replies.map((r) => r.id));
  assert.deepEqual(stored, ['menu1']);
  assert.deepEqual(v.errors, []);
});
