// Two real programs with separate homes and keyrings, through the stand-in on
// localhost:8787 (an origin the page's policy allows): A turns sync on,
// selects two text replies and a picture in its Library, shares them as a
// link and copies it; B, which never turns sync on, pastes the link into
// "From a Shared Link" and gets the three replies in one folder, the picture
// byte for byte. The key never reaches the service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, run } from './harness.mjs';
import { clipboard, readDataFile, readStorage } from './page.mjs';
import { waitInPage } from './inspector.mjs';
import { syncStandIn, startProgram, syncUrl, toastIs } from './programs.mjs';

const standIn = () => syncStandIn({ waitMs: 180000 });
const program = startProgram;

// Reads a stored picture as hex in the page.
const pictureHex = (name) => `
  const db = await new Promise((ok, no) => { const r = indexedDB.open('lorvi-media'); r.onsuccess = () => ok(r.result); r.onerror = () => no(r.error); });
  const blob = await new Promise((ok) => { const r = db.transaction('files').objectStore('files').get(${JSON.stringify(name)}); r.onsuccess = () => ok(r.result); });
  db.close();
  return Array.from(new Uint8Array(await blob.arrayBuffer()), (b) => b.toString(16).padStart(2, '0')).join('');`;

test('shared from one program with sync, added in another with sync off', async (t) => {
  const server = await standIn();
  t.after(() => server.close());
  const a = await program(t, 0);
  const b = await program(t, 700);

  // A: Start Here, a library with two replies and a picture, the test server, Turn On Sync.
  await a.click('[data-act="later"]');
  await a.run(`
    const canvas = document.createElement('canvas');
    canvas.width = 40; canvas.height = 24;
    const g = canvas.getContext('2d');
    g.fillStyle = '#c0392b'; g.fillRect(0, 0, 40, 24);
    g.fillStyle = '#2980b9'; g.fillRect(20, 0, 20, 24);
    const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    const db = await new Promise((ok, no) => { const r = indexedDB.open('lorvi-media', 1); r.onupgradeneeded = () => r.result.createObjectStore('files'); r.onsuccess = () => ok(r.result); r.onerror = () => no(r.error); });
    await new Promise((ok, no) => { const tx = db.transaction('files', 'readwrite'); tx.objectStore('files').put(blob, 'shopfront.png'); tx.objectStore('files').put(blob, 'shopfront.thumb.jpg'); tx.oncomplete = ok; tx.onerror = () => no(tx.error); });
    db.close();
    const t = Date.now();
    const reply = (id, title, text, extra) => ({ id, folderId: 'shop', title, text, kind: 'text', createdAt: t, updatedAt: t, ...extra });
    localStorage.setItem('lorvi.file.library.json', JSON.stringify({ version: 2, updatedAt: t, folders: [{ id: 'shop', name: 'Shop', color: 'sky' }], replies: [
      reply('hours', 'Opening Hours', 'We open at 9, {Name}.', { more: ['Closed on Sundays.'] }),
      reply('returns', 'Returns', 'Thirty days, no questions asked.'),
      reply('front', 'Shop Front', '', { kind: 'image', media: { file: 'shopfront.png', thumb: 'shopfront.thumb.jpg', mime: 'image/png', w: 40, h: 24, bytes: blob.size } }),
    ] }));
    localStorage.setItem('lorvi.syncUrl', ${JSON.stringify(syncUrl)});`);
  await a.reload();

  // A: Select the three and Share; sync is off, so it is turned on from the
  // offer, and once the kit is put away the Share sheet is back with them.
  await a.click('[data-act="select"]');
  for (const id of ['hours', 'returns', 'front']) await a.click(`.lib-grid .reply[data-id="${id}"]`);
  await a.click('[data-act="sel-share"]');
  await waitInPage(a.main, 'document.querySelector(\'dialog[open][aria-label="Sharing Uses Sync"]\')', 'the offer');
  await a.click('dialog[open] [data-act="on"]');
  await waitInPage(a.main, 'document.querySelector(\'dialog[open][aria-label="Turn On Sync"]:not(.closing)\')', 'turn on sheet');
  await a.click('dialog[open]:not(.closing) [data-act="go"]');
  await waitInPage(a.main, 'document.querySelector("[data-kit-code]")', 'the recovery kit');
  await a.click('dialog[open]:not(.closing) [data-act="close"]');
  await waitInPage(a.main, 'document.querySelector(\'dialog[open][aria-label="Share as a Link"]:not(.closing)\')', 'share sheet again');
  assert.match(await a.main.eval('document.querySelector(\'dialog[open][aria-label="Share as a Link"] p\').textContent'), /these 3 items,/);
  run('import', ['-window', a.win, '/tmp/e2e-share-after-turn-on.png']);
  assert.equal(await a.main.eval('document.querySelector(\'input[name="title"]\').value'), 'Shop');
  await a.click('dialog[open] [data-act="days-30"]');
  await a.click('dialog[open] [data-act="create"]');
  await waitInPage(a.main, 'document.querySelector(\'dialog[open][aria-label="Link Ready"] .link-box\')', 'link ready', 30000);
  run('import', ['-window', a.win, '/tmp/e2e-share-link-ready.png']);
  await a.click('dialog[open] [data-act="copy"]');
  await toastIs(a, 'Link copied');
  const link = await waitFor(() => (/^https:\/\/lorvi\.app\/p#/.test(clipboard()) ? clipboard() : null), { what: 'link on the clipboard' });
  assert.equal(link, await a.main.eval('document.querySelector(".link-box code").textContent'));
  await a.click('dialog[open] [data-act="close"]');
  const key = link.slice(link.lastIndexOf('.') + 1);

  // B: never synced; the test server is only where it opens links from.
  await b.click('[data-act="later"]');
  await b.run(`localStorage.setItem('lorvi.syncUrl', ${JSON.stringify(syncUrl)});`);
  await b.reload();
  await b.click('[data-act="add"]');
  await b.click('dialog[open] [data-add="from-link"]');
  await b.focusType('dialog[open] input[name="url"]', link);
  // The service out of reach first: the sheet says so and keeps the link.
  await b.run(`localStorage.setItem('lorvi.syncUrl', 'http://localhost:9');`);
  await b.click('dialog[open] [data-act="open"]');
  await waitInPage(b.main, 'document.querySelector("[data-link-error]")?.textContent === "Can’t reach the sync server. Check your connection."', 'the network failure in the sheet');
  assert.equal(await b.main.eval('document.querySelector(\'dialog[open] input[name="url"]\').value'), link);
  run('import', ['-window', b.win, '/tmp/e2e-share-add-offline.png']);
  await b.run(`localStorage.setItem('lorvi.syncUrl', ${JSON.stringify(syncUrl)});`);
  await b.click('dialog[open] [data-act="open"]');
  await waitInPage(b.main, 'document.querySelector("dialog[open] .pack-names")', 'the pack sheet');
  assert.equal(await b.main.eval('document.querySelector("dialog[open]:not(.closing) h2").textContent'), 'Shop');
  run('import', ['-window', b.win, '/tmp/e2e-share-pack-sheet.png']);
  await b.click('dialog[open] [data-act="add"]');
  await toastIs(b, 'Added 3 items to \u2068Shop\u2069');

  const lib = await waitFor(() => {
    const l = readDataFile(b.home, 'library.json');
    return l && l.replies.length === 3 && l;
  }, { what: 'three replies on B' });
  assert.deepEqual(lib.replies.map((r) => [r.title, r.kind, r.folderId === lib.folders[0].id]),
    [['Opening Hours', 'text', true], ['Returns', 'text', true], ['Shop Front', 'image', true]]);
  assert.equal(await b.run(pictureHex(lib.replies[2].media.file)), await a.run(pictureHex('shopfront.png')), 'the picture arrives byte for byte');
  assert.equal(readStorage(b.home)['lorvi.links'], undefined, 'B keeps no link records');
  assert.ok(!JSON.stringify(server.requests).includes(key), 'the key never reached the service');
});
