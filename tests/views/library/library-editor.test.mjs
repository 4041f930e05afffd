// The reply editor, media sheet and folder sheets, driven directly on a blank
// page with a small app object, so that a test can change the library behind
// an open sheet the way a sync run would.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const reply = (id, title, text = 'text of ' + title, extra = {}) => ({ id, folderId: 'f1', title, text, kind: 'text', createdAt: 1, updatedAt: 1, ...extra });
const folders = [{ id: 'f1', name: 'Orders', color: 'sky' }, { id: 'f2', name: 'Returns', color: 'rose' }];

async function blank(replies, fs = folders) {
  const v = await openPage({ blank: true, label: null });
  await v.importModule('web/src/library/editor.js');
  await v.importModule('web/src/library/folders.js');
  await v.page.evaluate(([r, f]) => {
    window.saves = 0;
    window.done = 0;
    window.app = {
      lib: { version: 2, updatedAt: 1, folders: f, replies: r },
      history: { clips: [] },
      async saveLibrary() { window.saves++; },
    };
    window.ed = window.__mods['web/src/library/editor.js'];
    window.fo = window.__mods['web/src/library/folders.js'];
  }, [replies, fs]);
  return v;
}

const lib = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.app.lib)));
// Waits for the toast to read the text (an earlier toast may still be showing).
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector('#toast.show span')?.textContent === t, text);
const openEditor = (page, id, extra = {}) => page.evaluate(([i, x]) => {
  const r = window.app.lib.replies.find((y) => y.id === i);
  window.ed.openReplyEditor(window.app, { reply: r, ...x, onDone: () => window.done++ });
}, [id, extra]);
const gone = (page) => page.waitForFunction(() => !document.querySelector('dialog'));

test('insert bar: spaces before tokens, the selection in a later message, choices', async () => {
  const v = await blank([reply('a', 'A', 'Hello', { more: ['pick up at noon'] })]);
  const { page } = v;
  await openEditor(page, 'a');
  await page.waitForSelector('dialog textarea[data-msg="1"]');
  // no box used yet: the end of the first message, after a word: one space
  await page.click('dialog [data-token="{date}"]');
  assert.equal(await page.inputValue('textarea[data-msg="0"]'), 'Hello {date}');
  await page.click('dialog [data-token="{cursor}"]');
  assert.equal(await page.inputValue('textarea[data-msg="0"]'), 'Hello {date}{cursor}');
  // a selection in the second message is replaced there
  await page.evaluate(() => { const t = document.querySelector('textarea[data-msg="1"]'); t.focus(); t.setSelectionRange(11, 15); t.dispatchEvent(new Event('select')); });
  await page.click('dialog [data-token="{time}"]');
  assert.equal(await page.inputValue('textarea[data-msg="1"]'), 'pick up at {time}');
  await page.click('dialog [data-token="choice"]');
  await page.fill('dialog[aria-label="Choice"] input', 'Size: S, M / L');
  await page.click('dialog[aria-label="Choice"] [data-act="ok"]');
  await page.waitForFunction(() => document.querySelectorAll('dialog').length === 1);
  assert.equal(await page.inputValue('textarea[data-msg="1"]'), 'pick up at {time} {Size: S | M | L}');
  assert.equal(await page.textContent('[data-preview] .pv-cap'), 'The keyboard asks for Size before typing\u00a0it.');
  await page.click('dialog [data-token="choice"]');
  await page.fill('dialog[aria-label="Choice"] input', 'Size S M');
  await page.click('dialog[aria-label="Choice"] [data-act="ok"]');
  await page.waitForFunction(() => document.querySelector('#toast.show'));
  await toastIs(page, 'Give it a name and at least two options, like Size: S | M | L');
  await v.close();
});

test('saving: shortcut rules, blank and trailing text, starter removed, looked up again by id', async () => {
  const v = await blank([
    reply('a', 'A', 'Hi', { shortcut: ';Addr', starter: 'shop' }),
    reply('b', 'Bee', 'x', { shortcut: ';bee' }),
  ]);
  const { page } = v;
  await openEditor(page, 'a');
  await page.waitForSelector('dialog [data-shortcut]');
  await page.fill('[data-shortcut]', ';BEE');
  assert.equal(await page.textContent('[data-hint]'), ';BEE already calls up Bee.');
  await page.click('dialog [data-act="save"]');
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-shortcut')), true);
  await page.fill('[data-shortcut]', ';a b');
  assert.equal(await page.textContent('[data-hint]'), 'A shortcut can’t have spaces.');
  await page.fill('[data-shortcut]', '  ;addr  ');
  assert.equal(await page.evaluate(() => document.querySelector('[data-hint]').classList.contains('bad')), false);

  await page.fill('textarea[data-msg="0"]', '   ');
  await page.click('dialog [data-act="save"]');
  await toastIs(page, 'Write the message first');

  await page.fill('textarea[data-msg="0"]', '  Hello there  \n');
  await page.click('dialog [data-act="add-msg"]');
  await page.fill('textarea[data-msg="1"]', '   ');
  // a sync run replaces the record behind the open sheet
  await page.evaluate(() => { window.app.lib.replies[0] = { ...window.app.lib.replies[0], title: 'From sync', extra: 1 }; });
  await page.click('dialog [data-act="save"]');
  await gone(page);
  await toastIs(page, 'Saved');
  const r = (await lib(page)).replies[0];
  assert.equal(r.text, '  Hello there');
  assert.equal(r.more, undefined);
  assert.equal(r.shortcut, ';addr');
  assert.equal(r.starter, undefined);
  assert.equal(r.extra, 1, 'the replaced record took the change');
  assert.equal(r.title, 'A');
  assert.equal(await page.evaluate(() => window.app.lib.replies.length), 2);

  // removed behind the sheet: the edit comes back rather than being lost
  await openEditor(page, 'b');
  await page.waitForSelector('dialog [data-title]');
  await page.fill('[data-title]', 'Bee 2');
  await page.evaluate(() => { window.app.lib.replies = window.app.lib.replies.filter((x) => x.id !== 'b'); });
  await page.click('dialog [data-act="save"]');
  await gone(page);
  assert.deepEqual((await lib(page)).replies.map((x) => [x.id, x.title]), [['b', 'Bee 2'], ['a', 'A']]);
  await v.close();
});

test('new replies, discarding, duplicate and delete', async () => {
  const v = await blank([reply('a', 'A', 'Hi')], []);
  const { page } = v;
  // from pasted text, with no folder at all; cancelling an untouched sheet asks nothing
  await page.evaluate(() => window.ed.openReplyEditor(window.app, { text: 'Pasted words' }));
  await page.waitForSelector('dialog h2');
  assert.equal(await page.textContent('dialog h2'), 'New Reply');
  assert.equal(await page.getAttribute('[data-title]', 'placeholder'), 'Pasted words');
  await page.click('dialog [data-act="cancel"]');
  await gone(page);

  await openEditor(page, 'a');
  await page.waitForSelector('dialog [data-title]');
  await page.fill('[data-title]', 'Changed');
  // Escape, then Enter: the focus starts on Keep Editing, so the edit stays
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog[aria-label="Discard Your Changes?"]');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Keep Editing');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('dialog').length === 1);
  assert.equal(await page.inputValue('dialog [data-title]'), 'Changed');
  // Enter picks only the focused button: moved to Discard, it discards
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog[aria-label="Discard Your Changes?"]');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Discard');
  await page.keyboard.press('Enter');
  await gone(page);
  assert.equal((await lib(page)).replies[0].title, 'A');
  await openEditor(page, 'a');
  await page.waitForSelector('dialog [data-title]');
  await page.fill('[data-title]', 'Changed');
  // Duplicate saves the change first
  await page.click('dialog [data-act="duplicate"]');
  await gone(page);
  await toastIs(page, 'Made a copy of Changed');
  assert.deepEqual((await lib(page)).replies.map((x) => x.title), ['Changed', 'Changed Copy']);

  await openEditor(page, 'a');
  await page.waitForSelector('dialog [data-act="delete"]');
  await page.click('dialog [data-act="delete"]');
  await gone(page);
  await toastIs(page, 'Deleted Changed');
  assert.deepEqual((await lib(page)).replies.map((x) => x.title), ['Changed Copy']);
  await v.close();
});

test('a new reply whose first save failed saves on the next try, shortcut and all, once', async () => {
  const v = await blank([reply('a', 'A', 'Hi', { shortcut: 'hi' })]);
  const { page } = v;
  await page.evaluate(() => {
    window.failNext = true;
    window.app.saveLibrary = async () => {
      window.saves++;
      if (window.failNext) { window.failNext = false; throw new Error('full'); }
    };
    window.ed.openReplyEditor(window.app, { onDone: () => window.done++ });
  });
  await page.waitForSelector('dialog [data-shortcut]');
  await page.fill('dialog textarea[data-msg="0"]', 'Thanks for your order');
  await page.fill('dialog [data-shortcut]', 'thx');
  await page.click('dialog [data-act="save"]');
  await page.waitForFunction(() => window.saves === 1);
  assert.ok(await page.$('dialog [data-shortcut]'), 'the editor stays open');
  await page.click('dialog [data-act="save"]');
  await gone(page);
  assert.equal(await page.evaluate(() => window.saves), 2);
  assert.deepEqual((await lib(page)).replies.map((x) => x.shortcut), ['thx', 'hi']);
  await v.close();
});

test('folders: delete with replies and Undo, move then delete, and an empty name refused', async () => {
  const replies = [reply('a', 'A', 'x', { folderId: 'f2' }), reply('b', 'B', 'x', { folderId: 'f1', updatedAt: 3 }), reply('c', 'C', 'x', { folderId: 'f2', updatedAt: 4 })];
  const fs = [...folders, { id: 'f3', name: 'Misc', color: 'teal' }];
  const v = await blank(replies, fs);
  const { page } = v;
  const editFolder = (id) => page.evaluate((i) => window.fo.openFolderEditor(window.app, window.app.lib.folders.find((f) => f.id === i), () => window.done++), id);

  await editFolder('f2');
  await page.waitForSelector('dialog [data-name]');
  await page.fill('[data-name]', '  ');
  await page.click('dialog [data-act="save"]');
  await toastIs(page, 'Give the folder a name');
  await page.click('dialog [data-act="delete"]');
  await page.waitForSelector('dialog[aria-label="Delete Returns?"]');
  assert.equal(await page.textContent('dialog[aria-label="Delete Returns?"] p'), 'It holds 2 items.');
  await page.click('dialog[aria-label="Delete Returns?"] [data-act="delete"]');
  await gone(page);
  await toastIs(page, 'Deleted \u2068Returns\u2069 and 2 items');
  let l = await lib(page);
  assert.deepEqual(l.folders.map((f) => f.id), ['f1', 'f3']);
  assert.deepEqual(l.replies.map((r) => r.id), ['b']);
  await page.click('#toast [data-toast="undo"]');
  await page.waitForFunction(() => window.app.lib.replies.length === 3);
  l = await lib(page);
  assert.deepEqual(l.folders.map((f) => f.id), ['f1', 'f2', 'f3']);
  assert.deepEqual(l.replies.map((r) => r.id), ['a', 'b', 'c']);

  // move its replies, then delete: their updatedAt stays
  await editFolder('f2');
  await page.click('dialog [data-act="delete"]');
  await page.click('dialog[aria-label="Delete Returns?"] [data-act="move"]');
  await page.waitForSelector('dialog[aria-label="Move Them To"]');
  assert.deepEqual(await page.$$eval('dialog[aria-label="Move Them To"] .row-label', (els) => els.map((e) => e.textContent)), ['Orders', 'Misc']);
  await page.click('dialog[aria-label="Move Them To"] [data-folder="f3"]');
  await gone(page);
  await toastIs(page, 'Moved 2 items and deleted \u2068Returns\u2069');
  l = await lib(page);
  assert.deepEqual(l.replies.map((r) => [r.folderId, r.updatedAt]), [['f3', 1], ['f1', 3], ['f3', 4]]);

  // the only folder left with replies: no move offered; a right-to-left name
  // with an override in it leaves the question mark after it
  const rtl = '\u0637\u0644\u0628\u0627\u062a \u202eABC';
  await page.evaluate((name) => {
    window.app.lib.folders = window.app.lib.folders.filter((f) => f.id === 'f3');
    window.app.lib.folders[0].name = name;
  }, rtl);
  await editFolder('f3');
  await page.click('dialog [data-act="delete"]');
  const confirm = `dialog[aria-label="Delete ${rtl}?"]`;
  await page.waitForSelector(confirm);
  assert.deepEqual(await page.$$eval(`${confirm} .tray-actions button`, (els) => els.map((e) => e.textContent)), ['Delete Them Too', 'Cancel']);
  const [name, mark] = await page.$eval(`${confirm} h2`, (h, n) => {
    const box = (node, from, to) => {
      const r = document.createRange();
      r.setStart(node, from);
      r.setEnd(node, to);
      return r.getBoundingClientRect();
    };
    const texts = [];
    for (const w = document.createTreeWalker(h, NodeFilter.SHOW_TEXT); w.nextNode();) texts.push(w.currentNode);
    const holder = texts.find((t) => t.data.includes(n));
    const at = holder.data.indexOf(n);
    const q = texts.findLast((t) => t.data.includes('?'));
    return [box(holder, at, at + n.length), box(q, q.data.lastIndexOf('?'), q.data.lastIndexOf('?') + 1)].map((r) => [r.left, r.right]);
  }, rtl);
  assert.ok(mark[0] >= name[1] - 0.5, `the question mark (${mark}) comes after the name (${name})`);
  await page.click(`${confirm} [data-act="delete"]`);
  await toastIs(page, `Deleted \u2068${rtl}\u2069 and 2 items`);
  await v.close();
});

test('Folders sheet: dragging the last folder to the top keeps a folder the list did not show', async () => {
  const fs = [...folders, { id: 'f3', name: 'Misc', color: 'teal' }];
  const v = await blank([], fs);
  const { page } = v;
  await page.evaluate(() => window.fo.openFolders(window.app, () => window.done++));
  await page.waitForSelector('dialog .fl-row');
  // a folder arrives by sync while the sheet is open
  await page.evaluate(() => window.app.lib.folders.push({ id: 'f4', name: 'Synced', color: 'ube' }));
  const grip = await page.locator('.fl-row[data-id="f3"] .grip').boundingBox();
  const top = await page.locator('.fl-row[data-id="f1"]').boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  for (let y = grip.y; y >= top.y; y -= 8) await page.mouse.move(grip.x + 5, y);
  await page.mouse.up();
  await page.waitForFunction(() => window.done > 0);
  assert.deepEqual((await lib(page)).folders.map((f) => f.id), ['f3', 'f1', 'f2', 'f4']);
  await v.close();
});

test('deleting replies that share a picture: it stays while any Undo can bring one back, then goes', async () => {
  const media = { file: 'shared.gif', thumb: 'shared.thumb.jpg', mime: 'image/gif' };
  const pic = (id) => reply(id, id, '', { kind: 'gif', media });
  const v = await blank([pic('a'), pic('b'), pic('c'), reply('t', 'T')]);
  const { page } = v;
  await page.clock.install();
  await v.importModule('web/src/library/ops.js');
  await v.importModule('web/src/base/storage.js');
  await page.evaluate(async (m) => {
    const s = window.__mods['web/src/base/storage.js'];
    await s.writeMediaBytes(m.file, new Uint8Array([1]));
    await s.writeMediaBytes(m.thumb, new Uint8Array([2]));
    window.ops = window.__mods['web/src/library/ops.js'];
  }, media);
  const exists = async () => {
    let seen = false;
    for (let i = 0; i < 5; i++) seen = await page.evaluate((n) => window.__mods['web/src/base/storage.js'].mediaExists(n), media.file);
    return seen;
  };
  const del = (ids) => page.evaluate((x) => window.ops.deleteReplies(window.app, x, () => window.done++), ids);

  await del(['a']); // c still uses the picture
  await page.clock.runFor(6100);
  assert.equal(await exists(), true);
  await del(['b']);
  await page.clock.runFor(3000);
  await del(['c']); // b's Undo is gone, but b's clean-up has not run yet
  await page.clock.runFor(3100); // b's clean-up: c may still come back
  assert.equal(await exists(), true);
  // c comes back by sync; its Undo does not add it twice
  await page.evaluate(() => window.app.lib.replies.unshift({ id: 'c', folderId: 'f1', title: 'c', text: '', kind: 'gif', media: { file: 'shared.gif', thumb: 'shared.thumb.jpg' } }));
  await page.click('#toast [data-toast="undo"]');
  await page.waitForFunction(() => window.done >= 4);
  assert.deepEqual((await lib(page)).replies.map((r) => r.id), ['c', 't']);
  await page.clock.runFor(7000);
  assert.equal(await exists(), true, 'c uses it');
  await del(['c']);
  await page.clock.runFor(6100);
  assert.equal(await exists(), false);
  await v.close();
});
