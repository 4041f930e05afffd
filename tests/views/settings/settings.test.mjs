import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const reply = (id, title, text, extra = {}) => ({ id, folderId: 'f1', title, text, kind: 'text', createdAt: 1, updatedAt: 1, ...extra });
const library = (replies) => JSON.stringify({ version: 2, updatedAt: 1, folders: [{ id: 'f1', name: 'Orders', color: 'sky' }], replies });

const info = (extra = {}) => ({ os: 'linux', paused: false, hotkey: 'CommandOrControl+Shift+V', startAtLogin: false, computer: 'box', canPaste: true, ...extra });

async function openSettings({ label = 'main', replies = [reply('r1', 'Hi', 'Hello')], responses = {}, desktop = info() } = {}) {
  const v = await openPage({
    label,
    storage: { 'lorvi.setupDone': '1', [F('library.json')]: library(replies) },
    session: { 'lorvi.tab': 'settings' },
    responses: { desktop_info: desktop, ...responses },
  });
  await v.page.waitForSelector('section.settings');
  if (label) await v.page.waitForSelector('[data-act="desk-hotkey"]');
  return v;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.replace(/\u00a0/g, ' ').trim());
const toast = (page, want) => page.waitForFunction((w) => {
  const t = document.querySelector('#toast.show span');
  return t && t.textContent === w;
}, want, { timeout: 4000 });
const commands = async (v, name) => (await v.calls()).filter((c) => c.cmd === name).map((c) => c.args);

test('the tab on each system: desktop section, groups, texts and links', async () => {
  const cases = [
    { os: 'linux', canPaste: false, title: 'This Computer', place: 'tray', label: 'Ctrl+Shift+V', platform: 'Linux', pasteNote: 'XTest' },
    { os: 'mac', canPaste: true, title: 'This Mac', place: 'menu bar', label: 'Cmd+Shift+V', platform: 'Mac', pasteNote: null },
  ];
  for (const c of cases) {
    const v = await openSettings({ desktop: info({ os: c.os, canPaste: c.canPaste }) });
    const { page } = v;
    const titles = await page.$$eval('h2.group-title', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, [c.title, 'Sync', 'Sharing', 'Bring Replies In', 'Take Them With You', 'Privacy', 'About'], c.os);
    assert.equal(await text(page, 'header.head h1'), 'Settings');
    assert.equal(await page.$('[data-act="desk-access"]') !== null, !c.canPaste, c.os);
    assert.equal(await text(page, '[data-act="desk-hotkey"] .row-value'), c.label);
    assert.equal(await page.getAttribute('[data-act="desk-capture"]', 'aria-checked'), 'true');
    assert.equal(await page.getAttribute('[data-act="desk-login"]', 'aria-checked'), 'false');
    const fine = await page.$$eval('.fine', (els) => els.map((e) => e.textContent.replace(/\u00a0/g, ' ')));
    assert.ok(fine.some((f) => f === `Press ${c.label} in any app to search your replies and clips, then Enter to paste. Closing this window keeps Lorvi running in the ${c.place}, and Quit is there.`), c.os);
    assert.equal(fine.some((f) => f.startsWith('To paste for you')), !c.canPaste);
    if (c.pasteNote) assert.ok(fine.some((f) => f.includes(c.pasteNote)));
    assert.ok((await text(page, '[data-act="desk-login"] + .row-cap')).includes(`Lorvi waits in the ${c.place} so`));
    assert.equal(await text(page, '[data-act="backup"] .row-value'), '1 Item');
    assert.ok((await text(page, '.note-key')).startsWith('Everything stays on this computer. Lorvi needs no account'));
    assert.equal(await text(page, '.row-key.static .row-value'), '0.1.0');
    assert.deepEqual(await page.$$eval('[data-act="links"], [data-act="from-link"]', (els) => els.map((e) => e.textContent)), ['Shared Links', 'Add From a Link']);
    assert.ok(fine.includes('Share replies as a link from the Library: tap Select, pick some, then Share. Each link is encrypted and expires on its own.'));

    await page.click('[data-act="support"]');
    await page.click('[data-act="privacy"]');
    await page.click('[data-act="terms"]');
    const urls = (await commands(v, 'open_url')).map((a) => a.url);
    assert.equal(urls.length, 3);
    const mail = new URL(urls[0]);
    assert.equal(mail.protocol + mail.pathname, 'mailto:support@lorvi.app');
    assert.equal(decodeURIComponent(urls[0].match(/subject=([^&]*)/)[1]), `Lorvi Support (0.1.0, ${c.platform})`);
    assert.equal(decodeURIComponent(urls[0].match(/body=([^&]*)/)[1]), `\n\n\nLorvi 0.1.0 on ${c.platform}`);
    assert.deepEqual(urls.slice(1), ['https://lorvi.app/privacy', 'https://lorvi.app/terms']);
    assert.deepEqual(v.errors, []);
    await v.close();
  }
});

test('item counts, and no desktop section when desktop_info fails or outside the desktop', async () => {
  for (const [replies, want] of [[[], '0 Items'], [[reply('a', 'A', 'a'), reply('b', 'B', 'b')], '2 Items']]) {
    const v = await openSettings({ replies });
    assert.equal(await text(v.page, '[data-act="backup"] .row-value'), want);
    await v.close();
  }
  const failing = await openPage({
    storage: { 'lorvi.setupDone': '1' }, session: { 'lorvi.tab': 'settings' },
    responses: { desktop_info: { reject: 'no' } },
  });
  await failing.page.waitForSelector('section.settings');
  await failing.page.waitForTimeout(200);
  assert.equal(await failing.page.$('[data-act^="desk-"]'), null);
  assert.equal(await failing.page.$$eval('h2.group-title', (els) => els[0].textContent), 'Sync');
  await failing.close();

  const browser = await openSettings({ label: null });
  assert.equal(await browser.page.$('[data-act^="desk-"]'), null);
  await browser.close();
});

test('shortcut sheet: what a key press captures on each system', async () => {
  const presses = [
    ['Shift+K', null],
    ['F5', null],
    ['Control+Shift+K', 'Control+Shift+K'],
    ['Meta+Control+K', 'Control+Command+K'],
    ['Meta+Space', 'Command+Space'],
    ['Control+F5', 'Control+F5'],
    ['Alt+7', 'Alt+7'],
    ['Control+ArrowUp', null],
  ];
  for (const os of ['linux', 'mac']) {
    const v = await openSettings({ desktop: info({ os }) });
    const { page } = v;
    await page.click('[data-act="desk-hotkey"]');
    await page.waitForSelector('dialog[open] [data-show]');
    const intro = await text(page, 'dialog[open] p');
    assert.equal(intro, os === 'mac'
      ? 'Press the keys you want, such as Cmd+Shift+V. Use at least one of Cmd, Ctrl or Option with a letter or number.'
      : 'Press the keys you want, such as Ctrl+Shift+V. Use at least one of Ctrl, Alt or Win with a letter or number.');
    const labels = await page.evaluate((list) => {
      const dlg = document.querySelector('dialog[open]');
      const show = dlg.querySelector('[data-show]');
      return list.map(([combo]) => {
        show.textContent = '-';
        const parts = combo.split('+');
        const key = parts.pop();
        const ev = new KeyboardEvent('keydown', {
          key: key === 'Space' ? ' ' : key.length === 1 ? key.toLowerCase() : key, bubbles: true, cancelable: true,
          ctrlKey: parts.includes('Control'), metaKey: parts.includes('Meta'), altKey: parts.includes('Alt'), shiftKey: parts.includes('Shift'),
        });
        dlg.querySelector('button').dispatchEvent(ev);
        return [show.textContent, ev.defaultPrevented];
      });
    }, presses);
    const mac = os === 'mac';
    const shown = (acc) => acc.replace('Command', mac ? 'Cmd' : 'Win').replace('Control', 'Ctrl').replace('Alt', mac ? 'Option' : 'Alt');
    presses.forEach(([combo, acc], i) => {
      assert.deepEqual(labels[i], acc ? [shown(acc), true] : ['-', false], `${os} ${combo}`);
    });
    await v.close();
  }
});

test('shortcut sheet: saving, a refused shortcut, and a re-read that fails after the change', async () => {
  const v = await openSettings({ responses: { set_hotkey: { reject: 'Control+K is taken by another app' } } });
  const { page } = v;
  await page.click('[data-act="desk-hotkey"]');
  await page.waitForSelector('dialog[open] [data-show]');
  await page.click('dialog[open] [data-act="save"]');
  await toast(page, 'Press a shortcut first');

  await page.keyboard.press('Control+K');
  assert.equal(await text(page, 'dialog[open] [data-show]'), 'Ctrl+K');
  await page.click('dialog[open] [data-act="save"]');
  await toast(page, 'Ctrl+K is taken by another app');
  assert.ok(await page.$('dialog[open]'), 'the sheet stays open');
  assert.equal(await text(page, 'dialog[open] [data-show]'), 'Ctrl+K');

  // In force but not saved for next time: the failure is told and the tab
  // shows the shortcut that works now.
  await v.respond('set_hotkey', { reject: 'Lorvi couldn’t save Control+K for next time (disk full)' });
  await v.respond('desktop_info', info({ hotkey: 'Control+K' }));
  await page.click('dialog[open] [data-act="save"]');
  await toast(page, 'Lorvi couldn’t save Ctrl+K for next time (disk full)');
  await page.waitForFunction(() => document.querySelector('[data-act="desk-hotkey"] .row-value')?.textContent.trim() === 'Ctrl+K');
  assert.ok(await page.$('dialog[open]'), 'the sheet stays open');

  // The change goes through but the re-read fails: still a success.
  await v.respond('set_hotkey', null);
  await v.respond('desktop_info', { reject: 'gone' });
  await page.click('dialog[open] [data-act="save"]');
  await toast(page, 'Quick Pick is now Ctrl+K');
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal(await text(page, '[data-act="desk-hotkey"] .row-value'), 'Ctrl+K');
  assert.deepEqual(await commands(v, 'set_hotkey'), Array(3).fill({ hotkey: 'Control+K' }));

  // Escape closes without saving.
  await page.click('[data-act="desk-hotkey"]');
  await page.waitForSelector('dialog[open]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal((await commands(v, 'set_hotkey')).length, 3);
  await v.close();
});

test('desktop toggles and the paste permission re-read on focus', async () => {
  const v = await openSettings({
    desktop: info({ canPaste: false }),
    responses: { set_start_at_login: { reject: 'no login items here' } },
  });
  const { page } = v;
  await v.respond('desktop_info', info({ canPaste: false, paused: true }));
  await page.click('[data-act="desk-capture"]');
  await page.waitForSelector('[data-act="desk-capture"][aria-checked="false"]');
  assert.deepEqual(await commands(v, 'set_capture_paused'), [{ paused: true }]);

  await page.click('[data-act="desk-login"]');
  await toast(page, 'Lorvi couldn’t change that. Try again?');
  assert.deepEqual(await commands(v, 'set_start_at_login'), [{ on: true }]);
  assert.equal(await page.getAttribute('[data-act="desk-login"]', 'aria-checked'), 'false');

  await page.click('[data-act="desk-access"]');
  await page.waitForFunction(() => window.__lorviCalls.some((c) => c.cmd === 'ask_paste_permission'));
  await v.respond('desktop_info', info({ canPaste: true, paused: true }));
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await toast(page, 'Quick Pick can paste for you now');
  assert.equal(await page.$('[data-act="desk-access"]'), null);
  await v.close();
});

test('backup, CSV export and import from the tab, which keeps its place', async () => {
  const v = await openSettings();
  const { page } = v;
  await page.setViewportSize({ width: 800, height: 360 });
  // Scrolled once the tab has come in (a moving row would be scrolled to again).
  await page.waitForFunction(() => document.getAnimations().length === 0);
  await page.$eval('[data-act="backup"]', (e) => e.scrollIntoView({ block: 'center' }));
  const place = await page.evaluate(() => window.scrollY);
  assert.ok(place > 100, `scrolled down to the actions (${place})`);
  const keptPlace = async () => assert.equal(await page.evaluate(() => window.scrollY), place);
  const [backup] = await Promise.all([page.waitForEvent('download'), page.click('[data-act="backup"]')]);
  assert.match(backup.suggestedFilename(), /^lorvi-backup-\d{4}-\d\d-\d\d\.json$/);
  await toast(page, 'Backed up 1 item in 1 folder');
  await keptPlace();

  const [csv] = await Promise.all([page.waitForEvent('download'), page.click('[data-act="csv"]')]);
  assert.match(csv.suggestedFilename(), /^lorvi-replies-\d{4}-\d\d-\d\d\.csv$/);
  const bytes = await new Promise((resolve, reject) => {
    csv.createReadStream().then((s) => {
      const chunks = [];
      s.on('data', (c) => chunks.push(c));
      s.on('end', () => resolve(Buffer.concat(chunks)));
      s.on('error', reject);
    }, reject);
  });
  assert.equal(bytes.toString('utf8'), '\uFEFFTitle,Message,Folder,Shortcut,Next Messages,Pinned\r\nHi,Hello,Orders,,,\r\n');
  await toast(page, 'Exported 1 reply');
  await keptPlace();

  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-act="import"]')]);
  await chooser.setFiles({ name: 'more.csv', mimeType: 'text/csv', buffer: Buffer.from('\uFEFFTitle,Message\r\nHi,Hello\r\nNew,Fresh text\r\n') });
  await toast(page, 'Imported 1 item, skipped 1 duplicate');
  await page.waitForFunction(() => document.querySelector('[data-act="backup"] .row-value')?.textContent === '2 Items');
  await keptPlace();
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('lorvi.file.library.json')));
  assert.deepEqual(stored.replies.map((r) => r.title), ['Hi', 'New']);

  // A failing action gets the generic toast and keeps the library.
  await page.evaluate(() => { Storage.prototype.setItem = () => { throw new Error('disk'); }; });
  const [again] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-act="import"]')]);
  await again.setFiles({ name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('Another one') });
  await page.waitForFunction(() => document.querySelector('#toast.show span')?.textContent === 'That didn’t work. Try again?'
    || document.querySelector('#toast.show span')?.textContent.startsWith('Lorvi couldn’t save'));
  await v.close();
});
