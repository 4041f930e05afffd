// Add from a shared link in the real program, sync never turned on: a link
// made against the sync stand-in (two text replies and a picture) is pasted
// into the Library's "From a Shared Link" and lands in a folder of its own.
// The page's content policy lets it reach the stand-in only on
// localhost:8787, so this test waits (a bounded while) for that port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync, crc32 } from 'node:zlib';
import { launch, freshHome, waitFor, sleep, run, startWindowManager, stopApp } from './harness.mjs';
import { mainWindow, startHere, readDataFile, readStorage, storagePath, keys, typeText, at } from './page.mjs';
import { startSyncServer } from '../standins/sync-server.mjs';
import { createSyncAccount } from '../standins/sync-account.mjs';
import { makePackLink, linkOfRecord } from '../../web/src/sync/share.js';
import { freshStorage } from '../web/library/lib-fixtures.mjs';

const port = 8787;

async function standInOnPolicyPort(timeout = 180000) {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      return await startSyncServer({ port });
    } catch (e) {
      if (e.code !== 'EADDRINUSE' || Date.now() > until) throw e;
      await sleep(2000);
    }
  }
}

/** A small RGB picture as PNG bytes. */
function png(w, h) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) raw.set(x < w / 2 ? [200, 60, 40] : [40, 110, 190], y * (w * 3 + 1) + 1 + x * 3);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

/** Sets local-storage keys of the program's page while it is not running. */
function seedStorage(home, entries) {
  const script = `
import sqlite3, sys, json
con = sqlite3.connect(sys.argv[1])
for k, v in json.loads(sys.argv[2]).items():
    con.execute('insert or replace into ItemTable (key, value) values (?, ?)', (k, v.encode('utf-16-le')))
con.commit()
`;
  const r = run('python3', ['-c', script, storagePath(home), JSON.stringify(entries)]);
  assert.equal(r.status, 0, r.stderr);
}

test('add from a shared link, with sync off', async (t) => {
  const server = await standInOnPolicyPort();
  const wm = startWindowManager();
  const home = freshHome();
  let app = null;
  t.after(async () => {
    if (app) await stopApp(app);
    wm.stop();
    await server.close();
    await home.cleanup();
  });

  // Someone with sync makes the link.
  freshStorage();
  const picture = png(48, 32);
  const api = await createSyncAccount(server.url, 'Sharer');
  const record = await makePackLink([
    { title: 'Opening Hours', text: 'We open at 9, {Name}.', kind: 'text', more: ['Closed on Sundays.'] },
    { title: 'Returns', text: 'Thirty days, no questions asked.', kind: 'text' },
    { title: 'Shop Front', text: '', kind: 'image', media: { file: 'front.png', thumb: 'front.thumb.jpg', mime: 'image/png', w: 48, h: 32, bytes: picture.length } },
  ], { title: 'Corner Shop', days: 7 }, { api, readBytes: async () => picture });
  const link = linkOfRecord(record);

  // A new user: first run, then the page is pointed at the stand-in.
  app = launch(home, []);
  let main = await mainWindow(app.child.pid);
  await startHere(home, main);
  await stopApp(app);
  seedStorage(home, { 'lorvi.syncUrl': server.url });
  app = launch(home, []);
  main = await mainWindow(app.child.pid);
  await waitFor(() => readStorage(home)['lorvi.syncUrl'] === server.url, { what: 'page storage kept' });
  await sleep(1500);  // the page boots and draws the Library

  const from = server.requests.length;
  main.click(...at.add);
  await sleep(600);
  // New Reply → GIF or Picture → Paste → New Folder → Example Replies → From a Shared Link
  await keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
  await sleep(800);  // the paste sheet opens with its field focused
  typeText(`Here are the replies: ${link}.`);
  await keys('Return');
  await waitFor(() => server.requests.slice(from).some((r) => r.path === `/v1/p/${record.id}`), { what: 'the link opened' });
  await sleep(1200);  // the pack's sheet slides in with "Add 3 Items" focused
  run('import', ['-window', main.id, '/tmp/e2e-share-add-sheet.png']);
  await keys('Return');

  const lib = await waitFor(() => {
    const l = readDataFile(home, 'library.json');
    return l && l.replies.length === 3 && l;
  }, { what: 'three replies in library.json', timeout: 20000 });
  await sleep(800);
  run('import', ['-window', main.id, '/tmp/e2e-share-added.png']);
  assert.deepEqual(lib.folders.map((f) => f.name), ['Corner Shop']);
  assert.deepEqual(lib.replies.map((r) => [r.title, r.kind, r.folderId === lib.folders[0].id]),
    [['Opening Hours', 'text', true], ['Returns', 'text', true], ['Shop Front', 'image', true]]);
  assert.deepEqual(lib.replies[0].more, ['Closed on Sundays.']);
  const media = lib.replies[2].media;
  assert.deepEqual([media.mime, media.w, media.h, media.bytes], ['image/png', 48, 32, picture.length]);
  assert.ok(server.requests.slice(from).some((r) => r.path.startsWith(`/v1/p/${record.id}/f/`)), 'the picture was fetched');

  // Nothing of the key reached the service or the page's storage outside lorvi.links.
  assert.ok(!JSON.stringify(server.requests).includes(record.key));
  assert.ok(!JSON.stringify(readStorage(home)).includes(record.key));
});
