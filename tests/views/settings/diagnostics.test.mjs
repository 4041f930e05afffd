import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const library = (folders, replies) => JSON.stringify({ version: 2, updatedAt: 1, folders, replies });
const reply = (id, title, extra = {}) => ({ id, folderId: 'f1', title, text: title, kind: 'text', createdAt: 1, updatedAt: 1, ...extra });

async function openLab(storage = {}) {
  const v = await openPage({ storage: { 'lorvi.setupDone': '1', ...storage }, session: { 'lorvi.tab': 'settings' } });
  await v.page.waitForSelector('section.settings');
  await v.page.click('[data-act="lab"]');
  await v.page.waitForSelector('section.diagnostics');
  return v;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.replace(/\u00a0/g, ' ').trim());
const stored = (page, name) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), F(name));
const toast = (page, want) => page.waitForFunction((w) => document.querySelector('#toast.show span')?.textContent === w, want, { timeout: 4000 });
const counts = (page) => text(page, '[data-counts]');
const untilCounts = (page, want) => page.waitForFunction((w) => document.querySelector('[data-counts]')?.textContent === w, want, { timeout: 4000 });

test('on the desktop: empty keyboard groups, the test data buttons, reset and back', async () => {
  const v = await openLab({ [F('library.json')]: library([{ id: 'f1', name: 'Orders', color: 'sky' }], [reply('r1', 'Hi')]) });
  const { page } = v;
  assert.deepEqual(await page.$$eval('h2.group-title', (els) => els.map((e) => e.textContent)),
    ['The Keyboard’s Last Report', 'Test Data', 'Sync', 'Keyboard Reports']);
  const fine = await page.$$eval('.diagnostics .fine', (els) => els.map((e) => e.textContent.replace(/\u00a0/g, ' ')));
  assert.deepEqual(fine, ['No report yet. The keyboard writes one each time it opens with Full Access on.', 'No reports yet.',
    'Running in a browser: everything is kept in this browser only.']);
  assert.equal(await text(page, '[data-server]'), 'https://sync.lorvi.app');
  assert.equal(await counts(page), '1 items in the Library, 0 of them load tests. 0 clips.');

  await page.click('[data-act="load-test"]');
  await untilCounts(page, '2001 items in the Library, 2000 of them load tests. 0 clips.');
  await page.click('[data-act="load-test"]');
  await untilCounts(page, '4001 items in the Library, 4000 of them load tests. 0 clips.');
  let lib = await stored(page, 'library.json');
  assert.equal(lib.replies.length, 4001);
  assert.deepEqual(lib.folders.map((f) => [f.name, f.color]), [['Orders', 'sky'], ['Load Test', 'slate']]);
  await page.click('[data-act="remove-test"]');
  await untilCounts(page, '1 items in the Library, 0 of them load tests. 0 clips.');
  lib = await stored(page, 'library.json');
  assert.deepEqual([lib.replies.length, lib.folders.length], [1, 1]);

  await page.click('[data-act="test-clips"]');
  await untilCounts(page, '1 items in the Library, 0 of them load tests. 20 clips.');
  const history = await stored(page, 'history.json');
  assert.equal(history.clips[0].text, 'Test clip 1: 123 Main Street, Apartment 4B');
  assert.equal(history.clips[0].at - history.clips[1].at, 3600000);

  await page.click('[data-act="examples"]');
  await toast(page, 'Added 24 example replies');
  await page.click('[data-act="examples"]');
  await toast(page, 'Every example set is already in the Library');
  assert.equal((await stored(page, 'library.json')).replies.length, 25);

  // cancelling or closing the reset sheet changes nothing
  for (const how of ['cancel', 'escape']) {
    await page.click('[data-act="reset"]');
    await page.waitForSelector('dialog[open][aria-label="Reset the Library?"]');
    if (how === 'cancel') await page.click('dialog[open] [data-act="close"]');
    else await page.keyboard.press('Escape');
    await page.waitForSelector('dialog', { state: 'detached' });
  }
  assert.equal((await stored(page, 'library.json')).replies.length, 25);
  await page.click('[data-act="reset"]');
  await page.click('dialog[open] [data-act="reset"]');
  await untilCounts(page, '0 items in the Library, 0 of them load tests. 20 clips.');
  lib = await stored(page, 'library.json');
  assert.deepEqual([lib.version, lib.folders, lib.replies], [2, [], []]);
  assert.equal((await stored(page, 'history.json')).clips.length, 20, 'clips stay');

  await page.click('[data-act="back"]');
  await page.waitForSelector('section.settings');
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('reset removes the library’s pictures, except one a clip still shows', async () => {
  const own = { file: 'own.gif', thumb: 'own.thumb.jpg', mime: 'image/gif' };
  const shared = { file: 'shared.png', thumb: 'shared.thumb.jpg', mime: 'image/png' };
  const pictures = [own.file, own.thumb, shared.file, shared.thumb];
  const v = await openLab({
    [F('library.json')]: library([{ id: 'f1', name: 'Orders', color: 'sky' }],
      [reply('g1', 'Party', { kind: 'gif', media: own }), reply('p1', 'Shot', { kind: 'image', media: shared })]),
    [F('history.json')]: JSON.stringify({ version: 1, keepDays: 30, updatedAt: 1,
      clips: [{ id: 'c1', text: '', at: Date.now(), kind: 'image', media: shared }] }),
  });
  const { page } = v;
  await v.importModule('web/src/base/storage.js');
  const present = () => page.evaluate((names) => Promise.all(names.map((n) => window.__mods['web/src/base/storage.js'].mediaExists(n))), pictures);
  await page.evaluate(async (names) => {
    for (const n of names) await window.__mods['web/src/base/storage.js'].writeMediaBytes(n, new Uint8Array([1]));
  }, pictures);
  assert.deepEqual(await present(), [true, true, true, true]);
  await page.click('[data-act="reset"]');
  await page.click('dialog[open] [data-act="reset"]');
  await untilCounts(page, '0 items in the Library, 0 of them load tests. 1 clips.');
  await page.waitForFunction(async (names) => {
    const s = window.__mods['web/src/base/storage.js'];
    return !(await s.mediaExists(names[0])) && !(await s.mediaExists(names[1]));
  }, pictures);
  assert.deepEqual(await present(), [false, false, true, true]);
  assert.equal((await stored(page, 'history.json')).clips.length, 1);
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('the test server: refused, stored without trailing slashes, cleared', async () => {
  const v = await openLab();
  const { page } = v;
  assert.equal(await page.getAttribute('#sync-url', 'placeholder'), 'http://localhost:8787');
  await page.fill('#sync-url', 'ftp://example.org');
  await page.click('[data-act="sync-url"]');
  await toast(page, 'That isn’t a web address');
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvi.syncUrl')), null);

  await page.fill('#sync-url', ' http://localhost:8787// ');
  // Pressed near the bottom of the window, the toast goes clear of the
  // button, the field and the "Server:" line it confirms.
  const at = await page.$eval('[data-act="sync-url"]', (b) => b.getBoundingClientRect().bottom);
  await page.setViewportSize({ width: 800, height: Math.round(at) + 110 });
  await page.click('[data-act="sync-url"]');
  await toast(page, 'Sync server set');
  const clear = await page.evaluate(() => {
    const t = document.querySelector('#toast').getBoundingClientRect();
    const apart = (e) => {
      const r = e.getBoundingClientRect();
      return t.bottom <= r.top || t.top >= r.bottom || t.right <= r.left || t.left >= r.right;
    };
    return ['#sync-url', '[data-act="sync-url"]', '[data-server]'].map((s) => apart(document.querySelector(s).closest('p') || document.querySelector(s)));
  });
  assert.deepEqual(clear, [true, true, true], 'neither the field, the button nor the server line is covered');
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvi.syncUrl')), 'http://localhost:8787');
  assert.equal(await text(page, '[data-server]'), 'http://localhost:8787');
  assert.equal(await page.inputValue('#sync-url'), 'http://localhost:8787');

  await page.click('[data-act="sync-url-clear"]');
  await page.waitForFunction(() => document.querySelector('[data-server]').textContent === 'https://sync.lorvi.app');
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvi.syncUrl')), null);

  await page.evaluate(() => localStorage.setItem('lorvi.syncUrl', 'http://localhost:1'));
  await page.fill('#sync-url', '   ');
  await page.click('[data-act="sync-url"]');
  await toast(page, 'Sync server set');
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvi.syncUrl')), null);
  await v.close();
});

test('with sync on the server cannot be changed here', async () => {
  const v = await openPage({ blank: true, label: null });
  const { page } = v;
  await v.importModule('tests/views/settings/diagnostics-entry.mjs');
  await page.evaluate(async () => {
    const m = window.__mods['tests/views/settings/diagnostics-entry.mjs'];
    m.plugins.syncOn = () => true;
    const app = { lib: { version: 2, folders: [], replies: [] }, history: { clips: [] }, usage: { version: 1, items: {} }, status: null };
    m.mountDiagnostics(document.getElementById('app'), app);
  });
  await page.waitForSelector('section.diagnostics');
  assert.equal(await page.$('#sync-url'), null);
  assert.equal(await page.$('[data-act="sync-url"]'), null);
  assert.equal(await page.$('[data-act="sync-url-clear"]'), null);
  assert.ok((await page.$$eval('.fine', (els) => els.map((e) => e.textContent.replace(/\u00a0/g, ' '))))
    .includes('Turn sync off on this device to change the server.'));

  // Reset opens its sheet at once and fills in the other devices when the
  // service has counted them; with none the sentence goes.
  await page.evaluate(() => {
    const m = window.__mods['tests/views/settings/diagnostics-entry.mjs'];
    window.__counts = [];
    m.plugins.linkedDeviceCount = () => new Promise((ok) => window.__counts.push(ok));
  });
  const base = 'Every reply, folder, GIF and picture is removed, as on a first run.';
  const warning = () => page.$eval('dialog[open] p', (e) => e.textContent);
  for (const [n, want] of [[0, base], [2, `${base} Sync is on, so they are also removed from all 2 linked devices.`]]) {
    await page.click('[data-act="reset"]');
    await page.waitForSelector('dialog[open][aria-label="Reset the Library?"]');
    assert.equal(await warning(), `${base} Sync is on, so they are also removed from every linked device.`, 'shown before the count comes');
    await page.evaluate((k) => window.__counts.shift()(k), n);
    await page.waitForFunction((w) => document.querySelector('dialog[open] p')?.textContent === w, want);
    await page.click('dialog[open] [data-act="close"]');
    await page.waitForFunction(() => !document.querySelector('dialog'));
  }
  await v.close();
});

test('phone files and user text show literally; reports newest first, at most 60', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const now = Date.now();
  const log = Array.from({ length: 65 }, (_, i) => ({ at: now - (65 - i) * 1000, event: 'e' + i, detail: i === 64 ? { note: hostile } : undefined }));
  log[63].event = hostile;
  const v = await openLab({
    [F('library.json')]: library([{ id: 'f1', name: 'F', color: 'sky' }], [reply('r1', hostile), reply('r2', 'Plain')]),
    [F('usage.json')]: JSON.stringify({ version: 1, items: { r1: { n: 3, at: now }, gone: { n: 9, at: now }, r2: { n: 1, at: now } } }),
    [F('keyboard-log.json')]: JSON.stringify(log),
    [F('keyboard-status.json')]: JSON.stringify({ at: now, opens: 4, fullAccess: true, build: hostile, clip: hostile }),
    'lorvi.syncUrl': hostile,
  });
  const { page } = v;
  assert.equal(await page.$$eval('section.diagnostics img', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok((await page.$$eval('h2.group-title', (els) => els.map((e) => e.textContent))).includes('Most Used From the Keyboard'));
  const used = await page.$$eval('.diag-table', (tables) => [...tables[0].querySelectorAll('tbody tr')].map((tr) => [...tr.cells].slice(0, 2).map((c) => c.textContent)));
  assert.deepEqual(used, [['Deleted', '9'], [hostile, '3'], ['Plain', '1']]);
  const reports = await page.$$eval('.diag-table', (tables) => [...tables[1].querySelectorAll('tbody tr')].map((tr) => [tr.cells[1].textContent, tr.cells[2].textContent]));
  assert.equal(reports.length, 60);
  assert.deepEqual(reports[0], ['e64', JSON.stringify({ note: hostile })]);
  assert.deepEqual(reports[1], [hostile, '{}']);
  assert.equal(reports[59][0], 'e5');
  assert.ok((await text(page, '.diag-report')).includes(hostile));
  assert.equal(await text(page, '[data-server]'), hostile);
  assert.equal(await page.inputValue('#sync-url'), hostile);

  await page.click('[data-act="clear-log"]');
  await page.waitForFunction(() => [...document.querySelectorAll('.fine')].some((e) => e.textContent === 'No reports\u00a0yet.'));
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvi.file.keyboard-log.json')), null);
  assert.deepEqual(v.errors, []);
  await v.close();
});
