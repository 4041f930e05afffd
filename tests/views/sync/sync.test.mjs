// Sync from Settings in Chromium against the sync stand-in: turning on with the
// recovery kit (its file and its QR code), joining a second page by link code
// with the first one's approval, a reply made on one arriving on the other,
// the devices list, unlinking, turning off, deleting and recovering.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { openPage, closeAll } from '../harness.mjs';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { kitText } from '../../../web/src/sync/sheets.js';
import { formatRecoveryCode } from '../../../web/src/sync/crypto.js';

const server = await startSyncServer({ port: 0 });
after(async () => {
  await closeAll();
  await server.close();
  rmSync(shots, { recursive: true, force: true });
});

const F = (name) => 'lorvi.file.' + name;
const info = { os: 'linux', paused: false, hotkey: 'CommandOrControl+Shift+V', startAtLogin: false, computer: 'box', canPaste: true };
const shots = mkdtempSync(join(tmpdir(), 'lorvi-sync-views-'));

async function device(replies = []) {
  const v = await openPage({
    label: 'main',
    keyring: true,
    storage: {
      'lorvi.setupDone': '1',
      'lorvi.syncUrl': server.url,
      [F('library.json')]: JSON.stringify({ version: 2, updatedAt: 1, folders: [], replies }),
    },
    session: { 'lorvi.tab': 'settings' },
    responses: { desktop_info: info },
  });
  await v.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await v.page.waitForSelector('section.settings [data-sync]');
  return v;
}

const clean = (s) => s.replace(/\u00a0/g, ' ').trim();
const text = async (page, sel) => clean(await page.$eval(sel, (e) => e.textContent));
const toast = (page, want) => page.waitForFunction((w) => {
  const t = document.querySelector('#toast.show span');
  return t && t.textContent === w;
}, want, { timeout: 10000 });
const syncRows = (page) => page.$$eval('[data-sync]', (els) => els.map((e) => e.getAttribute('data-sync')));
const libraryTexts = (page) => page.evaluate(() => (JSON.parse(localStorage.getItem('lorvi.file.library.json') || '{}').replies || []).map((r) => r.text));
const sheet = (label) => `dialog[open][aria-label="${label}"]`;

function decodeQr(png) {
  const file = join(shots, `qr-${Date.now()}.png`);
  writeFileSync(file, png);
  const r = spawnSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, 'zbarimg read a code: ' + r.stderr);
  return r.stdout.replace(/\n$/, '');
}

test('turn on, join, a reply travels, devices, unlink, recover, off and delete', async () => {
  const a = await device([{ id: 'r1', title: 'Hours', text: 'We open at nine', kind: 'text', createdAt: 1, updatedAt: 1 }]);
  // B starts with an example it never touched: joining drops it.
  const b = await device([{ id: 'ex', title: 'Example', text: 'Example text', kind: 'text', starter: 'shop', createdAt: 2, updatedAt: 2 }]);

  assert.deepEqual(await syncRows(a.page), ['on', 'join', 'recover']);
  assert.ok((await text(a.page, '.settings .note-key')).startsWith('Everything stays on this computer.'));

  // Turn on: the kit sheet, its file and its QR code.
  await a.page.click('[data-sync="on"]');
  await a.page.click(`${sheet('Turn On Sync')} [data-act="go"]`);
  await a.page.waitForSelector(sheet('Your Recovery Kit'));
  const kit = {
    accountId: await text(a.page, '[data-kit-account]'),
    code: await text(a.page, '[data-kit-code]'),
  };
  assert.match(kit.accountId, /^[A-Za-z0-9_-]{22}$/);
  assert.match(kit.code, /^([0-9A-Z]{4}-){6}[0-9A-Z]{4}$/);
  kit.qr = `lorvi:recover:${kit.accountId}:${kit.code.replace(/-/g, '')}`;
  await a.page.screenshot({ path: join(shots, 'kit.png') });

  const [download] = await Promise.all([
    a.page.waitForEvent('download'),
    a.page.click(`${sheet('Your Recovery Kit')} [data-act="file"]`),
  ]);
  assert.equal(download.suggestedFilename(), 'lorvi-recovery-kit.txt');
  const saved = readFileSync(await download.path());
  assert.deepEqual(saved, Buffer.from(kitText(kit), 'utf8'), 'the file is the kit text, byte for byte');
  assert.ok(saved.toString().endsWith('including Lorvi Labs.\n'), 'the maker named in the build settings');
  const qrPng = await a.page.locator(`${sheet('Your Recovery Kit')} .kit-qr svg`).screenshot();
  assert.equal(decodeQr(qrPng), kit.qr);

  await a.page.click(`${sheet('Your Recovery Kit')} [data-act="copy"]`);
  await toast(a.page, 'Kit copied. Paste it into your password manager.');
  assert.equal(await a.page.evaluate(() => navigator.clipboard.readText()), kitText(kit));
  // Shown only once: neither Escape nor a click beside the sheet puts it away.
  await a.page.keyboard.press('Escape');
  await a.page.mouse.click(10, 10);
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(await a.page.locator(`${sheet('Your Recovery Kit')}:not(.closing)`).count(), 1, 'the kit is still shown');
  await a.page.click(`${sheet('Your Recovery Kit')} [data-act="close"]`);
  await a.page.waitForFunction(() => /Synced just now/.test(document.querySelector('[data-sync-status]')?.textContent || ''));
  assert.deepEqual(await syncRows(a.page), ['link', 'devices', 'off', 'delete']);
  assert.equal(await text(a.page, '[data-sync-status] .row-label'), 'Sync Is On');
  assert.ok(await a.page.$('[data-sync-status] .lamp.on'));
  assert.ok((await text(a.page, '.settings .note-key:not([data-sync-status])')).startsWith('Sync is end-to-end encrypted.'));

  // Join B: its code, checked and approved on A.
  await b.page.click('[data-sync="join"]');
  await b.page.waitForSelector(sheet('Join From Another Device'));
  await b.page.click(`${sheet('Join From Another Device')} [data-act="copy"]`);
  await toast(b.page, 'Code copied');
  const code = await b.page.evaluate(() => navigator.clipboard.readText());
  assert.match(code, /^lorvi:link:/);
  const joinQr = await b.page.locator(`${sheet('Join From Another Device')} .kit-qr svg`).screenshot();
  assert.equal(decodeQr(joinQr), code);

  await a.page.click('[data-sync="link"]');
  await a.page.click(`${sheet('Link a Device')} [data-act="check"]`); // empty: nothing happens
  assert.ok(await a.page.$(sheet('Link a Device')));
  await a.page.fill(`${sheet('Link a Device')} input[name="code"]`, 'hello there');
  await a.page.press(`${sheet('Link a Device')} input[name="code"]`, 'Enter');
  await toast(a.page, 'That isn’t a Lorvi code.');
  await a.page.fill(`${sheet('Link a Device')} input[name="code"]`, `  ${code}  `);
  await a.page.click(`${sheet('Link a Device')} [data-act="check"]`);
  await a.page.waitForSelector(sheet('Link Lorvi on Linux?'));
  await a.page.click(`${sheet('Link Lorvi on Linux?')} [data-act="link"]`);
  await toast(a.page, '\u2068Lorvi on Linux\u2069 is linked');
  await toast(b.page, 'Linked. Your Library is syncing.');
  await b.page.waitForFunction(() => !!document.querySelector('[data-sync-status]'));
  assert.deepEqual(await libraryTexts(b.page), ['We open at nine'], 'A’s reply arrived and B’s untouched example is gone');

  // A reply made on A reaches B by the live notice.
  await a.page.click('[data-tab="library"]');
  await a.page.click('[data-act="add"]');
  await a.page.click('dialog[open] [data-add="new-reply"]');
  await a.page.fill('dialog[open] textarea[data-msg="0"]', 'Made on A just now');
  await a.page.click('dialog[open] [data-act="save"]');
  await b.page.waitForFunction(() => (localStorage.getItem('lorvi.file.library.json') || '').includes('Made on A just now'), null, { timeout: 10000 });
  await a.page.click('[data-tab="settings"]');

  // Devices: names from the service are shown as text, most recent first.
  const meA = await a.page.evaluate(() => JSON.parse(localStorage.getItem('__keyring')).deviceId);
  const account = server.accounts.get(kit.accountId);
  const bDevice = [...account.devices.values()].find((d) => d.record.id !== meA);
  bDevice.record.name = '<img src=x onerror="window.__hit=1">Bee\u202e';
  bDevice.lastSeen = Date.now() - 30 * 3600000;
  await a.page.click('[data-sync="devices"]');
  await a.page.waitForSelector(sheet('Devices'));
  const rows = await a.page.$$eval(`${sheet('Devices')} li.device`, (els) => els.map((e) => ({
    name: e.querySelector('.device-name').childNodes[0].textContent.trim(),
    badge: e.querySelector('.badge')?.textContent ?? null,
    note: e.querySelector('.device-note').textContent,
    unlink: !!e.querySelector('[data-act="unlink"]'),
  })));
  assert.deepEqual(rows, [
    { name: 'Lorvi on Linux', badge: 'This Device', note: 'Linux, last seen just now', unlink: false },
    { name: '<img src=x onerror="window.__hit=1">Bee\u202e', badge: null, note: 'Linux, last seen Yesterday', unlink: true },
  ]);
  // The name's right-to-left override reaches no further than the name.
  assert.equal(await a.page.$$eval(`${sheet('Devices')} .device-name > bdi`, (els) => els.length), 2);
  assert.equal(await a.page.$(`${sheet('Devices')} img`), null);
  await a.page.screenshot({ path: join(shots, 'devices.png') });

  // Unlink B from A: B turns off and says why.
  await a.page.click(`${sheet('Devices')} [data-act="unlink"]`);
  const unlinkTitle = 'Unlink <img src=x onerror="window.__hit=1">Bee\u202e?';
  await a.page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 2);
  const confirmBox = a.page.locator('dialog[open]').nth(1);
  assert.equal(clean(await confirmBox.locator('h2').textContent()), unlinkTitle);
  assert.equal(await confirmBox.getAttribute('aria-label'), unlinkTitle, 'read out as the title shows, not as markup');
  await a.page.screenshot({ path: join(shots, 'unlink-hostile.png') });
  await confirmBox.locator('[data-act="unlink"]').click();
  await toast(a.page, '\u2068<img src=x onerror="window.__hit=1">Bee\u202e\u2069 is unlinked');
  await b.page.waitForFunction(() => !!document.querySelector('.sync-off-note'), null, { timeout: 10000 });
  assert.equal(await text(b.page, '.sync-off-note'), 'Sync turned off here because another device unlinked this one. Your Library and Clips are still on this device.');
  assert.deepEqual(await syncRows(b.page), ['on', 'join', 'recover']);
  assert.equal(await b.page.evaluate(() => localStorage.getItem('lorvi.syncOffReason')), 'unlinked');
  assert.equal(await a.page.evaluate(() => window.__hit ?? null), null);

  // B recovers with A's kit; a wrong code first.
  await b.page.click('[data-sync="recover"]');
  const rec = sheet('Recover With a Kit');
  await b.page.fill(`${rec} input[name="account"]`, ` ${kit.accountId} `);
  // No code: the sheet says so above the fields, drawn as an error, and the
  // fields stay where they were.
  const codePlace = () => b.page.$eval(rec, (d) => d.getBoundingClientRect().bottom - d.querySelector('input[name="code"]').getBoundingClientRect().top);
  const before = await codePlace();
  await b.page.click(`${rec} [data-act="go"]`);
  assert.equal(await text(b.page, `${rec} [data-recover-note]`), 'Type or paste the recovery code from your kit.');
  assert.equal(await codePlace(), before);
  const [noteBg, hintBg] = await b.page.$eval(rec, (d) => [d.querySelector('[data-recover-note]'), d.querySelector('p:not([data-recover-note])')].map((e) => getComputedStyle(e).backgroundColor));
  assert.notEqual(noteBg, hintBg, 'not drawn like the plain text above it');
  const wrong = formatRecoveryCode(new Uint8Array(16).fill(7)); // well-formed, another account's
  await b.page.fill(`${rec} input[name="code"]`, wrong);
  await b.page.click(`${rec} [data-act="go"]`);
  await toast(b.page, 'That recovery code doesn’t match this account.');
  assert.equal(await b.page.$eval(`${rec} [data-act="go"]`, (e) => e.disabled), false);
  // The kit pasted into either field fills in both, whatever the field held.
  await b.page.fill(`${rec} input[name="account"]`, '');
  await b.page.click(`${rec} [data-act="go"]`);
  assert.equal(await text(b.page, `${rec} [data-recover-note]`), 'Type or paste the account from your kit.');
  await b.page.evaluate((t) => navigator.clipboard.writeText(t), kitText(kit));
  await b.page.focus(`${rec} input[name="code"]`);
  await b.page.keyboard.press('Control+A');
  await b.page.keyboard.press('Control+V');
  await b.page.waitForFunction((k) => document.querySelector('dialog[open] input[name="account"]').value === k, kit.accountId);
  assert.equal(await b.page.inputValue(`${rec} input[name="code"]`), kit.code);
  assert.equal(await b.page.$eval(`${rec} [data-recover-note]`, (e) => e.hidden), true);
  await b.page.click(`${rec} [data-act="go"]`);
  await toast(b.page, 'Recovered. Your Library is syncing.');
  await b.page.waitForFunction(() => !!document.querySelector('[data-sync-status]'));
  assert.equal(await b.page.$('.sync-off-note'), null);
  assert.ok((await libraryTexts(b.page)).includes('Made on A just now'));

  // A turns off here; B deletes the account.
  await a.page.click('[data-sync="off"]');
  await a.page.click(`${sheet('Turn Off Sync Here?')} [data-act="off"]`);
  await toast(a.page, 'Sync is off on this device');
  assert.deepEqual(await syncRows(a.page), ['on', 'join', 'recover']);
  assert.equal(await a.page.evaluate(() => localStorage.getItem('__keyring')), null, 'the identity is cleared');

  await b.page.click('[data-sync="delete"]');
  assert.equal(await text(b.page, `${sheet('Delete Sync Account?')} p`),
    'This removes everything Lorvi stored on the sync server for every linked device, and unlinks them all. Your Library and Clips stay on this device. This can’t be undone.');
  await b.page.click(`${sheet('Delete Sync Account?')} [data-act="delete"]`);
  await toast(b.page, 'Sync account deleted. Sync is off.');
  assert.deepEqual(await syncRows(b.page), ['on', 'join', 'recover']);
  assert.equal(await b.page.$('.sync-off-note'), null);
  assert.equal(server.accounts.has(kit.accountId), false);

  // The kit of a deleted account.
  // (its QR text, pasted into the account field, gives both parts)
  await b.page.click('[data-sync="recover"]');
  await b.page.fill(`${rec} input[name="account"]`, kit.qr);
  assert.equal(await b.page.inputValue(`${rec} input[name="account"]`), kit.accountId);
  assert.equal(await b.page.inputValue(`${rec} input[name="code"]`), kit.code);
  await b.page.click(`${rec} [data-act="go"]`);
  await toast(b.page, 'That sync account was deleted.');
  assert.deepEqual(a.errors.concat(b.errors), []);
});

test('turning on with the server unreachable keeps the sheet, and a closed join sheet ends its session', async () => {
  const v = await openPage({
    label: 'main',
    keyring: true,
    storage: { 'lorvi.setupDone': '1', 'lorvi.syncUrl': 'http://127.0.0.1:9' },
    session: { 'lorvi.tab': 'settings' },
    responses: { desktop_info: info },
  });
  await v.page.waitForSelector('[data-sync="on"]');
  await v.page.click('[data-sync="on"]');
  await v.page.click(`${sheet('Turn On Sync')} [data-act="go"]`);
  await toast(v.page, 'Can’t reach the sync server. Check your connection.');
  assert.equal(await v.page.$eval(`${sheet('Turn On Sync')} [data-act="go"]`, (e) => e.disabled), false);
  await v.page.click(`${sheet('Turn On Sync')} [data-act="close"]`);

  await v.page.evaluate((url) => localStorage.setItem('lorvi.syncUrl', url), server.url);
  const codes = [];
  for (let i = 0; i < 2; i++) {
    await v.page.click('[data-sync="join"]');
    const j = sheet('Join From Another Device');
    await v.page.waitForSelector(j);
    codes.push(decodeQr(await v.page.locator(`${j} .kit-qr svg`).screenshot()));
    await v.page.click(`${j} [data-act="close"]`);
    await v.page.waitForSelector(j, { state: 'detached' });
  }
  assert.notEqual(codes[0], codes[1], 'a new code each time');
  assert.equal(v.errors.length, 0);
});
