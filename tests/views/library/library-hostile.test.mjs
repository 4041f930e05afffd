// Every user text, attribute and id that the Library and Clips tabs and their
// sheets draw is escaped; a folder colour that is not a swatch never reaches a
// style attribute.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const bad = (n) => `"'><img src=x onerror="window.__pwned=${n}">&amp;`;
const badColor = 'sky);}</style><img src=x onerror="window.__pwned=99">';

const folders = [{ id: bad(1), name: bad(2), color: badColor }, { id: 'f2', name: 'Plain', color: 'teal' }];
const replies = [
  { id: bad(3), folderId: bad(1), title: bad(4), text: bad(5) + ' {' + bad(6).slice(0, 30) + '}', more: [bad(7)], shortcut: bad(8), pinned: true, kind: 'text', createdAt: 1, updatedAt: 1 },
  { id: 'm1', folderId: 'f2', title: bad(9), text: '', kind: 'gif', media: { file: bad(10), thumb: bad(11), mime: 'image/gif', w: bad(12), h: 2, bytes: 3 }, createdAt: 1, updatedAt: 1 },
];
const clips = [
  { id: bad(13), text: bad(14), at: Date.now(), source: bad(15), kind: 'text' },
  { id: 'c2', text: '', at: Date.now() - 5, source: 'app', kind: 'image', media: { file: bad(16), thumb: bad(17), mime: 'image/png' } },
];

async function assertClean(page, where) {
  const state = await page.evaluate(() => ({
    pwned: window.__pwned,
    injected: document.querySelectorAll('img[src="x"]').length,
    styles: Array.from(document.querySelectorAll('[style]')).map((e) => e.getAttribute('style')).filter((s) => /style>|url\(|;}/.test(s)),
  }));
  assert.deepEqual(state, { pwned: undefined, injected: 0, styles: [] }, where);
}

test('hostile texts stay text in every view and sheet', async () => {
  const v = await openPage({
    storage: {
      'lorvi.setupDone': '1', [F('library.json')]: JSON.stringify({ version: 2, updatedAt: 1, folders, replies }),
      [F('history.json')]: JSON.stringify({ version: 1, clips, keepDays: 30, updatedAt: 1 }),
    },
  });
  const { page } = v;
  await page.waitForSelector('.lib-grid .reply');
  const closeSheets = async () => {
    for (let n = await page.locator('dialog').count(); n > 0; n--) {
      await page.keyboard.press('Escape');
      await page.waitForFunction((k) => document.querySelectorAll('dialog').length < k, n);
    }
  };
  await assertClean(page, 'library grid');
  assert.equal(await page.textContent('.reply[data-id^="\\""] .r-title'), bad(4));
  assert.equal(await page.getAttribute('.lib-grid .reply', 'data-id'), bad(3));

  await page.fill('[data-search]', '"\'><img');
  await page.waitForFunction(() => document.querySelector('[data-count]').textContent.endsWith('found'));
  await assertClean(page, 'search hits');
  await page.fill('[data-search]', '<img src=x onerror=window.__pwned=7> nothing');
  await page.waitForSelector('.empty h2');
  await assertClean(page, 'no matches');
  await page.click('[data-act="clear-search"]:visible');

  await page.click('.lib-folders [aria-pressed="false"]:nth-child(4)'); // the hostile folder's chip
  await assertClean(page, 'folder chip');
  await page.click('[data-chip="all"]');
  await page.click('[data-act="arrange"]');
  await assertClean(page, 'arrange');
  await page.click('[data-act="done"]');

  await page.click('.lib-grid .reply');
  await page.waitForSelector('dialog [data-title]');
  assert.equal(await page.inputValue('dialog [data-title]'), bad(4));
  assert.equal(await page.inputValue('dialog [data-shortcut]'), bad(8));
  await page.fill('dialog [data-shortcut]', bad(8).toUpperCase());
  await assertClean(page, 'reply editor');
  await page.click('dialog [data-act="cancel"]');
  await page.click('dialog[aria-label="Discard Your Changes?"] [data-act="discard"]');
  await page.waitForFunction(() => !document.querySelector('dialog'));

  await page.click('.lib-grid .reply[data-id="m1"]');
  await page.waitForSelector('dialog [data-title]');
  await assertClean(page, 'media sheet');
  await closeSheets();

  await page.click('[data-act="select"]');
  await page.click('.lib-grid .reply[data-id="m1"]');
  await page.click('[data-act="sel-move"]');
  await page.waitForSelector('dialog .row-label');
  await assertClean(page, 'folder picker');
  await closeSheets();
  await page.click('[data-act="done"]');

  await page.click('[data-act="folders"]');
  await page.waitForSelector('dialog .fl-row');
  await assertClean(page, 'Folders sheet');
  await page.click('dialog .fl-row [data-act="edit"]');
  await page.waitForSelector('dialog [data-name]');
  assert.equal(await page.inputValue('dialog [data-name]'), bad(2));
  await assertClean(page, 'Edit Folder');
  await page.click('dialog [data-act="delete"]');
  await page.waitForSelector('dialog[aria-label^="Delete"]');
  await assertClean(page, 'folder deletion');
  await closeSheets();

  await page.click('[data-tab="clips"]');
  await page.waitForSelector('.clips .clip');
  await assertClean(page, 'clips tab');
  assert.equal(await page.textContent('.clips .clip-text'), bad(14));
  await page.click('.clips .clip-more');
  await page.waitForSelector('dialog .sheet-text');
  assert.equal(await page.textContent('dialog .sheet-text'), bad(14));
  await assertClean(page, 'clip sheet');
  await closeSheets();
  await page.fill('[data-search]', bad(18));
  await assertClean(page, 'clips no match');
  assert.deepEqual(v.errors, []);
  await v.close();
});
