// Share links in Chromium against the stand-in service: a device with sync
// shares two text replies and a picture, a second browser without sync adds
// the link and gets them in one folder; broken, revoked and hostile links.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { openPage, closeAll } from '../harness.mjs';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { createSyncAccount } from '../../standins/sync-account.mjs';
import { makePackLink, linkOfRecord } from '../../../web/src/sync/share.js';
import { freshStorage } from '../../web/library/lib-fixtures.mjs';

let server;
before(async () => {
  server = await startSyncServer({ port: 0 });
});
after(async () => {
  await closeAll();
  await server.close();
});

const F = (name) => 'lorvi.file.' + name;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast.show span')?.textContent === t, text, { timeout: 8000 });
const sheet = (page, label) => page.waitForSelector(`dialog[open][aria-label="${label}"]:not(.closing)`);
const sheetGone = (page, label) => page.waitForFunction((l) => !document.querySelector(`dialog[aria-label="${l}"]`), label);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.replace(/\u00a0/g, ' ').trim());
// A failure to open a link is told in the paste sheet, which stays open.
const linkErrorIs = (page, want) => page.waitForFunction((w) => {
  const e = document.querySelector('dialog[open]:not(.closing) [data-link-error]');
  return e && !e.hidden && e.textContent === w;
}, want, { timeout: 8000 });

/** Device A: a blank page with the share sheets, signed in to the stand-in, one picture stored. */
async function deviceWithSync() {
  const v = await openPage({ blank: true });
  await v.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await v.importModule('tests/views/sync/share-entry.mjs');
  // The page's own style sheet, so the sheets look as they do in the program.
  await v.page.evaluate(async () => {
    const href = (await (await fetch('/')).text()).match(/href="\.?\/?(assets\/[^"]+\.css)"/)[1];
    const link = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: '/' + href });
    document.head.append(link);
    await new Promise((ok) => { link.onload = ok; });
  });
  const pictureHex = await v.page.evaluate(async (url) => {
    const m = window.__mods['tests/views/sync/share-entry.mjs'];
    const api = await m.createSyncAccount(url);
    m.plugins.currentSyncApi = () => api;
    window.__api = api;
    m.plugins.syncOn = () => true;
    const canvas = document.createElement('canvas');
    canvas.width = 30;
    canvas.height = 20;
    const g = canvas.getContext('2d');
    g.fillStyle = '#c0392b';
    g.fillRect(0, 0, 30, 20);
    g.fillStyle = '#2980b9';
    g.fillRect(5, 5, 10, 8);
    const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    await m.writeMediaBytes('pic1.png', bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }, server.url);
  const call = (fn, ...args) => v.page.evaluate(([f, a]) => {
    const m = window.__mods['tests/views/sync/share-entry.mjs'];
    m[f]({ lib: { folders: [], replies: [] }, refresh() {} }, ...a);
  }, [fn, args]);
  return { ...v, picture: Buffer.from(pictureHex, 'hex'), call };
}

/** Device C: the whole page in a browser of its own, sync never turned on. */
async function deviceWithoutSync(path = '/', library = { version: 2, updatedAt: 1, folders: [], replies: [] }) {
  const v = await openPage({
    path,
    storage: { 'lorvi.setupDone': '1', 'lorvi.syncUrl': server.url, [F('library.json')]: JSON.stringify(library) },
  });
  await v.page.waitForSelector('.library');
  return v;
}

async function openPasteSheet(page) {
  await page.click('[data-act="add"]');
  await sheet(page, 'Add to the Library');
  await page.click('[data-add="from-link"]');
  await sheet(page, 'Add From a Link');
}

async function pasteLink(page, link) {
  await openPasteSheet(page);
  await page.fill('input[name="url"]', link);
  await page.press('input[name="url"]', 'Enter');
}

const shared = [
  { id: 'r1', folderId: 'f', title: 'Hours', text: 'Open 9 to 5, {day+1} too', kind: 'text', more: ['Closed Sundays'] },
  { id: 'r2', folderId: 'f', title: 'Returns', text: 'Thirty days, no questions.', kind: 'text' },
  { id: 'r3', folderId: 'f', title: 'Shop Front', text: '', kind: 'image', media: { file: 'pic1.png', thumb: 'pic1.thumb.jpg', mime: 'image/png', w: 30, h: 20, bytes: 0 } },
];

test('shared from a device with sync, added in a browser without it', async () => {
  const a = await deviceWithSync();
  // Text replies alone are counted as replies, a picture among them makes them
  // items; one is "this reply".
  await a.call('shareSheet', shared.slice(0, 1), 'Hours');
  await sheet(a.page, 'Share as a Link');
  assert.match(await text(a.page, 'dialog p'), /^Anyone with the link can read and copy this reply, and they don’t need an app\./);
  await a.page.click('dialog[open] [data-act="close"]');
  await sheetGone(a.page, 'Share as a Link');
  await a.call('shareSheet', shared.slice(0, 2), 'A name that is longer than forty characters, cut');
  await sheet(a.page, 'Share as a Link');
  assert.match(await text(a.page, 'dialog p'), /^Anyone with the link can read and copy these 2 replies, /);
  assert.equal(await a.page.inputValue('input[name="title"]'), 'A name that is longer than forty charact');
  await a.page.click('dialog[open] [data-act="close"]');
  await sheetGone(a.page, 'Share as a Link');
  await a.call('shareSheet', shared, 'Shop');
  await sheet(a.page, 'Share as a Link');
  assert.match(await text(a.page, 'dialog p'), /^Anyone with the link can read and copy these 3 items, /);
  assert.equal(await a.page.inputValue('input[name="title"]'), 'Shop');
  const chosen = () => a.page.$$eval('.share-days .cap', (els) => els.map((e) => `${e.textContent}:${e.getAttribute('aria-checked')}:${e.classList.contains('sel')}`));
  assert.deepEqual(await chosen(), ['1 Day:false:false', '7 Days:true:true', '30 Days:false:false']);
  await a.page.click('[data-act="days-30"]');
  assert.deepEqual(await chosen(), ['1 Day:false:false', '7 Days:false:false', '30 Days:true:true']);
  await a.page.fill('input[name="title"]', 'Corner Shop');
  await a.page.screenshot({ path: '/tmp/share-as-link.png' });
  // A refusal while making: the service's text, and the button is back for another try.
  server.faults.failNext = { status: 429, error: 'slow-down', match: '/packs' };
  await a.page.click('[data-act="create"]');
  await toastIs(a.page, 'The sync server is busy. Try again later.');
  assert.deepEqual(await a.page.$eval('[data-act="create"]', (b) => [b.textContent, b.disabled]), ['Create Link', false]);
  await a.page.click('[data-act="create"]');
  await sheet(a.page, 'Link Ready');
  const link = await text(a.page, '.link-box code');
  assert.match(link, /^https:\/\/lorvi\.app\/p#[A-Za-z0-9_-]{4,64}\.[A-Za-z0-9_-]{43}$/);
  const until = new Date(Date.now() + 30 * 86400000).toLocaleDateString('en-US', { day: 'numeric', month: 'short', year: 'numeric' });
  assert.equal(await text(a.page, 'dialog[aria-label="Link Ready"] p'), `3 items in “Corner Shop”, until ${until}. Anyone who has the link can read them.`);
  await a.page.click('dialog[aria-label="Link Ready"] [data-act="copy"]');
  await toastIs(a.page, 'Link copied');
  assert.equal(await a.page.evaluate(() => navigator.clipboard.readText()), link);
  assert.equal(await text(a.page, 'dialog[aria-label="Link Ready"] [data-act="copy"]'), 'Copied');
  await a.page.screenshot({ path: '/tmp/share-link-ready.png' });
  await a.page.click('dialog[aria-label="Link Ready"] [data-act="close"]');

  // Someone else pastes it with words around it into Settings' Add From a
  // Link, in a browser that never had sync; the tab keeps its place.
  const c = await deviceWithoutSync();
  await c.page.setViewportSize({ width: 800, height: 400 });
  await c.page.click('[data-tab="settings"]');
  await c.page.$eval('[data-act="from-link"]', (e) => e.scrollIntoView({ block: 'center' }));
  await c.page.click('[data-act="from-link"]');
  await sheet(c.page, 'Add From a Link');
  const place = await c.page.evaluate(() => window.scrollY);
  assert.ok(place > 100, `scrolled down to the row (${place})`);
  await c.page.fill('input[name="url"]', `Here are our replies: ${link}.`);
  await c.page.press('input[name="url"]', 'Enter');
  await c.page.waitForSelector('dialog[aria-label="Add From a Link"] .pack-names');
  assert.equal(await text(c.page, 'dialog[open]:not(.closing) h2'), 'Corner Shop');
  assert.equal(await text(c.page, 'dialog[open]:not(.closing) h2 + p'), `3 items shared with Lorvi, until ${until}.`);
  assert.deepEqual(await c.page.$$eval('.pack-names li', (els) => els.map((e) => e.textContent)), ['Hours', 'Returns', 'Shop Front']);
  await c.page.screenshot({ path: '/tmp/share-add-from-link.png' });
  await c.page.click('dialog[open] [data-act="add"]');
  await toastIs(c.page, 'Added 3 items to \u2068Corner Shop\u2069');
  await sheetGone(c.page, 'Add From a Link');
  assert.equal(await c.page.evaluate(() => window.scrollY), place);
  await c.page.setViewportSize({ width: 800, height: 700 });
  await c.page.click('[data-tab="library"]');
  const lib = await c.page.evaluate(() => JSON.parse(localStorage.getItem('lorvi.file.library.json')));
  assert.deepEqual(lib.folders.map((f) => f.name), ['Corner Shop']);
  assert.deepEqual(lib.replies.map((r) => [r.title, r.kind, r.folderId, r.more]),
    [['Hours', 'text', lib.folders[0].id, ['Closed Sundays']], ['Returns', 'text', lib.folders[0].id, undefined], ['Shop Front', 'image', lib.folders[0].id, undefined]]);
  const pic = lib.replies[2].media;
  assert.deepEqual([pic.mime, pic.w, pic.h, pic.bytes], ['image/png', 30, 20, a.picture.length]);
  const storedHex = await c.page.evaluate(async (name) => {
    const db = await new Promise((ok, no) => { const r = indexedDB.open('lorvi-media'); r.onsuccess = () => ok(r.result); r.onerror = () => no(r.error); });
    const blob = await new Promise((ok) => { const r = db.transaction('files').objectStore('files').get(name); r.onsuccess = () => ok(r.result); });
    return Array.from(new Uint8Array(await blob.arrayBuffer()), (b) => b.toString(16).padStart(2, '0')).join('');
  }, pic.file);
  assert.equal(sha(Buffer.from(storedHex, 'hex')), sha(a.picture), 'the picture arrives byte for byte');
  assert.equal(await c.page.locator('.lib-grid .reply').count(), 3);

  // One changed key character.
  const base = link.slice(0, link.lastIndexOf('.'));
  const key = link.slice(link.lastIndexOf('.') + 1);
  const broken = `${base}.${key.slice(0, 20)}${key[20] === 'A' ? 'B' : 'A'}${key.slice(21)}`;
  // The failure is told above the field: the field stays where it was (the
  // sheet grows upwards) and keeps the focus, so the next try is typed in.
  await openPasteSheet(c.page);
  const fieldPlace = () => c.page.$eval('dialog[open]:not(.closing)', (d) => d.getBoundingClientRect().bottom - d.querySelector('input[name="url"]').getBoundingClientRect().top);
  const before = await fieldPlace();
  await c.page.fill('dialog[open] input[name="url"]', broken);
  await c.page.click('dialog[open] [data-act="open"]');
  await linkErrorIs(c.page, 'This link is incomplete. Ask for it again, copied in full.');
  assert.equal(await fieldPlace(), before);
  assert.equal(await c.page.inputValue('dialog[open] input[name="url"]'), broken);
  await c.page.keyboard.press('Control+A');
  await c.page.keyboard.type('https://lorvi.app/p#nothing-here');
  await c.page.click('dialog[open] [data-act="open"]');
  await linkErrorIs(c.page, 'That isn’t a full Lorvi link');
  assert.equal(await c.page.inputValue('dialog[open] input[name="url"]'), 'https://lorvi.app/p#nothing-here');
  assert.equal(await fieldPlace(), before);
  await c.page.click('dialog[open] [data-act="close"]');
  await sheetGone(c.page, 'Add From a Link');

  // Device A lists its links, with one that another device of the account made, and revokes both.
  await a.page.evaluate(async () => {
    const m = window.__mods['tests/views/sync/share-entry.mjs'];
    const mine = localStorage.getItem('lorvi.links');
    await m.makePackLink([{ title: 'x', text: 'y', kind: 'text' }], { title: 'Elsewhere', days: 1 }, { api: window.__api });
    localStorage.setItem('lorvi.links', mine);
  });
  await a.call('sharedLinksSheet');
  await sheet(a.page, 'Shared Links');
  await a.page.waitForSelector('.link-row');
  const rows = () => a.page.$$eval('.link-row', (els) => els.map((e) => [e.querySelector('b').textContent, e.querySelectorAll('.cap').length]));
  assert.deepEqual(await rows(), [['Corner Shop', 2], ['Made on Another Device', 1]]);
  assert.match(await text(a.page, '.link-row .fine'), new RegExp(`^3 items, made .+, until ${until}$`));
  await a.page.screenshot({ path: '/tmp/share-links-list.png' });
  for (const [row, left] of [[2, 1], [1, 0]]) {
    await a.page.click(`.link-row:nth-child(${row}) [data-act^="revoke:"]`);
    await sheet(a.page, 'Revoke This Link?');
    await a.page.click('dialog[aria-label="Revoke This Link?"] [data-act="revoke"]');
    await toastIs(a.page, 'Link revoked');
    await a.page.waitForFunction((n) => document.querySelectorAll('.link-row').length === n, left);
  }
  await a.page.waitForFunction(() => document.querySelector('[data-links]')?.textContent.startsWith('No links are live.'));
  assert.equal(await a.page.evaluate(() => localStorage.getItem('lorvi.links')), '[]');

  // The revoked link gives the service's message.
  await pasteLink(c.page, link);
  await linkErrorIs(c.page, 'This link has expired or was revoked.');

  // The key never left the fragment.
  const log = JSON.stringify(server.requests);
  assert.ok(!log.includes(key));
  assert.deepEqual([...a.errors, ...c.errors], []);
  await a.close();
  await c.close();
});

test('a hostile pack shows its texts literally; ?sheet=add-link, /add# and ?sheet=links at boot', async () => {
  freshStorage();
  const api = await createSyncAccount(server.url);
  const evil = '<img src=x onerror="window.__pwned=1">';
  const record = await makePackLink([
    { title: evil, text: '<b>bold</b>', kind: 'text' },
    ...Array.from({ length: 7 }, (_, i) => ({ title: i ? `Reply ${i}` : '', text: 'x', kind: 'text' })),
  ], { title: evil, days: 1 }, { api });

  const c = await deviceWithoutSync('/?sheet=add-link');
  await sheet(c.page, 'Add From a Link');
  await c.page.fill('input[name="url"]', linkOfRecord(record));
  await c.page.click('[data-act="open"]');
  await c.page.waitForSelector('dialog[open] .pack-names');
  assert.equal(await text(c.page, 'dialog[open]:not(.closing) h2'), evil);
  assert.deepEqual(await c.page.$$eval('.pack-names li', (els) => els.map((e) => e.textContent)),
    [evil, 'Reply', 'Reply 1', 'Reply 2', 'Reply 3', 'Reply 4', 'and 2 more']);
  assert.equal(await text(c.page, 'dialog[open] [data-act="add"]'), 'Add 8 Items');
  await c.page.click('dialog[open] [data-act="add"]');
  await toastIs(c.page, `Added 8 items to \u2068${evil}\u2069`);
  await c.page.waitForFunction((e) => [...document.querySelectorAll('.chip')].some((x) => x.textContent.includes(e)), evil);
  assert.equal(await c.page.locator('img[src="x"]').count(), 0);
  assert.equal(await c.page.evaluate(() => window.__pwned), undefined);
  await c.close();

  // A "/add#<link>" address opens the link and leaves the key out of the address.
  const e = await deviceWithoutSync(`/add#${record.id}.${record.key}`);
  await e.page.waitForSelector('dialog[open] .pack-names');
  assert.equal(await e.page.evaluate(() => location.pathname + location.hash), '/');
  await e.close();

  // Without sync the list and the Library's Share offer to turn it on, and nothing more.
  const d = await deviceWithoutSync('/?sheet=links', {
    version: 2, updatedAt: 1, folders: [], replies: [{ id: 'r1', title: 'One', text: 'x', kind: 'text', createdAt: 1, updatedAt: 1 }],
  });
  await sheet(d.page, 'Sharing Uses Sync');
  assert.match(await text(d.page, 'dialog[open] p'), /^A link is kept on Lorvi’s server for the days you choose/);
  await d.page.click('dialog[open] [data-act="close"]');
  await sheetGone(d.page, 'Sharing Uses Sync');
  await d.page.click('[data-act="select"]');
  await d.page.click('.lib-grid .reply');
  await d.page.click('[data-act="sel-share"]');
  await sheet(d.page, 'Sharing Uses Sync');
  assert.equal(await d.page.locator('dialog[aria-label="Share as a Link"]').count(), 0);
  // "Turn On Sync" goes on to turning sync on.
  await d.page.click('dialog[open] [data-act="on"]');
  await sheet(d.page, 'Turn On Sync');
  await d.page.click('dialog[open]:not(.closing) [data-act="close"]');
  await sheetGone(d.page, 'Turn On Sync');

  // The Settings rows: the list asks for sync, adding does not.
  await d.page.click('[data-tab="settings"]');
  await d.page.click('[data-act="links"]');
  await sheet(d.page, 'Sharing Uses Sync');
  await d.page.click('dialog[open] [data-act="close"]');
  await sheetGone(d.page, 'Sharing Uses Sync');
  await d.page.click('[data-act="from-link"]');
  await sheet(d.page, 'Add From a Link');
  assert.equal(await d.page.getAttribute('input[name="url"]', 'placeholder'), 'https://lorvi.app/p#…');
  assert.deepEqual(d.errors, []);
  await d.close();
});

test('turning sync on from the offer comes back to Share with the same replies; what could not go is named on both sides; one left speaks of it', async () => {
  const t = 1;
  const reply = (id, title, extra) => ({ id, folderId: 'f', title, text: title + ' text', kind: 'text', createdAt: t, updatedAt: t, ...extra });
  const a = await openPage({
    keyring: true,
    storage: {
      'lorvi.setupDone': '1',
      'lorvi.syncUrl': server.url,
      [F('library.json')]: JSON.stringify({ version: 2, updatedAt: 1, folders: [{ id: 'f', name: 'Shop', color: 'sky' }], replies: [
        reply('r1', 'Hours'), reply('r2', 'Returns'), reply('r3', 'Gone Picture', { text: '', kind: 'image', media: { file: 'gone.png', thumb: 'gone.thumb.jpg', mime: 'image/png', w: 4, h: 4, bytes: 9 } }),
        reply('r4', 'Not Chosen'),
      ] }),
    },
  });
  await a.page.waitForSelector('.library');
  await a.page.click('[data-act="select"]');
  for (const id of ['r1', 'r3']) await a.page.click(`.lib-grid .reply[data-id="${id}"]`);
  await a.page.click('[data-act="sel-share"]');
  await sheet(a.page, 'Sharing Uses Sync');
  await a.page.click('dialog[open] [data-act="on"]');
  await sheet(a.page, 'Turn On Sync');
  await a.page.click('dialog[open]:not(.closing) [data-act="go"]');
  await sheet(a.page, 'Your Recovery Kit');
  await a.page.click('dialog[open]:not(.closing) [data-act="close"]');
  await sheet(a.page, 'Share as a Link');
  assert.match(await text(a.page, 'dialog[open]:not(.closing) p'), /^Anyone with the link can read and copy these 2 items,/);
  assert.equal(await a.page.inputValue('dialog[open]:not(.closing) input[name="title"]'), 'Shop');
  await a.page.click('dialog[open]:not(.closing) [data-act="create"]');
  await sheet(a.page, 'Link Ready');
  assert.match(await text(a.page, 'dialog[open]:not(.closing) p'), /^1 item in “Shop”, until .+\. Anyone who has the link can read it\.$/);
  assert.equal(await text(a.page, 'dialog[open]:not(.closing) [data-left-out]'), 'Left out “\u2068Gone Picture\u2069”: its picture couldn’t be read on this device.');
  const canShare = await a.page.evaluate(() => typeof navigator.share === 'function');
  assert.equal(await a.page.locator('dialog[open]:not(.closing) [data-act="share"]').count(), canShare ? 1 : 0, '"Share" only where there is a share sheet');
  await a.page.screenshot({ path: '/tmp/share-link-ready-left-out.png' });
  const link = await text(a.page, 'dialog[open]:not(.closing) .link-box code');
  assert.deepEqual(a.errors, []);
  await a.close();

  // The adding side: offline first, the error shown in the sheet with the link kept.
  const c = await deviceWithoutSync('/?sheet=add-link');
  await c.page.evaluate(() => localStorage.setItem('lorvi.syncUrl', 'http://127.0.0.1:9'));
  await sheet(c.page, 'Add From a Link');
  const escaped = link.replace('#', '%23'); // as some mail programs hand it on
  await c.page.fill('input[name="url"]', escaped);
  await c.page.click('[data-act="open"]');
  await c.page.waitForFunction(() => !document.querySelector('[data-link-error]')?.hidden);
  assert.equal(await text(c.page, '[data-link-error]'), 'Can’t reach the sync server. Check your connection.');
  assert.equal(await c.page.inputValue('dialog[open] input[name="url"]'), escaped, 'the link is still there');
  await c.page.screenshot({ path: '/tmp/share-add-offline.png' });
  await c.page.evaluate((u) => localStorage.setItem('lorvi.syncUrl', u), server.url);
  await c.page.press('dialog[open] input[name="url"]', 'Enter');
  await c.page.waitForSelector('dialog[open] .pack-names');
  assert.deepEqual(await c.page.$$eval('dialog[open] .pack-names li', (els) => els.map((e) => e.textContent)), ['Hours']);
  await c.page.click('dialog[open] [data-act="add"]');
  await toastIs(c.page, 'Added 1 item to \u2068Shop\u2069');
  assert.deepEqual(c.errors, []);
  await c.close();
});

test('a pack too large, a picture gone from the service, a heading of one long word', async () => {
  freshStorage();
  const api = await createSyncAccount(server.url);
  const longWord = 'W'.repeat(40);
  const tooLong = await makePackLink([{ title: 'Essay', text: 'x'.repeat(60000), kind: 'text' }], { title: 'Big', days: 1 }, { api });
  const picture = new Uint8Array(300).map((_, i) => i);
  const withPicture = await makePackLink([
    { title: 'Words', text: 'Hello', kind: 'text' },
    { title: 'Photo', text: '', kind: 'image', media: { file: 'p.png', thumb: 'p.thumb.jpg', mime: 'image/png', w: 10, h: 30, bytes: 300 } },
  ], { title: longWord, days: 1 }, { api, readBytes: async () => picture });
  server.packs.get(withPicture.id).files.clear();

  const c = await deviceWithoutSync('/?sheet=add-link');
  await sheet(c.page, 'Add From a Link');
  await c.page.fill('input[name="url"]', linkOfRecord(tooLong));
  await c.page.click('[data-act="open"]');
  await c.page.waitForFunction(() => !document.querySelector('[data-link-error]')?.hidden);
  assert.equal(await text(c.page, '[data-link-error]'), '“Essay” is too long to add: a reply can hold up to 48 KB of text. Nothing was added.');
  assert.equal(await c.page.evaluate(() => JSON.parse(localStorage.getItem('lorvi.file.library.json')).replies.length), 0);

  await c.page.fill('input[name="url"]', linkOfRecord(withPicture));
  await c.page.click('[data-act="open"]');
  await c.page.waitForSelector('dialog[open] .pack-names');
  const fits = await c.page.$eval('dialog[open]:not(.closing) h2', (h) => h.scrollWidth <= h.clientWidth && h.getBoundingClientRect().right <= h.closest('dialog').getBoundingClientRect().right);
  assert.ok(fits, 'the long title wraps inside the sheet');
  await c.page.screenshot({ path: '/tmp/share-long-title.png' });
  await c.page.click('dialog[open] [data-act="add"]');
  await toastIs(c.page, `Added 1 item to \u2068${longWord}\u2069. Left out “\u2068Photo\u2069”: its picture couldn’t be fetched.`);
  assert.deepEqual(c.errors, []);
  await c.close();
});
