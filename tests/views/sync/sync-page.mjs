// The main page in Chromium with the Settings tab open, for the sync view
// tests: `openSettings` opens it against a sync service, `turnOnSync` turns
// sync on from it and gives the recovery kit, the line under "Sync Is On" is
// read with `statusNote` and waited for with `waitNote`.
import { openPage } from '../harness.mjs';

export const desktopInfo = { os: 'linux', paused: false, hotkey: 'CommandOrControl+Shift+V', startAtLogin: false, computer: 'box', canPaste: true };

export const statusNote = (page) => page.evaluate(() => document.querySelector('[data-sync-status] .row-note')?.textContent ?? '');

export const waitNote = (page, text, timeout = 30000) => page.waitForFunction((t) => document.querySelector('[data-sync-status] .row-note')?.textContent === t, text, { timeout });

export async function openSettings(syncUrl) {
  const v = await openPage({
    label: 'main',
    keyring: true,
    storage: { 'lorvi.setupDone': '1', 'lorvi.syncUrl': syncUrl },
    session: { 'lorvi.tab': 'settings' },
    responses: { desktop_info: desktopInfo },
  });
  await v.page.waitForSelector('section.settings [data-sync="on"]');
  return v;
}

/** Turn On Sync, then closes the kit sheet once sync is on; the kit's account and code. */
export async function turnOnSync(page) {
  await page.click('[data-sync="on"]');
  await page.click('dialog[open] [data-act="go"]');
  await page.waitForSelector('dialog[open] [data-kit-code]');
  const kit = await page.evaluate(() => ({
    accountId: document.querySelector('[data-kit-account]').textContent,
    code: document.querySelector('[data-kit-code]').textContent,
  }));
  await page.click('dialog[open] [data-act="close"]');
  await waitNote(page, 'Synced just now');
  return kit;
}
