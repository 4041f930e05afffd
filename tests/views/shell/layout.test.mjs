// Layout faults a user would see, measured in Chromium at the main window's
// size: chip rows and the wheel, the page behind a sheet, toast width and place, and the Clips list's spacing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const F = (name) => 'lorvi.file.' + name;
const folders = Array.from({ length: 8 }, (_, i) => ({ id: 'f' + i, name: 'Folder With a Long Name ' + i, color: 'sky' }));
const replies = Array.from({ length: 30 }, (_, i) => ({
  id: 'r' + i, folderId: 'f' + (i % 8), title: 'Reply ' + i, text: 'Some words of reply ' + i, kind: 'text', createdAt: 1, updatedAt: 1,
}));
const clips = Array.from({ length: 5 }, (_, i) => ({ id: 'c' + i, text: 'Clip ' + i, at: Date.now() - i * 1000, source: 'desktop', kind: 'text' }));

async function open() {
  const v = await openPage({
    storage: {
      'lorvi.setupDone': '1',
      [F('library.json')]: JSON.stringify({ version: 2, updatedAt: 1, folders, replies }),
      [F('history.json')]: JSON.stringify({ version: 1, clips, keepDays: 30, updatedAt: 1 }),
    },
  });
  await v.page.setViewportSize({ width: 460, height: 820 });
  await v.page.waitForSelector('.library .reply');
  return v;
}

test('Library: the folder chips scroll with a plain wheel and mark the ends with more', async () => {
  const v = await open();
  const { page } = v;
  const chips = page.locator('[data-chips]');
  assert.deepEqual(await chips.evaluate((e) => [e.scrollLeft, [...e.classList].filter((c) => c.startsWith('more-'))]), [0, ['more-end']]);
  const box = await chips.boundingBox();
  await page.mouse.move(box.x + 100, box.y + box.height / 2);
  await page.mouse.wheel(0, 200);
  await page.waitForFunction(() => document.querySelector('[data-chips]').classList.contains('more-start'));
  assert.ok(await chips.evaluate((e) => e.scrollLeft) > 0);
  assert.equal(await page.evaluate(() => scrollY), 0, 'the page stays put while the chips scroll');
  // At the far end the wheel scrolls the page again, and the end mark goes.
  await chips.evaluate((e) => { e.scrollLeft = e.scrollWidth; });
  await page.waitForFunction(() => !document.querySelector('[data-chips]').classList.contains('more-end'));
  await page.mouse.wheel(0, 200);
  await page.waitForFunction(() => scrollY > 0);
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('an open sheet keeps the page behind it still; its own content scrolls', async () => {
  const v = await open();
  const { page } = v;
  await page.evaluate(() => window.scrollTo(0, 120));
  await page.click('.lib-grid .reply');
  await page.waitForSelector('dialog[open] [data-title]');
  await page.waitForTimeout(250);
  const body = page.locator('dialog[open] .tray-body');
  const sheet = await body.boundingBox();
  // over the backdrop, then over the sheet (which scrolls to its end and no further)
  await page.mouse.move(230, sheet.y / 2);
  await page.mouse.wheel(0, 300);
  await page.mouse.move(230, sheet.y + 200);
  for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 400);
  await page.waitForTimeout(200);
  assert.ok(await body.evaluate((e) => e.scrollTop) > 0, 'the sheet scrolled');
  assert.equal(await page.evaluate(() => scrollY), 120);
  await v.close();
});

test('toasts: as wide as the window allows, above the dock, and at the top over a sheet', async () => {
  const v = await open();
  const { page } = v;
  const long = 'A toast with a long text that would have wrapped into several lines when it could only use half the window';
  await v.importModule('web/src/base/ui.js');
  await page.evaluate((t) => window.__mods['web/src/base/ui.js'].showToast(t), long);
  await page.waitForTimeout(250);
  const toast = await page.locator('#toast').boundingBox();
  assert.ok(toast.width > 460 - 32 - 2 && toast.x >= 15, `toast ${JSON.stringify(toast)}`);
  const dock = await page.locator('.dock').boundingBox();
  assert.ok(toast.y + toast.height <= dock.y);

  // The toast about a pressed control never covers it: neither a control where
  // toasts show, nor one that the view draws anew before its toast comes.
  await page.evaluate(() => {
    const ui = window.__mods['web/src/base/ui.js'];
    const place = (act, side) => {
      document.querySelectorAll(`[data-act="${act}"]`).forEach((e) => e.remove());
      document.body.insertAdjacentHTML('beforeend', `<button data-act="${act}" style="position:fixed;${side}:20px;width:200px;bottom:110px;height:44px;z-index:60">Act</button>`);
    };
    place('here', 'left');
    place('redrawn', 'right');
    document.addEventListener('click', (ev) => {
      const act = ev.target.getAttribute && ev.target.getAttribute('data-act');
      if (act === 'here') ui.showToast('About the button under it');
      if (act === 'redrawn') { place('redrawn', 'right'); ui.showToast('About the button drawn anew'); }
    });
  });
  for (const act of ['here', 'redrawn']) {
    await page.click(`[data-act="${act}"]`);
    await page.waitForTimeout(250);
    const t = await page.locator('#toast').boundingBox();
    const b = await page.locator(`[data-act="${act}"]`).boundingBox();
    assert.ok(t.y + t.height <= b.y || t.y >= b.y + b.height, `${act}: toast ${JSON.stringify(t)} over the button ${JSON.stringify(b)}`);
  }
  await page.evaluate(() => document.querySelectorAll('[data-act="here"], [data-act="redrawn"]').forEach((e) => e.remove()));

  await page.click('.lib-grid .reply');
  await page.waitForSelector('dialog[open] [data-title]');
  await page.evaluate(() => window.__mods['web/src/base/ui.js'].showToast('Over a sheet'));
  await page.waitForTimeout(250);
  const inSheet = await page.locator('dialog #toast').boundingBox();
  const sheet = await page.locator('dialog[open] .tray-body').boundingBox();
  assert.ok(inSheet.y + inSheet.height <= sheet.y, 'above the sheet, not over its buttons');
  await v.close();
});

test('Clips: the first card keeps its distance from the search field', async () => {
  const v = await open();
  const { page } = v;
  await page.click('[data-tab="clips"]');
  await page.waitForSelector('.clip');
  // Measured once the tab has finished sliding in.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  const search = await page.locator('.clips-tab > .search').boundingBox();
  const first = await page.locator('.clip').first().boundingBox();
  assert.ok(first.y - (search.y + search.height) >= 12, `gap ${first.y - (search.y + search.height)}`);
  await v.close();
});
