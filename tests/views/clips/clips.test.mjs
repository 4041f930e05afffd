import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const clip = (id, text, at, extra = {}) => ({ id, text, at, source: 'desktop', kind: 'text', ...extra });
const now = Date.now();

async function openClips(clips, { lib = { version: 2, updatedAt: 1, folders: [], replies: [] }, keepDays = 30, label = 'main' } = {}) {
  const v = await openPage({
    label,
    storage: {
      'lorvi.setupDone': '1', [F('library.json')]: JSON.stringify(lib),
      [F('history.json')]: JSON.stringify({ version: 1, clips, keepDays, updatedAt: 1 }),
    },
    session: { 'lorvi.tab': 'clips' },
  });
  await v.page.waitForSelector('.clips-tab');
  return v;
}

const history = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('lorvi.file.history.json')));
const texts = (page) => page.$$eval('.clips .clip-text', (els) => els.map((e) => e.textContent));
// Waits for the toast to read the text (an earlier toast may still be showing).
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast.show span')?.textContent === t, text);
const order = (page) => page.$$eval('.clips-tab > *', (els) => els.map((e) => e.className || e.tagName).join(' / '));

// Replaces the clipboard with a scripted one (text, or nothing readable).
const fakeClipboard = (page, text) => page.evaluate((t) => {
  window.copied = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
    read: async () => { throw new Error('no pictures'); },
    readText: async () => { if (t === null) throw new Error('denied'); return t; },
    writeText: async (s) => { window.copied.push(s); },
  } });
}, text);

// What the program's clipboard reader answers for Paste on the desktop.
const offer = (v, text) => v.respond('read_clipboard', text === null ? null : { kind: 'text', text, base64: null, name: null });

test('layout for an empty, a small and a larger history; keep-days choices', async () => {
  let v = await openClips([]);
  let { page } = v;
  assert.equal(await page.textContent('.empty'), 'No clips yet. Copy something, then open Lorvi’s keyboard, and it lands\u00a0here.');
  assert.equal(await page.locator('[data-search]').count(), 0);
  assert.equal(await page.locator('[data-act="clear"]').count(), 0);
  assert.match(await order(page), /how cap \/ group-title/);
  assert.match(await page.textContent('.how p'), /Clips older than 30 days let themselves out/);
  await page.click('[data-keep="182"]');
  await page.waitForSelector('[data-keep="182"][aria-checked="true"]');
  assert.equal((await history(page)).keepDays, 182);
  assert.match(await page.textContent('.how p'), /older than six months/);
  await v.close();

  v = await openClips([1, 2, 3, 4].map((i) => clip('c' + i, 'clip ' + i, now - i * 1000)));
  page = v.page;
  assert.match(await order(page), /seg three \/ row wrap spaced \/ how cap$/);
  await v.close();
});

test('search: folded text, pinned first, pictures only without a search, no-match and back', async () => {
  const clips = [
    clip('a', 'Café au lait', now - 1000),
    clip('p', '', now - 2000, { kind: 'image', media: { file: 'p.png', thumb: 'p.thumb.jpg', mime: 'image/png' } }),
    clip('b', 'old pinned one', now - 9000, { pinned: true, source: 'keyboard' }),
    clip('long', 'x'.repeat(200), now - 10000),
  ];
  const v = await openClips(clips);
  const { page } = v;
  assert.deepEqual(await texts(page), ['old pinned one', 'Café au lait', 'Picture', 'x'.repeat(200)]);
  assert.equal(await page.getAttribute('[data-copy="long"]', 'aria-label'), 'Copy: ' + 'x'.repeat(80));
  assert.equal(await page.getAttribute('[data-copy="p"]', 'aria-label'), 'Copy: Picture');
  assert.equal(await page.textContent('.clip.pinned .row-note'), ' Pinned. Keyboard');
  await page.fill('[data-search]', 'CAFE');
  assert.deepEqual(await texts(page), ['Café au lait']);
  await page.fill('[data-search]', 'cafez');
  assert.equal(await page.textContent('[data-list] .empty'), 'Nothing matches “cafez”.');
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-search')), true);
  await page.fill('[data-search]', 'caf');
  assert.deepEqual(await texts(page), ['Café au lait']);
  await v.close();
});

test('copy, paste, pin, keep in library and clear', async () => {
  const clips = [clip('a', 'alpha', now - 1000), clip('b', 'beta', now - 2000)];
  const v = await openClips(clips);
  const { page } = v;
  await fakeClipboard(page, 'web text the desktop Paste does not use');
  await page.click('[data-copy="a"]');
  await toastIs(page, 'Copied');
  assert.deepEqual(await page.evaluate(() => window.copied), ['alpha']);
  await offer(v, '   ');
  await page.click('[data-act="paste"]');
  await page.waitForFunction(() => document.querySelector('#toast.show span')?.textContent === 'The clipboard is empty');
  await offer(v, 'beta');
  await page.click('[data-act="paste"]');
  await page.waitForFunction(() => document.querySelector('.clips .clip-text')?.textContent === 'beta');
  assert.equal((await history(page)).clips.length, 2, 'the same text moves up instead of doubling');
  await offer(v, null);
  await page.click('[data-act="paste"]');
  await page.waitForFunction(() => document.querySelector('#toast.show span')?.textContent === 'The clipboard is empty');

  await page.click('[data-more="a"]');
  assert.match(await page.textContent('dialog .fine'), /^Computer, .+\.$/);
  await page.click('dialog [data-act="pin"]');
  await page.waitForFunction(() => document.querySelector('.clip.pinned [data-copy="a"]'));
  assert.equal((await history(page)).clips.find((c) => c.id === 'a').pinned, true);

  await page.click('[data-more="b"]');
  await page.click('dialog [data-act="keep"]');
  await page.waitForFunction(() => document.querySelector('#toast.show span')?.textContent === 'Kept in Saved');
  const lib = await page.evaluate(() => JSON.parse(localStorage.getItem('lorvi.file.library.json')));
  assert.equal(lib.folders[0].name, 'Saved');
  assert.deepEqual([lib.replies[0].title, lib.replies[0].text, lib.replies[0].folderId], ['beta', 'beta', lib.folders[0].id]);
  assert.deepEqual((await history(page)).clips.map((c) => c.id), ['a']);

  await offer(v, 'gamma');
  await page.click('[data-act="paste"]');
  await page.waitForFunction(() => document.querySelectorAll('.clips .clip').length === 2);
  await page.click('[data-act="clear"]');
  assert.equal(await page.textContent('dialog p'), 'Pinned clips stay. The other 1 go.');
  await page.click('dialog [data-act="clear"]');
  await page.waitForFunction(() => document.querySelectorAll('.clips .clip').length === 1);
  assert.deepEqual((await history(page)).clips.map((c) => c.id), ['a']);
  await v.close();
});

test('Paste: a picture from the program; the web clipboard in a browser or when the program cannot answer', async () => {
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
  let v = await openClips([]);
  await fakeClipboard(v.page, 'from the web clipboard');
  await v.respond('read_clipboard', { kind: 'image', text: null, base64: png, name: 'clip.png' });
  await v.page.click('[data-act="paste"]');
  await v.page.waitForFunction(() => document.querySelectorAll('.clips .clip').length === 1);
  const [pic] = (await history(v.page)).clips;
  assert.deepEqual([pic.kind, pic.source, pic.text, pic.media.mime, pic.media.w], ['image', 'app', '', 'image/png', 1]);
  assert.ok((await v.calls()).some((c) => c.cmd === 'read_clipboard'));

  await v.respond('read_clipboard', { reject: "Lorvi couldn't read the clipboard" });
  await v.page.click('[data-act="paste"]');
  await v.page.waitForFunction(() => document.querySelector('.clips .clip-text')?.textContent === 'from the web clipboard');
  await v.close();

  v = await openClips([], { label: null });
  await fakeClipboard(v.page, 'plain browser text');
  await v.page.click('[data-act="paste"]');
  await v.page.waitForFunction(() => document.querySelector('.clips .clip-text')?.textContent === 'plain browser text');
  await v.close();
});

test('keep in library while the library cannot be written: the clip stays a clip', async () => {
  const v = await openClips([clip('a', 'alpha', now - 1000), clip('b', 'beta', now - 2000)]);
  const { page } = v;
  await page.evaluate(() => {
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, val) {
      if (k === 'lorvi.file.library.json') throw new DOMException('full', 'QuotaExceededError');
      return set.call(this, k, val);
    };
  });
  await page.click('[data-more="b"]');
  await page.click('dialog [data-act="keep"]');
  await page.waitForSelector('dialog', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('#toast.show span')?.textContent);
  assert.notEqual(await page.textContent('#toast.show span'), 'Kept in Saved');
  assert.deepEqual(await page.$$eval('.clips [data-copy]', (els) => els.map((e) => e.dataset.copy)), ['a', 'b']);
  assert.deepEqual((await history(page)).clips.map((c) => c.id), ['a', 'b']);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('lorvi.file.library.json')).replies), []);
  await v.close();
});

test('delete with Undo: back in place by time beside a new capture; a picture clip’s files go at 5500 ms', async () => {
  const media = { file: 'pic.png', thumb: 'pic.thumb.jpg', mime: 'image/png', w: 1, h: 1, bytes: 10 };
  const clips = [clip('a', 'newest', now - 1000), clip('b', 'middle', now - 5000), clip('p', '', now - 9000, { kind: 'image', media })];
  const v = await openClips(clips);
  const { page } = v;
  await page.clock.install();
  await page.reload();
  await page.waitForSelector('.clips-tab');
  await v.importModule('web/src/base/storage.js');
  const exists = (name) => page.evaluate((n) => window.__mods['web/src/base/storage.js'].mediaExists(n), name);
  await page.evaluate(async (m) => {
    const s = window.__mods['web/src/base/storage.js'];
    await s.writeMediaBytes(m.file, new Uint8Array([1, 2, 3]));
    await s.writeMediaBytes(m.thumb, new Uint8Array([4, 5]));
  }, media);

  await page.click('[data-more="b"]');
  await page.click('dialog [data-act="delete"]');
  await page.waitForFunction(() => !document.querySelector('[data-copy="b"]'));
  await toastIs(page, 'Clip deleted');
  await v.emit('lorvi://clip', { kind: 'text', text: 'captured meanwhile' });
  await page.waitForFunction(() => document.querySelector('.clips .clip-text')?.textContent === 'captured meanwhile');
  await page.click('#toast [data-toast="undo"]');
  await page.waitForSelector('[data-copy="b"]');
  assert.deepEqual((await history(page)).clips.map((c) => c.text), ['captured meanwhile', 'newest', 'middle', '']);

  await page.click('[data-more="p"]');
  await page.click('dialog [data-act="delete"]');
  await page.waitForFunction(() => !document.querySelector('[data-copy="p"]'));
  await page.clock.runFor(5400);
  assert.equal(await exists(media.file), true);
  await page.clock.runFor(200);
  let left = true;
  for (let i = 0; i < 20 && left; i++) left = (await exists(media.file)) || (await exists(media.thumb));
  assert.equal(left, false);
  await v.close();
});

test('a damaged history at boot: records that are no clips are left out, the window draws and new clips are saved', async () => {
  const lib = { version: 2, updatedAt: 1, folders: [], replies: [{ id: 'r1', folderId: '', title: 'Hi', text: 'Hello', kind: 'text', createdAt: 1, updatedAt: 1 }] };
  const clips = [null, clip('a', 'alpha', now - 1000), 5, 'text', [clip('x', 'in a list', now)], { id: 'odd', text: 42, at: now - 2000, media: 'none', pinned: 'yes' }];
  const v = await openPage({
    storage: {
      'lorvi.setupDone': '1', [F('library.json')]: JSON.stringify(lib),
      [F('history.json')]: JSON.stringify({ version: 1, clips, keepDays: 30, updatedAt: 1 }),
    },
  });
  const { page } = v;
  await page.waitForSelector('.lib-grid .reply[data-id="r1"]');
  await page.click('[data-tab="clips"]');
  await page.waitForSelector('.clips .clip');
  assert.deepEqual(await page.$$eval('.clips [data-copy]', (els) => els.map((e) => e.dataset.copy)), ['a', 'odd']);
  await v.emit('lorvi://clip', { kind: 'text', text: 'copied after the damage', base64: null, name: null });
  await page.waitForFunction(() => document.querySelector('.clips .clip-text')?.textContent === 'copied after the damage');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('lorvi.file.history.json')).clips.length === 3);
  assert.deepEqual((await history(page)).clips.map((c) => c.id).slice(1), ['a', 'odd']);
  assert.deepEqual(v.errors, []);
  await v.close();
});
