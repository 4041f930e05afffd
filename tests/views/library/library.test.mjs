import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const reply = (id, title, text = 'text of ' + title, extra = {}) => ({ id, folderId: 'f1', title, text, kind: 'text', createdAt: 1, updatedAt: 1, ...extra });
const folders = [{ id: 'f1', name: 'Orders', color: 'sky' }, { id: 'f2', name: 'Returns', color: 'rose' }];
const libText = (replies, fs = folders) => JSON.stringify({ version: 2, updatedAt: 1, folders: fs, replies });

async function openLibrary({ replies = [], fs = folders, storage = {}, session = {}, clips = [] } = {}) {
  const v = await openPage({
    storage: {
      'lorvi.setupDone': '1', [F('library.json')]: libText(replies, fs),
      [F('history.json')]: JSON.stringify({ version: 1, clips, keepDays: 30, updatedAt: 1 }), ...storage,
    },
    session,
  });
  await v.page.waitForSelector('.library');
  return v;
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('lorvi.file.library.json')));
const cardIds = (page) => page.$$eval('.lib-grid .reply', (els) => els.map((e) => e.dataset.id));
const cardTitles = (page) => page.$$eval('.lib-grid .reply .r-title', (els) => els.map((e) => e.textContent));
// Waits for the toast to read the text (an earlier toast may still be showing).
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast.show span')?.textContent === t, text);
const sheetGone = (page) => page.waitForFunction(() => !document.querySelector('dialog'));

test('paging: 250 replies show 120 cards, then 240, then 250 and no sentinel', async () => {
  const replies = Array.from({ length: 250 }, (_, i) => reply('r' + i, 'Reply ' + i));
  const v = await openLibrary({ replies });
  const { page } = v;
  // The cards in view come first, the rest of the page of 120 a frame later.
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 120);
  assert.deepEqual((await cardIds(page)).slice(0, 3), ['r0', 'r1', 'r2']);
  assert.equal((await cardIds(page))[119], 'r119');
  assert.equal(await page.textContent('[data-count]'), '250 replies');
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 240);
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 250);
  assert.equal(await page.locator('[data-sentinel]').count(), 0);
  assert.deepEqual(v.errors, []);
  await v.close();
});

// Whenever cards come in, the end of the page is reached again at once, before
// a frame could show the sentinel leaving the area it is watched in.
function chaseTheEnd() {
  const grid = document.querySelector('.lib-grid');
  new MutationObserver(() => window.scrollTo(0, document.body.scrollHeight)).observe(grid, { childList: true });
  window.scrollTo(0, document.body.scrollHeight);
}

test('paging goes on while the sentinel is within reach: the end reached again as a page arrives, a window taller than two pages', async (t) => {
  const cases = [
    { name: 'end chased', replies: 600, viewport: { width: 800, height: 700 }, chase: true },
    { name: 'tall window', replies: 300, viewport: { width: 1600, height: 7000 }, chase: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const replies = Array.from({ length: c.replies }, (_, i) => reply('r' + i, 'Reply ' + i));
      const v = await openLibrary({ replies });
      const { page } = v;
      await page.waitForSelector('[data-sentinel]', { state: 'attached' });
      await page.setViewportSize(c.viewport);
      if (c.chase) await page.evaluate(chaseTheEnd);
      await page.waitForFunction((n) => document.querySelectorAll('.lib-grid .reply').length === n
        && !document.querySelector('[data-sentinel]'), c.replies);
      assert.deepEqual(await cardIds(page), replies.map((r) => r.id));
      assert.deepEqual(v.errors, []);
      await v.close();
    });
  }
});

test('sorting A to Z with accents and numbers, stored; filters and their fallback', async () => {
  const replies = [
    reply('a', 'Item 10'), reply('b', 'Éclair'), reply('c', 'item 2', 'x', { folderId: 'f2' }),
    reply('d', 'eclair', 'x', { pinned: true }), reply('e', 'Item 2'),
  ];
  const v = await openLibrary({ replies, storage: { 'lorvi.lib.sort': 'az' }, session: { 'lorvi.lib.filter': 'deleted-folder' } });
  const { page } = v;
  // pinned first in All; equal titles keep library order
  assert.deepEqual(await cardTitles(page), ['eclair', 'Éclair', 'item 2', 'Item 2', 'Item 10']);
  assert.equal(await page.getAttribute('[data-act="sort"]', 'aria-label'), 'Sort: A to Z');
  assert.equal(await page.getAttribute('.chip.on', 'data-chip'), 'all');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('lorvi.lib.filter')), 'deleted-folder');

  await page.click('[data-chip="f2"]');
  assert.deepEqual(await cardTitles(page), ['item 2']);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('lorvi.lib.filter')), 'f2');

  await page.click('[data-chip="pinned"]');
  assert.deepEqual(await cardTitles(page), ['eclair']);
  await page.click('[data-act="sort"]');
  await page.click('dialog [data-sort="edited"]');
  await sheetGone(page);
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvi.lib.sort')), 'edited');
  await v.close();
});

test('a long folder name without spaces: its chip, chosen, is seen whole in its row, the name cut short inside it', async () => {
  const long = 'Supercalifragilisticexpialidocious'.repeat(3);
  const v = await openLibrary({ replies: [reply('a', 'A')], fs: [folders[1], { id: 'f1', name: long, color: 'sky' }] });
  const { page } = v;
  await page.setViewportSize({ width: 420, height: 700 });
  await page.click('[data-chip="f1"]');
  await page.waitForFunction(() => document.querySelector('.chip.on')?.dataset.chip === 'f1');
  const [row, chip, name] = await page.$eval('.chip.on', (c) => [c.parentElement, c, c.lastElementChild].map((e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right };
  }));
  assert.ok(chip.left >= row.left - 0.5 && chip.right <= row.right + 0.5, `the chip ${JSON.stringify(chip)} lies within the row ${JSON.stringify(row)}`);
  assert.ok(name.right <= chip.right, 'the name ends inside its chip');
  assert.equal(await page.getAttribute('.chip.on span:last-child', 'title'), long);
  await v.close();
});

test('the count: none for an empty library, 0 replies for an empty folder', async () => {
  const empty = await openLibrary();
  assert.equal(await empty.page.textContent('[data-count]'), '');
  await empty.close();
  const fs = [...folders, { id: 'f3', name: 'Later', color: 'sand' }];
  const v = await openLibrary({ replies: [reply('a', 'Alpha')], fs });
  await v.page.click('[data-chip="f3"]');
  await v.page.waitForSelector('.empty');
  assert.equal(await v.page.textContent('[data-count]'), '0 replies');
  await v.close();
});

test('Most Used follows the usage counts read at start', async () => {
  const replies = [reply('a', 'Alpha'), reply('b', 'Bravo'), reply('c', 'Charlie')];
  const usage = { version: 1, items: { c: { n: 9, at: 1 }, b: { n: 2, at: 1 } } };
  const v = await openLibrary({ replies, storage: { 'lorvi.lib.sort': 'used', [F('usage.json')]: JSON.stringify(usage) } });
  assert.deepEqual(await cardTitles(v.page), ['Charlie', 'Bravo', 'Alpha']);
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('search typed key by key in a large library: every hit comes in, in order, the rest of the page after the cards in view', async () => {
  const replies = Array.from({ length: 400 }, (_, i) => reply('r' + i, 'Reply ' + i, 'text ' + (i % 7 ? 'plain' : 'café'), i === 150 ? { pinned: true } : {}));
  const v = await openLibrary({ replies });
  const { page } = v;
  await page.setViewportSize({ width: 460, height: 420 });
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 120);
  const hits = (test) => ['r150', ...replies.map((r) => r.id).filter((id) => id !== 'r150' && test(Number(id.slice(1))))];
  // 'reply 1' and then 'reply 1 text' hold 111 replies; the pinned one leads.
  await page.type('[data-search]', 'reply 1', { delay: 15 });
  await page.waitForFunction(() => document.querySelector('[data-count]').textContent === '111 replies found');
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 111);
  assert.deepEqual(await cardIds(page), hits((i) => String(i).startsWith('1')));
  // Back to a shorter query typed before, then to one that needs a new search.
  await page.press('[data-search]', 'Backspace');
  await page.waitForFunction(() => document.querySelector('[data-count]').textContent === '400 replies found');
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 120);
  assert.deepEqual(await cardIds(page), hits(() => true).slice(0, 120));
  await page.fill('[data-search]', 'cafe');
  await page.waitForFunction(() => document.querySelector('[data-count]').textContent === '58 replies found');
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 58);
  assert.deepEqual(await cardIds(page), replies.map((r, i) => i % 7 ? null : r.id).filter(Boolean));
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('search: debounced, follow-up messages with their badge, no-match state, arrange turns to browse', async () => {
  const replies = [
    reply('a', 'Greeting', 'Hello there', { more: ['second', 'the café is open'], shortcut: ';gr' }),
    reply('b', 'Bye', 'See you', { folderId: 'f2' }),
  ];
  const v = await openLibrary({ replies });
  const { page } = v;
  await page.click('[data-act="arrange"]');
  assert.equal(await page.locator('[data-arrange] .ar-row').count(), 2);
  await page.fill('[data-search]', 'CAFE');
  await page.waitForSelector('.lib-grid');
  assert.deepEqual(await cardIds(page), ['a']);
  assert.equal(await page.textContent('.reply .r-text .badge'), 'Message 3');
  assert.equal(await page.innerHTML('.reply .r-text mark'), 'café');
  assert.equal(await page.textContent('[data-count]'), '1 reply found');
  assert.equal(await page.locator('[data-act="arrange"]').count(), 0, 'no Arrange while searching');

  await page.click('[data-chip="f2"]');
  await page.waitForSelector('.empty h2');
  assert.equal(await page.textContent('.empty p'), 'Nothing in Returns matches “CAFE”.');
  await page.click('.empty [data-act="search-all"]');
  assert.deepEqual(await cardIds(page), ['a']);
  await page.click('[data-act="clear-search"]:visible');
  assert.deepEqual(await cardIds(page), ['a', 'b']);
  assert.equal(await page.isHidden('.lib-search [data-act="clear-search"]'), true);
  await v.close();
});

test('select: delete three and Undo puts them back in place; a selection hidden by a search is left alone', async () => {
  const replies = Array.from({ length: 12 }, (_, i) => reply('r' + i, 'Reply ' + i));
  const v = await openLibrary({ replies });
  const { page } = v;
  await page.click('[data-act="select"]');
  assert.equal(await page.textContent('[data-count]'), 'Tap items to select them');
  assert.equal(await page.isDisabled('[data-act="sel-delete"]'), true);
  for (const id of ['r2', 'r5', 'r9']) await page.click(`.reply[data-id="${id}"]`);
  assert.equal(await page.textContent('[data-count]'), '3 items selected');
  await page.click('[data-act="sel-delete"]');
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 9);
  await toastIs(page, 'Deleted 3 items');
  assert.equal((await stored(page)).replies.length, 9);
  await page.click('#toast [data-toast="undo"]');
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 12);
  assert.deepEqual((await stored(page)).replies.map((r) => r.id), replies.map((r) => r.id));

  // select two, search so that one is hidden, delete: only the shown one goes
  await page.click('[data-act="select"]');
  await page.click('.reply[data-id="r1"]');
  await page.click('.reply[data-id="r11"]');
  await page.fill('[data-search]', 'Reply 11');
  await page.waitForFunction(() => document.querySelectorAll('.lib-grid .reply').length === 1);
  assert.equal(await page.textContent('[data-count]'), '1 item selected');
  assert.equal(await page.textContent('[data-act="select-all"]'), 'Select None');
  await page.click('[data-act="sel-delete"]');
  await page.waitForFunction(() => !document.querySelector('.reply[data-id="r11"]'));
  const ids = (await stored(page)).replies.map((r) => r.id);
  assert.ok(ids.includes('r1') && !ids.includes('r11'));
  await v.close();
});

test('select: pin, move and duplicate', async () => {
  const replies = [reply('a', 'A', 'x', { pinned: true, updatedAt: 5 }), reply('b', 'B', 'x', { updatedAt: 5 }), reply('c', 'C')];
  const v = await openLibrary({ replies });
  const { page } = v;
  const sel = async (...ids) => {
    await page.click('[data-act="select"]');
    for (const id of ids) await page.click(`.reply[data-id="${id}"]`);
  };
  await sel('a', 'b');
  assert.equal(await page.textContent('[data-act="sel-pin"] .label'), 'Pin');
  await page.click('[data-act="sel-pin"]');
  await toastIs(page, 'Pinned 2 items');
  let lib = await stored(page);
  assert.deepEqual(lib.replies.map((r) => [r.pinned, r.updatedAt]), [[true, 5], [true, 5], [undefined, 1]]);

  await sel('a', 'b');
  await page.click('[data-act="sel-pin"]');
  await toastIs(page, 'Unpinned 2 items');
  assert.equal(await page.locator('[data-chip="pinned"]').count(), 0);

  await sel('c', 'a');
  await page.click('[data-act="sel-move"]');
  assert.equal(await page.textContent('dialog h2'), 'Move 2 Items To');
  await page.click('dialog [data-folder="f2"]');
  await page.waitForFunction(() => document.querySelector('#toast.show span')?.textContent.startsWith('Moved'));
  await toastIs(page, 'Moved 2 items to Returns');
  lib = await stored(page);
  assert.deepEqual(lib.replies.map((r) => r.folderId), ['f2', 'f1', 'f2']);
  assert.ok(lib.replies[0].updatedAt > 5);

  await sel('a', 'b');
  await page.click('[data-act="sel-dup"]');
  await toastIs(page, 'Made 2 copies');
  lib = await stored(page);
  assert.deepEqual(lib.replies.map((r) => r.title), ['A', 'A Copy', 'B', 'B Copy', 'C']);
  await v.close();
});

test('arrange: dragging a reply by its handle saves the new order', async () => {
  const replies = ['a', 'b', 'c', 'd'].map((id) => reply(id, id.toUpperCase()));
  const v = await openLibrary({ replies });
  const { page } = v;
  await page.click('[data-act="arrange"]');
  assert.equal(await page.textContent('[data-count]'), '4 items');
  const grip = await page.locator('.ar-row[data-id="a"] .grip').boundingBox();
  const target = await page.locator('.ar-row[data-id="c"]').boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  for (let y = grip.y; y <= target.y + target.height * 0.8; y += 8) await page.mouse.move(grip.x + 5, y);
  assert.equal(await page.locator('.drag-ph').count(), 1);
  await page.mouse.up();
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('lorvi.file.library.json')).replies[0].id === 'b');
  assert.deepEqual((await stored(page)).replies.map((r) => r.id), ['b', 'c', 'a', 'd']);
  assert.equal(await page.locator('.drag-ph, .dragging').count(), 0);
  await v.close();
});

test('add sheet: a new folder becomes the filter; a new reply goes into it', async () => {
  const v = await openLibrary({ replies: [reply('a', 'A')] });
  const { page } = v;
  await page.click('[data-act="add"]');
  const labels = await page.$$eval('dialog .row-label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels.slice(0, 4), ['New Reply', 'GIF or Picture', 'Paste From Clipboard', 'New Folder']);
  await page.click('dialog [data-add="new-folder"]');
  await page.fill('dialog input[name="v"]', 'Leads');
  await page.click('dialog [data-act="ok"]');
  await page.waitForFunction(() => document.querySelector('.chip.on')?.textContent === 'Leads');
  assert.equal(await page.textContent('.empty h2'), 'This Folder Is Empty');
  const lib = await stored(page);
  const leads = lib.folders.find((f) => f.name === 'Leads');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('lorvi.lib.filter')), leads.id);

  await page.click('.empty [data-act="new-reply"]');
  await page.waitForSelector('dialog textarea[data-msg="0"]');
  await page.fill('dialog textarea[data-msg="0"]', 'Thanks for your interest');
  await page.click('dialog [data-act="save"]');
  await page.waitForSelector('.lib-grid .reply');
  const saved = (await stored(page)).replies[0];
  assert.equal(saved.folderId, leads.id);
  assert.equal(saved.title, 'Thanks for your interest');
  await v.close();
});

test('Edit Folder: Cancel keeps the folder as it was; Save stores the new name and colour, shown in the list, the chips and the cards', async () => {
  const replies = [reply('a', 'A'), reply('b', 'B', 'x', { folderId: 'f2', updatedAt: 5 })];
  const v = await openLibrary({ replies });
  const { page } = v;
  const editor = 'dialog[aria-label="Edit Folder"]';
  const pressed = () => page.$$eval(`${editor} [data-swatch][aria-pressed="true"]`, (els) => els.map((e) => e.dataset.swatch));
  const style = (sel) => page.$eval(sel, (e) => e.getAttribute('style'));
  await page.click('[data-act="folders"]');
  const editOrders = () => page.click('dialog[aria-label="Folders"] [data-act="edit"][data-folder="f1"]');

  await editOrders();
  await page.waitForSelector(editor);
  assert.equal(await page.inputValue(`${editor} [data-name]`), 'Orders');
  assert.deepEqual(await pressed(), ['sky']);
  await page.fill(`${editor} [data-name]`, 'Changed my mind');
  await page.click(`${editor} [data-swatch="rose"]`);
  assert.deepEqual(await pressed(), ['rose']);
  await page.click(`${editor} [data-act="close"]`);
  await page.waitForFunction((sel) => !document.querySelector(sel), editor);
  assert.deepEqual((await stored(page)).folders, folders);

  // Another folder's name is allowed; sand, which new folders never get, too.
  await editOrders();
  await page.waitForSelector(editor);
  assert.deepEqual(await pressed(), ['sky'], 'the cancelled colour is forgotten');
  await page.fill(`${editor} [data-name]`, '  Returns  ');
  await page.click(`${editor} [data-swatch="sand"]`);
  assert.deepEqual(await pressed(), ['sand']);
  assert.deepEqual((await stored(page)).folders, folders, 'nothing is saved before Save');
  await page.click(`${editor} [data-act="save"]`);
  await page.waitForFunction((sel) => !document.querySelector(sel), editor);

  const lib = await stored(page);
  const { updatedAt, ...edited } = lib.folders[0];
  assert.deepEqual([edited, lib.folders[1]], [{ id: 'f1', name: 'Returns', color: 'sand' }, folders[1]]);
  assert.ok(Math.abs(updatedAt - Date.now()) < 60000, 'the edit carries its time, which sync compares');
  assert.deepEqual(lib.replies, replies, 'the replies are not touched');
  const row = 'dialog[aria-label="Folders"] [data-folder="f1"]';
  assert.equal(await page.textContent(`${row} .row-label`), 'Returns');
  assert.match(await style(`${row} .fdot`), /--fd-sand/);
  await page.click('dialog[aria-label="Folders"] [data-act="close"]');
  await sheetGone(page);
  assert.equal(await page.textContent('[data-chip="f1"] span:last-child'), 'Returns');
  assert.match(await style('[data-chip="f1"] .fdot'), /--fd-sand/);
  assert.match(await style('.lib-grid .reply[data-id="a"]'), /sand/);
  assert.match(await style('.lib-grid .reply[data-id="b"]'), /rose/);
  assert.deepEqual(v.errors, []);
  await v.close();
});
