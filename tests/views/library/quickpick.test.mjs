import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const reply = (id, title, text, extra = {}) => ({ id, folderId: 'f1', title, text, kind: 'text', createdAt: 1, updatedAt: 1, ...extra });
const library = (replies, folders = [{ id: 'f1', name: 'Orders', color: 'sky' }]) =>
  JSON.stringify({ version: 2, updatedAt: 1, folders, replies });
const history = (clips) => JSON.stringify({ version: 1, clips, keepDays: 30, updatedAt: 1 });

async function openPick({ replies = [], clips = [], responses = {}, clock } = {}) {
  const v = await openPage({
    label: 'pick',
    storage: { [F('library.json')]: library(replies), [F('history.json')]: history(clips) },
    responses: { desktop_info: { os: 'linux', hotkey: 'Control+Alt+K' }, pick_paste: true, ...responses },
  });
  if (clock) {
    await v.page.clock.install({ time: clock });
    await v.page.reload();
  }
  await v.page.waitForSelector('#pick-list li');
  return v;
}

const rowTitles = (page) => page.$$eval('#pick-list .pick-row .pick-text b', (els) => els.map((e) => e.textContent));
const pastes = async (v) => (await v.calls()).filter((c) => c.cmd === 'pick_paste').map((c) => c.args);

async function search(page, text) {
  await page.fill('[data-search]', text);
}

async function reopen(v) {
  await v.page.evaluate(() => { document.querySelector('#pick-list').dataset.stale = '1'; });
  await v.emit('lorvi://pick-open', null);
  await v.page.waitForSelector('#pick-list:not([data-stale])');
}

test('empty texts, the footer and the markup of the list', async () => {
  const v = await openPick();
  const { page } = v;
  assert.equal(await page.textContent('.pick-empty'), 'Your Library and Clips are empty. Open Lorvi to add your first\u00a0reply.');
  await page.waitForFunction(() => document.querySelector('[data-hotkey]').textContent === 'Ctrl+Alt+K Open');
  assert.equal(await page.getAttribute('section.pick', 'aria-label'), 'Quick Pick');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('pick-window')));
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-search')), true);
  await v.close();

  const w = await openPick({ replies: [reply('a', 'Alpha', 'x')] });
  await search(w.page, 'zzz');
  assert.equal(await w.page.textContent('.pick-empty'), 'Nothing matches that. Try fewer\u00a0words.');
  await w.close();
});

test('search and order: Next, pinned replies, replies, clips; folder names, shortcuts and accents count', async () => {
  const replies = [
    reply('r1', 'Café hours', 'We open at nine', { more: ['second', 'third'], folderId: '' }),
    reply('r2', 'Returns', 'Send it back {Name}', { shortcut: 'rtn' }),
    reply('r3', 'Pinned one', 'top', { pinned: true, folderId: 'nope' }),
    reply('r4', 'Tracking', 'Where is it', { folderId: 'f1' }),
  ];
  const clips = [
    { id: 'c1', text: 'a copied   line\nwith  breaks', at: 3 },
    { id: 'c2', text: '', at: 2, kind: 'gif', media: { file: 'g.gif', thumb: 'g.thumb.jpg', mime: 'image/gif' } },
  ];
  const v = await openPick({ replies, clips });
  const { page } = v;
  assert.deepEqual(await rowTitles(page), ['Pinned one', 'Café hours', 'Returns', 'Tracking', 'a copied line with breaks', 'GIF']);
  assert.equal(await page.textContent('#pick-list li:nth-child(2) .pick-tag'), '3 Messages');
  assert.equal(await page.innerHTML('#pick-list li:nth-child(3) .pick-text span'), 'Send it back <span class="var">Name</span>');
  assert.equal(await page.textContent('#pick-list li:nth-child(6) .pick-text span'), 'Clip');
  assert.equal(await page.locator('#pick-list li:nth-child(6) img.pick-thumb').count(), 1);

  const cases = [
    ['cafe', ['Café hours']],
    ['ORDERS', ['Returns', 'Tracking']], // folder name (r3's folder is unknown)
    ['rtn', ['Returns']],
    ['hours we', ['Café hours']], // across the join of title and text
    ['hours  we', []],
    ['third', ['Café hours']],
    ['copied', ['a copied line with breaks']],
  ];
  for (const [q, want] of cases) {
    await search(page, q);
    assert.deepEqual(await rowTitles(page), want, q);
  }
  await v.close();
});

test('at most 60 rows; arrows wrap; typing resets and clamps the selection', async () => {
  const replies = Array.from({ length: 70 }, (_, i) => reply('r' + i, (i < 5 ? 'short ' : 'long ') + i, 'x'));
  const v = await openPick({ replies });
  const { page } = v;
  assert.equal(await page.locator('#pick-list .pick-row').count(), 60);
  const selected = () => page.$eval('#pick-list .sel', (e) => e.id);
  assert.equal(await selected(), 'pick-0');
  await page.keyboard.press('ArrowUp');
  assert.equal(await selected(), 'pick-59');
  assert.equal(await page.getAttribute('[data-search]', 'aria-activedescendant'), 'pick-59');
  await page.keyboard.press('ArrowDown');
  assert.equal(await selected(), 'pick-0');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await selected(), 'pick-2');
  await page.keyboard.type('short');
  assert.equal(await selected(), 'pick-0');
  assert.equal(await page.locator('#pick-list .pick-row').count(), 5);

  // Enter pastes the selected reply; Escape hides the window
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__lorviCalls.some((c) => c.cmd === 'pick_paste'));
  assert.deepEqual(await pastes(v), [{ text: 'x' }]);
  await page.keyboard.press('Escape');
  assert.ok((await v.calls()).some((c) => c.cmd === 'hide_pick'));
  await v.close();
});

test('fill-in and choice steps', async () => {
  const replies = [reply('r', 'Order Confirmed', 'Hi {Name}, size {Size: S | M | L}. {name}!'),
    reply('m', 'Many', '{Pick:a|b|c|d|e|f|g|h|i|j|k}')];
  const v = await openPick({ replies });
  const { page } = v;
  await search(page, 'order');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.pick-fill [data-fill]');
  assert.equal(await page.textContent('.pick-step'), 'Order Confirmed, 1 of 2');
  assert.equal(await page.textContent('.pick-fill h2'), 'Type the Name');
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-fill')), true);
  // Escape goes back to the list with the query kept
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-search]');
  assert.equal(await page.inputValue('[data-search]'), 'order');

  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-fill]');
  await page.keyboard.press('Enter'); // empty: the label stands in
  await page.waitForSelector('.pick-choices');
  assert.equal(await page.textContent('.pick-step'), 'Order Confirmed, 2 of 2');
  assert.equal(await page.textContent('.pick-fill h2'), 'Choose the Size');
  // Back keeps the answers; the field shows empty
  await page.click('[data-act="back"]');
  assert.equal(await page.inputValue('[data-fill]'), '');
  await page.fill('[data-fill]', '  Ana  ');
  await page.click('[data-act="next"]');
  await page.waitForSelector('.pick-choices');
  await page.keyboard.press('4'); // only three options: nothing
  await page.keyboard.press('Enter'); // a choice is only made by its digit or a click
  await page.keyboard.press(' ');
  assert.equal(await page.locator('.pick-choices').count(), 1);
  assert.deepEqual(await pastes(v), []);
  await page.keyboard.press('2');
  await page.waitForFunction(() => window.__lorviCalls.some((c) => c.cmd === 'pick_paste'));
  assert.deepEqual(await pastes(v), [{ text: 'Hi Ana, size M. Ana!' }]);
  assert.equal(await page.inputValue('[data-search]'), 'order');

  // ten options and more: the tenth only by a click
  await search(page, 'many');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.pick-choices');
  assert.equal(await page.locator('[data-act="next"]').count(), 0);
  await page.click('[data-choice="j"]');
  await page.waitForFunction(() => window.__lorviCalls.filter((c) => c.cmd === 'pick_paste').length === 2);
  assert.deepEqual((await pastes(v))[1], { text: 'j' });
  await v.close();
});

test('multi-message replies: Next row, failed steps, the two-minute window', async () => {
  const t0 = new Date('2026-06-01T10:00:00Z').getTime();
  const replies = [reply('r', 'Steps', 'one {Name}', { more: ['two {name}', 'three'] }), reply('s', 'Solo', 'solo')];
  const clips = [{ id: 'c', text: 'clip text', at: 1 }];
  const v = await openPick({ replies, clips, clock: t0 });
  const { page } = v;
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-fill]');
  await page.fill('[data-fill]', 'Bo');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__lorviCalls.some((c) => c.cmd === 'pick_paste'));

  await reopen(v);
  assert.deepEqual(await rowTitles(page), ['Next: Steps', 'Steps', 'Solo', 'clip text']);
  assert.equal(await page.textContent('.pick-next .pick-tag'), '2 of 3');
  assert.equal(await page.textContent('.pick-next .pick-text span'), 'two Bo');
  await search(page, 's');
  assert.equal(await page.locator('.pick-next').count(), 0);
  await search(page, '');
  assert.equal(await page.locator('.pick-next').count(), 1);

  // a failed paste shows its text in the footer and does not move on
  await v.respond('pick_paste', { reject: 'Lorvi couldn\'t use the clipboard' });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.pick-foot').textContent === 'Lorvi couldn\'t use the clipboard');
  await v.respond('pick_paste', true);
  await reopen(v);
  assert.equal(await page.textContent('.pick-next .pick-tag'), '2 of 3');

  // a clip paste leaves the run alone
  await search(page, 'clip');
  await page.keyboard.press('Enter');
  await reopen(v);
  await page.keyboard.press('Enter');
  await reopen(v);
  assert.equal(await page.textContent('.pick-next .pick-tag'), '3 of 3');
  await page.clock.fastForward(119000);
  await reopen(v);
  await page.keyboard.press('Enter');
  await reopen(v);
  assert.equal(await page.locator('.pick-next').count(), 0);
  // the failed second message was tried again after the clip
  assert.deepEqual((await pastes(v)).map((a) => a.text), ['one Bo', 'two Bo', 'clip text', 'two Bo', 'three']);

  // more than two minutes after the last step: not offered
  await search(page, 'steps');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-fill]');
  await page.keyboard.press('Enter');
  await reopen(v);
  assert.equal(await page.locator('.pick-next').count(), 1);
  await page.clock.fastForward(120001);
  await reopen(v);
  assert.equal(await page.locator('.pick-next').count(), 0);
  await v.close();
});

test('{clip} takes the newest text clip; pictures are pasted by name', async () => {
  const gif = { file: 'g1.gif', thumb: 'g1.thumb.jpg', mime: 'image/gif', w: 1, h: 1, bytes: 3 };
  const png = { file: 'p1.png', thumb: 'p1.thumb.jpg', mime: 'image/png', w: 1, h: 1, bytes: 3 };
  const jpg = { file: 'j1.jpg', thumb: 'j1.thumb.jpg', mime: 'image/jpeg', w: 1, h: 1, bytes: 3 };
  const replies = [
    reply('t', 'Quote', 'You said: {clip}'),
    reply('g', 'Party', '', { kind: 'gif', media: gif }),
    reply('p', 'Shot', '', { kind: 'image', media: png }),
  ];
  const clips = [
    { id: 'c0', text: '', at: 9, kind: 'image', media: jpg },
    { id: 'c1', text: 'newest text', at: 8 },
    { id: 'c2', text: 'older text', at: 7 },
  ];
  const v = await openPick({ replies, clips });
  const { page } = v;
  await page.evaluate(async (names) => {
    const db = await new Promise((ok, no) => {
      const req = indexedDB.open('lorvi-media', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('files');
      req.onsuccess = () => ok(req.result);
      req.onerror = () => no(req.error);
    });
    const tx = db.transaction('files', 'readwrite');
    for (const n of names) tx.objectStore('files').put(new Blob([new Uint8Array([1, 2, 3])]), n);
    await new Promise((ok) => { tx.oncomplete = ok; });
    db.close();
  }, ['g1.gif', 'p1.png', 'j1.jpg']);
  for (const i of [0, 1, 2, 3]) {
    await page.click(`#pick-${i}`);
    await page.waitForFunction((n) => window.__lorviCalls.filter((c) => c.cmd === 'pick_paste').length === n, i + 1);
  }
  assert.deepEqual(await pastes(v), [
    { text: 'You said: newest text' },
    { base64: 'AQID', name: 'lorvi.gif' },
    { base64: 'AQID', name: 'lorvi.png' },
    { base64: 'AQID', name: 'lorvi.jpg' },
  ]);
  // a picture missing from the store: the window stays with the failure in the footer
  await page.evaluate(() => indexedDB.deleteDatabase('lorvi-media'));
  await page.click('#pick-1');
  await page.waitForFunction(() => document.querySelector('.pick-foot').textContent !== ''
    && !document.querySelector('.pick-foot kbd'));
  assert.equal((await pastes(v)).length, 4);
  await v.close();
});
