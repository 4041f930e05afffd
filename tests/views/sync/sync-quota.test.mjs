// A page whose storage is all but full joins an account of 1,000 replies: its
// first pull cannot write library.json, the run fails and says so, and after
// starting again (full, then with room) it deletes nothing anywhere and ends
// with every reply. The other device is a sync engine in node.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { SyncEngine } from '../../../web/src/sync/accounts.js';
import { MemoryMediaStore, MemoryStateStore, MemoryStore } from '../../../web/src/sync/state-store.js';

const server = await startSyncServer({ port: 0 });
after(async () => {
  await closeAll();
  await server.close();
});

const info = { os: 'linux', paused: false, hotkey: 'CommandOrControl+Shift+V', startAtLogin: false, computer: 'box', canPaste: true };
const status = (page) => page.evaluate(() => document.querySelector('[data-sync-status] .row-note')?.textContent ?? '');
const waitStatus = (page, re) => page.waitForFunction((src) => new RegExp(src).test(document.querySelector('[data-sync-status] .row-note')?.textContent ?? ''), re.source, { timeout: 20000 });
const storedReplies = (page) => page.evaluate(() => (JSON.parse(localStorage.getItem('lorvi.file.library.json') || '{"replies":[]}').replies || []).length);

test('a full storage fails the first pull with a message, and nothing is deleted before or after there is room', async () => {
  const stores = { identity: new MemoryStore(), state: new MemoryStateStore(), media: new MemoryMediaStore() };
  const { engine: a } = await SyncEngine.turnOn({ baseUrl: server.url }, stores, 'A', 'linux');
  const lib = { version: 2, updatedAt: 1, folders: [], replies: [] };
  const hist = { version: 1, clips: [], keepDays: 30, updatedAt: 1 };
  for (let i = 0; i < 1000; i++) {
    lib.replies.push({ id: `r${String(i).padStart(4, '0')}`, title: `Reply ${i}`, text: `Reply number ${i}: ${'words of a canned reply '.repeat(12)}`, kind: 'text', createdAt: 1, updatedAt: 1 });
  }
  await a.sync(lib, hist);
  const account = server.accounts.get(a.identity.accountId);
  const tombstones = () => account.log.filter((e) => e.deleted).length;

  const v = await openPage({
    label: 'main',
    keyring: true,
    storage: { 'lorvi.setupDone': '1', 'lorvi.syncUrl': server.url },
    session: { 'lorvi.tab': 'settings' },
    responses: { desktop_info: info },
  });
  await v.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = v.page;
  await page.waitForSelector('section.settings [data-sync]');
  // Fill the storage, then free about 20 KB: room for the identity and small
  // files, not for a page of the library.
  await page.evaluate(() => {
    for (const [size, prefix] of [[65536, 'fillL'], [1024, 'fillS']]) {
      const chunk = 'x'.repeat(size);
      try {
        for (let i = 0; ; i++) localStorage.setItem(prefix + i, chunk);
      } catch {
        // full at this size
      }
    }
    for (let i = 0; i < 20; i++) localStorage.removeItem('fillS' + i);
  });

  await page.click('[data-sync="join"]');
  await page.click('dialog[open] [data-act="copy"]');
  const code = await page.waitForFunction(async () => {
    const t = await navigator.clipboard.readText();
    return t.startsWith('lorvi:link:') ? t : null;
  }).then((h) => h.jsonValue());
  await a.approveLink(code);
  await waitStatus(page, /^Couldn’t save synced changes, will try again$/);
  assert.ok(!(await page.$('[data-sync-status] .lamp.on')));
  assert.equal(tombstones(), 0);
  await page.screenshot({ path: '/tmp/lorvi-sync-quota.png' }).catch(() => {});

  // Started again, still full.
  await page.reload();
  await page.waitForSelector('[data-sync-status]');
  await waitStatus(page, /^Couldn’t save synced changes, will try again$/);
  assert.equal(tombstones(), 0);
  assert.equal(await storedReplies(page), 0);

  // Room again: started once more, it takes every reply and sends nothing of its own.
  const seq = account.seq;
  await page.evaluate(() => {
    for (const k of Object.keys(localStorage)) if (k.startsWith('fill')) localStorage.removeItem(k);
  });
  await page.reload();
  await waitStatus(page, /^Synced just now$/);
  assert.equal(await storedReplies(page), 1000);
  assert.equal(account.seq, seq, 'nothing sent back');
  assert.equal(tombstones(), 0);
  const again = await a.sync(lib, hist);
  assert.equal(again.pulled, 0);
  assert.equal(lib.replies.length, 1000);
  assert.match(await status(page), /^Synced just now$/);
});
