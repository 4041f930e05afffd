// The library and the clip history share one local storage, with Chromium's
// real limit. Clips that fill it give way to the library: an import and an
// edit are saved by dropping the oldest unpinned clips (and their pictures).
// When no clip can go the save fails, and the Library shows nothing that was
// not stored.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const now = Date.now();
const minute = 60000;
const library = { version: 2, updatedAt: 1, folders: [{ id: 'f1', name: 'Orders', color: 'sky' }],
  replies: [{ id: 'r1', folderId: 'f1', title: 'Hi', text: 'Hello', kind: 'text', createdAt: 1, updatedAt: 1 }] };
const bigText = (n) => `Clip ${n}: ` + 'copied words from a long page '.repeat(660); // about 20 kB
const media = { file: 'pic.png', thumb: 'pic.thumb.jpg', mime: 'image/png', w: 1, h: 1, bytes: 3 };
// Newest first: 240 large clips, then an older picture clip, then the oldest, pinned.
const bigHistory = () => {
  const clips = [];
  for (let i = 0; i < 240; i++) clips.push({ id: 'c' + i, text: bigText(i), at: now - i * minute, source: 'desktop', kind: 'text' });
  clips.push({ id: 'pic', text: '', at: now - 300 * minute, source: 'desktop', kind: 'image', media });
  clips.push({ id: 'pin', text: bigText('pinned'), at: now - 400 * minute, source: 'desktop', kind: 'text', pinned: true });
  return { version: 1, clips, keepDays: 30, updatedAt: 1 };
};
const csv = (n, from = 0) => 'Title,Message\r\n'
  + Array.from({ length: n }, (_, i) => `Reply ${from + i},"Message ${from + i}: ${'a canned answer to a question '.repeat(100)}"\r\n`).join('');

const stored = (page, name) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) || 'null'), F(name));
const toast = (page, want) => page.waitForFunction((w) => document.querySelector('#toast.show span')?.textContent === w, want, { timeout: 20000 });
const countText = (page) => page.textContent('[data-count]');

// Leaves `free` characters of the storage free, with a key no part of Lorvi uses.
const fillStorage = (page, free) => page.evaluate((room) => {
  localStorage.removeItem('filler');
  let lo = 0;
  let hi = 12_000_000;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    try {
      localStorage.setItem('filler', 'x'.repeat(mid));
      lo = mid;
    } catch {
      hi = mid;
    }
  }
  localStorage.setItem('filler', 'x'.repeat(Math.max(0, lo - room)));
}, free);

async function importFile(page, name, text) {
  await page.click('[data-tab="settings"]');
  await page.waitForSelector('section.settings [data-act="import"]');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-act="import"]')]);
  await chooser.setFiles({ name, mimeType: 'text/csv', buffer: Buffer.from(text) });
}

test('clips filling the storage give way to a library import and an edit; the oldest unpinned go, with their pictures', async () => {
  const v = await openPage({
    storage: { 'lorvi.setupDone': '1', [F('library.json')]: JSON.stringify(library), [F('history.json')]: JSON.stringify(bigHistory()) },
  });
  const { page } = v;
  await page.waitForSelector('.lib-grid .reply');
  // The picture clip's two files in the media store.
  await v.importModule('web/src/base/storage.js');
  const mediaStore = (op, ...args) => page.evaluate(([o, a]) => window.__mods['web/src/base/storage.js'][o](...a), [op, args]);
  const exists = (name) => mediaStore('mediaExists', name);
  for (const name of [media.file, media.thumb]) await mediaStore('writeMediaBytes', name, 'bytes');
  assert.equal(await exists(media.thumb), true);
  await fillStorage(page, 39000);

  await importFile(page, 'replies.csv', csv(100));
  await toast(page, 'Imported 100 items');
  // The import's result, then the clips that went for it: the one does not hide the other.
  await toast(page, 'Storage is full, so Lorvi removed your oldest clips.');
  let lib = await stored(page, 'library.json');
  assert.equal(lib.replies.length, 101);
  let hist = await stored(page, 'history.json');
  let ids = hist.clips.map((c) => c.id);
  assert.ok(ids.includes('pin'), 'a pinned clip stays');
  assert.ok(!ids.includes('pic'), 'the oldest unpinned clips go');
  assert.equal(ids[0], 'c0', 'the newest stay');
  const afterImport = ids.length;
  assert.ok(afterImport >= 222, `only as many as needed go (${242 - afterImport} went)`);
  assert.ok(hist.clips.every((c, i, all) => i === 0 || all[i - 1].at >= c.at), 'newest first');
  assert.equal(await exists(media.file), false, 'the picture of a dropped clip is deleted');
  assert.equal(await exists(media.thumb), false);

  // An edit that makes the library longer takes more room the same way.
  await page.click('[data-tab="library"]');
  await page.waitForFunction(() => document.querySelector('[data-count]')?.textContent === '101 replies');
  await page.click('.lib-grid .reply[data-id="r1"]');
  await page.waitForSelector('dialog textarea[data-msg="0"]');
  const longer = 'Hello, and thanks for waiting.' + ' Here is everything you asked about.'.repeat(7000);
  await page.fill('dialog textarea[data-msg="0"]', longer);
  await page.click('dialog [data-act="save"]');
  await toast(page, 'Saved');
  lib = await stored(page, 'library.json');
  assert.ok(lib.replies.find((r) => r.id === 'r1').text === longer, 'the edit is stored');
  hist = await stored(page, 'history.json');
  ids = hist.clips.map((c) => c.id);
  assert.ok(ids.length < afterImport && ids.includes('pin') && ids[0] === 'c0');

  // What the next start finds is what was shown.
  await page.reload();
  await page.waitForFunction(() => document.querySelector('[data-count]')?.textContent === '101 replies');
  await page.click('[data-tab="clips"]');
  await page.waitForSelector('.clips .clip.pinned');
  assert.equal(await page.locator('.clips .clip').count(), ids.length);
  await page.screenshot({ path: '/tmp/lorvi-storage-full.png' }).catch(() => {});
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('when no clip can go the import fails, the Library shows only what is stored, and trying again adds nothing twice', async () => {
  const clips = [
    { id: 'new', text: 'newest clip', at: now, source: 'desktop', kind: 'text' },
    { id: 'old', text: 'older clip', at: now - minute, source: 'desktop', kind: 'text' },
    { id: 'pin', text: bigText('pinned'), at: now - 2 * minute, source: 'desktop', kind: 'text', pinned: true },
  ];
  const v = await openPage({
    storage: { 'lorvi.setupDone': '1', [F('library.json')]: JSON.stringify(library),
      [F('history.json')]: JSON.stringify({ version: 1, clips, keepDays: 30, updatedAt: 1 }) },
  });
  const { page } = v;
  await page.waitForSelector('.lib-grid .reply');
  await fillStorage(page, 20000);
  const historyText = await page.evaluate((k) => localStorage.getItem(k), F('history.json'));

  for (let i = 0; i < 2; i++) {
    await importFile(page, 'replies.csv', csv(100));
    await toast(page, 'That didn’t work. Try again?');
    assert.equal((await stored(page, 'library.json')).replies.length, 1);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), F('history.json')), historyText, 'the history file is as it was');
    await page.click('[data-tab="library"]');
    await page.waitForFunction(() => document.querySelector('[data-count]')?.textContent === '1 reply');
    assert.equal(await page.locator('.lib-folders', { hasText: 'Imported' }).count(), 0, 'no folder that was not stored');
  }
  await page.click('[data-tab="clips"]');
  await page.waitForSelector('.clips .clip');
  assert.equal(await page.locator('.clips .clip').count(), 3, 'no clip was dropped for a save that failed');

  // With room again, the same file comes in once.
  await page.evaluate(() => localStorage.removeItem('filler'));
  await importFile(page, 'replies.csv', csv(100));
  await toast(page, 'Imported 100 items');
  assert.equal((await stored(page, 'library.json')).replies.length, 101);
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('clips dropped for room are handed to sync at once, before a sync run is asked for', async () => {
  const v = await openPage({ blank: true, label: null });
  const { page } = v;
  await v.importModule('tests/views/library/room-entry.mjs');
  const step = (fn, arg) => page.evaluate(fn, arg);
  await step(async (text) => {
    const { appState: app, plugins } = window.__mods['tests/views/library/room-entry.mjs'];
    const entries = [];
    window.entries = entries;
    const stored = () => JSON.parse(localStorage.getItem('lorvi.file.history.json'));
    const storedIds = () => stored().clips.map((c) => c.id);
    plugins.scheduleSync = () => entries.push('sync');
    let mark = null;
    plugins.clipsDroppedForRoom = (clips) => {
      // The shorter file carries a new sync mark, so that a stop before sync
      // saved the drop reads the log again rather than delete the clips.
      const renewed = stored().syncMark !== mark && typeof stored().syncMark === 'string';
      mark = stored().syncMark;
      entries.push({ dropped: clips.map((c) => c.id), inMemory: app.history.clips.map((c) => c.id), stored: storedIds(), renewed });
    };
    app.lib = { version: 2, updatedAt: 1, folders: [], replies: [] };
    app.history = { version: 1, keepDays: 30, updatedAt: 1, clips: [
      { id: 'c', text: text.slice(0, 800000), at: 3 }, { id: 'p', text: text.slice(0, 800000), at: 1, pinned: true },
      { id: 'b', text: text.slice(0, 800000), at: 2 }, { id: 'a', text: text.slice(0, 800000), at: 1 },
    ] };
    await app.saveHistory();
    entries.push('history saved');
  }, 'y'.repeat(1200000));
  // Room for the history and not much more.
  await fillStorage(page, 1000);
  const log = await step(async (text) => {
    const { appState: app } = window.__mods['tests/views/library/room-entry.mjs'];
    app.lib.replies.push({ id: 'r', folderId: '', title: 'R', text, kind: 'text', createdAt: 1, updatedAt: 1 });
    await app.saveLibrary();
    window.entries.push('library saved');
    // The history's own save makes room the same way.
    app.history.clips.unshift({ id: 'd', text: text.slice(0, 600000), at: 4 });
    await app.saveHistory();
    return window.entries;
  }, 'y'.repeat(1200000));
  // The oldest unpinned clips go first, as few as fit (sizes stay well apart
  // from the storage's own slack); the pinned one, as old, stays. When sync
  // hears of them, before it is asked to run, they are out of memory and of
  // the stored file alike.
  assert.deepEqual(log, [
    'sync', 'history saved',
    { dropped: ['a', 'b'], inMemory: ['c', 'p'], stored: ['c', 'p'], renewed: true }, 'sync', 'library saved',
    { dropped: ['c'], inMemory: ['d', 'p'], stored: ['d', 'p'], renewed: true }, 'sync',
  ]);
  await v.close();
});
