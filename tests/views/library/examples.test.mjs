import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const sheet = 'dialog[open][aria-label="Example Replies"]';
const rows = (page) => page.$$eval(`${sheet} .ex-set`, (els) => els.map((e) => ({
  set: e.dataset.set, pressed: e.getAttribute('aria-pressed'), disabled: e.disabled, note: e.querySelector('.row-note').textContent,
  check: !!e.querySelector('svg'),
})));
const addButton = (page) => page.$eval(`${sheet} [data-act="add"]`, (b) => ({ label: b.textContent, disabled: b.disabled }));
const toast = (page, want) => page.waitForFunction((w) => document.querySelector('#toast.show span')?.textContent === w, want, { timeout: 4000 });
const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), F('library.json'));

test('the sheet from an empty Library: choosing sets, the add button, adding in table order', async () => {
  const v = await openPage({ storage: { 'lorvi.setupDone': '1' } });
  const { page } = v;
  await page.click('.empty [data-act="examples"]');
  await page.waitForSelector(sheet);
  assert.ok(await page.$('dialog.tray.tall[open]'));
  assert.equal(await page.textContent(`${sheet} h2`), 'Example Replies');
  let r = await rows(page);
  assert.deepEqual(r.map((x) => [x.set, x.pressed, x.check]), [['sellers', 'true', true], ['hiring', 'false', false], ['support', 'false', false], ['clinics', 'false', false]]);
  assert.equal(r[0].note, '6 replies: holds, order updates, sizing, shipping, payment and returns.');
  assert.deepEqual(await addButton(page), { label: 'Add Examples', disabled: false });

  await page.click(`${sheet} [data-set="hiring"]`);
  assert.deepEqual(await addButton(page), { label: 'Add 2 Sets', disabled: false });
  await page.click(`${sheet} [data-set="sellers"]`);
  await page.click(`${sheet} [data-set="hiring"]`);
  assert.deepEqual(await addButton(page), { label: 'Add Examples', disabled: true });

  await page.click(`${sheet} [data-set="hiring"]`);
  await page.click(`${sheet} [data-set="sellers"]`);
  await page.click(`${sheet} [data-act="add"]`);
  await toast(page, 'Added 12 example replies');
  await page.waitForSelector('dialog', { state: 'detached' });
  const lib = await stored(page);
  assert.deepEqual(lib.folders.map((f) => f.name), ['Online Shop', 'Hiring']);
  assert.equal(lib.replies[0].title, 'Still Available');
  assert.equal(lib.replies[6].title, 'Interview Invite');
  await page.waitForSelector('.reply');

  // from the Library's add sheet: added sets are marked and cannot be chosen; the first one left is chosen
  await page.click('.lib-head [data-act="add"]');
  await page.click('dialog[open] [data-add="examples"]');
  await page.waitForSelector(sheet);
  r = await rows(page);
  assert.deepEqual(r.map((x) => [x.set, x.disabled, x.note === 'Added', x.pressed]),
    [['sellers', true, true, 'false'], ['hiring', true, true, 'false'], ['support', false, false, 'true'], ['clinics', false, false, 'false']]);
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('with every set present nothing can be chosen', async () => {
  const v = await openPage({ blank: true, label: null });
  const { page } = v;
  await v.importModule('web/src/library/examples.js');
  const done = await page.evaluate(() => {
    const m = window.__mods['web/src/library/examples.js'];
    const lib = { version: 2, folders: [], replies: [] };
    m.addExampleSets(lib, m.exampleSets.map((s) => s.id));
    window.__result = m.openExampleSets({ lib, saveLibrary: async () => {} });
    return lib.replies.length;
  });
  assert.equal(done, 24);
  await page.waitForSelector(sheet);
  const r = await rows(page);
  assert.ok(r.every((x) => x.disabled && x.note === 'Added' && x.pressed === 'false'));
  assert.deepEqual(await addButton(page), { label: 'Add Examples', disabled: true });
  await page.click(`${sheet} [data-act="close"]`);
  assert.equal(await page.evaluate(() => window.__result), false, 'closing resolves: nothing added');
  await v.close();
});

test('the setup guide’s try step adds examples and shows the set’s customer message', async () => {
  const v = await openPage({ storage: { 'lorvi.setupDone': '1' }, path: '/?setup=show' });
  const { page } = v;
  await page.click('[data-step="try"]');
  await page.click('[data-body="try"] [data-act="examples"]');
  await page.waitForSelector(sheet);
  await page.click(`${sheet} [data-set="sellers"]`);
  await page.click(`${sheet} [data-set="clinics"]`);
  await page.click(`${sheet} [data-act="add"]`);
  await toast(page, 'Added 6 example replies');
  await page.waitForSelector('[data-body="try"] .bubble.in');
  assert.equal(await page.textContent('[data-body="try"] .bubble.in'), 'Hi, could I book a first assessment sometime this week?');
  assert.equal(await page.textContent('[data-body="try"] b'), 'Booking Confirmed');
  await v.close();
});
