import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const K = 'lorvi.file.keyboard.json';

async function openTab({ storage = {}, colorScheme } = {}) {
  const v = await openPage({ storage: { 'lorvi.setupDone': '1', ...storage }, session: { 'lorvi.tab': 'keyboard' }, colorScheme });
  await v.page.waitForSelector('section.keyboard');
  return v;
}

const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), K);
const local = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const checked = (page, sel) => page.getAttribute(sel, 'aria-checked');
const toast = (page, want) => page.waitForFunction((w) => document.querySelector('#toast.show span')?.textContent === w, want, { timeout: 4000 });

test('first start writes the defaults; set chips, switches and choices are stored and drawn', async () => {
  const v = await openTab();
  const { page } = v;
  const first = await stored(page);
  assert.equal(first.set, 'lorvi');
  assert.equal(first.palette.light.plate, '#d7cfbf');
  assert.equal(await page.textContent('section.keyboard h1'), 'Keyboard');
  assert.equal(await page.getAttribute('.kb', 'aria-label'), 'Preview of the Lorvi keyboard');
  assert.equal(await page.$$eval('.kb-row', (rows) => rows.length), 4);

  await page.click('[data-set="peranakan"]');
  assert.equal(await page.getAttribute('[data-set="peranakan"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('[data-set="lorvi"]', 'aria-pressed'), 'false');
  assert.ok((await page.getAttribute('.kb', 'style')).includes('--k-plate:#1f5e5b'));
  assert.equal(await page.textContent('.kc-sets + .fine'), 'Shophouse tiles: teal, rose and gold.');

  await page.click('[data-act="flip"][data-field="numberRow"]');
  assert.equal(await checked(page, '[data-field="numberRow"]'), 'true');
  assert.equal(await page.$$eval('.kb-row', (rows) => rows.length), 5);
  await page.click('[data-seg="Key Style"][data-val="flat"]');
  assert.ok(await page.$('.kb.style-flat'));
  const before = Date.now();
  await page.click('[data-seg="Reply Columns"][data-val="3"]');
  assert.equal(await page.getAttribute('[data-seg="Reply Columns"][data-val="3"]', 'aria-checked'), 'true');

  const s = await stored(page);
  assert.equal(s.set, 'peranakan');
  assert.equal(s.palette.light.plate, '#1f5e5b');
  assert.equal(s.numberRow, true);
  assert.equal(s.keyStyle, 'flat');
  assert.equal(s.replyColumns, 3);
  assert.ok(s.replyColumnsAt >= before && s.updatedAt >= before);

  // the choices survive a new page
  await page.reload();
  await page.waitForSelector('section.keyboard');
  assert.equal(await page.getAttribute('[data-set="peranakan"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('[data-seg="Reply Columns"][data-val="3"]', 'aria-checked'), 'true');

  await page.click('[data-act="setup"]');
  await page.waitForSelector('section.setup');
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('key sound: off and on again restores the last sound; only the own sounds play', async () => {
  const v = await openTab();
  const { page } = v;
  await page.evaluate(() => {
    window.__played = [];
    HTMLMediaElement.prototype.play = function play() { window.__played.push([this.src, this.volume]); return Promise.resolve(); };
  });
  const played = () => page.evaluate(() => window.__played);

  await page.click('[data-act="sound-toggle"]');
  assert.equal((await stored(page)).sound, 'off');
  assert.equal(await page.$('[data-seg="Key Sound"]'), null);
  assert.equal(await page.textContent('[data-act="sound-toggle"] + .row-cap'), 'Silent keys');
  await page.evaluate(() => localStorage.removeItem('lorvi.lastSound'));
  await page.click('[data-act="sound-toggle"]');
  assert.equal((await stored(page)).sound, 'click', 'nothing remembered: Click');

  await page.click('[data-seg="Key Sound"][data-val="click"]');
  assert.deepEqual(await played(), []);
  await page.click('[data-seg="Key Sound"][data-val="thock"]');
  const got = await played();
  assert.equal(got.length, 1);
  assert.ok(got[0][0].endsWith('/sounds/thock-key.wav'));
  assert.ok(Math.abs(got[0][1] - 0.8) < 1e-6);

  await page.click('[data-act="sound-toggle"]');
  assert.equal(await local(page, 'lorvi.lastSound'), 'thock');
  await page.click('[data-act="sound-toggle"]');
  assert.equal((await stored(page)).sound, 'thock');
  assert.equal(await page.getAttribute('[data-seg="Key Sound"][data-val="thock"]', 'aria-checked'), 'true');
  await v.close();
});

// A PNG drawn by the page itself.
async function pngFile(page, w, h) {
  const b64 = await page.evaluate(([cw, ch]) => {
    const c = document.createElement('canvas');
    c.width = cw;
    c.height = ch;
    const g = c.getContext('2d');
    g.fillStyle = '#3a7';
    g.fillRect(0, 0, cw, ch);
    return c.toDataURL('image/png').split(',')[1];
  }, [w, h]);
  return { name: 'photo.png', mimeType: 'image/png', buffer: Buffer.from(b64, 'base64') };
}

async function choose(page, selector, files) {
  const [fc] = await Promise.all([page.waitForEvent('filechooser'), page.click(selector)]);
  await fc.setFiles(files);
}

test('background photo: choosing, sliders, the stored picture, removing, and unreadable files', async () => {
  const v = await openTab();
  const { page } = v;
  // the switch without a photo asks for one; cancelling leaves it off
  await choose(page, '[data-act="photo-toggle"]', []);
  await page.waitForTimeout(100);
  assert.equal(await checked(page, '[data-act="photo-toggle"]'), 'false');
  assert.equal(await page.$('[data-slider]'), null);
  assert.equal(await local(page, 'lorvi.file.background.jpg'), null);

  await choose(page, '[data-act="choose-photo"]', { name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
  await toast(page, 'That photo couldn’t be read');
  assert.equal(await local(page, 'lorvi.bgSource'), null);
  assert.equal((await stored(page)).background.on, false);

  await choose(page, '[data-act="choose-photo"]', await pngFile(page, 3000, 1000));
  await page.waitForSelector('[data-slider="dim"]');
  assert.equal(await checked(page, '[data-act="photo-toggle"]'), 'true');
  assert.deepEqual(await page.$$eval('.kb-slider-val', (els) => els.map((e) => e.textContent)), ['35%', '8', '50%']);
  assert.ok(await page.$('.kb.photo .kb-photo'));
  let s = await stored(page);
  assert.deepEqual(s.background, { on: true, dim: 0.35, rev: 1 });
  // the kept photo is scaled to 1800 on its longer side; the stored background is the keyboard's size
  const sizes = await page.evaluate(async () => {
    const size = (src) => new Promise((ok) => { const i = new Image(); i.onload = () => ok([i.naturalWidth, i.naturalHeight]); i.src = src; });
    const bg = localStorage.getItem('lorvi.file.background.jpg');
    return { source: await size(localStorage.getItem('lorvi.bgSource')), bg: await size(bg), prefix: bg.slice(0, 23) };
  });
  assert.deepEqual(sizes, { source: [1800, 600], bg: [1290, 900], prefix: 'data:image/jpeg;base64,' });

  await page.locator('[data-slider="dim"]').fill('80');
  assert.equal(await page.textContent('[data-slider-val="dim"]'), '80%');
  await page.waitForFunction((k) => JSON.parse(localStorage.getItem(k)).background.dim === 0.8, K, { timeout: 3000 });
  await page.locator('[data-slider="y"]').fill('0');
  assert.equal(await page.$eval('.kb-photo', (e) => e.style.backgroundPosition), '50% 0%');
  await page.waitForFunction((k) => JSON.parse(localStorage.getItem(k)).background.rev === 2, K, { timeout: 3000 });
  assert.deepEqual(JSON.parse(await local(page, 'lorvi.bg')), { blur: 8, y: 0 });
  // leaving the tab before a slider settles still keeps its value
  await page.locator('[data-slider="dim"]').fill('50');
  await page.click('[data-tab="settings"]');
  assert.equal((await stored(page)).background.dim, 0.5, 'saved as the tab goes, not 400 ms later');
  await page.click('[data-tab="keyboard"]');
  assert.equal(await page.textContent('[data-slider-val="dim"]'), '50%');

  await page.click('[data-act="remove-photo"]');
  s = await stored(page);
  assert.equal(s.background.on, false);
  assert.equal(await local(page, 'lorvi.bgSource'), null);
  assert.ok(await local(page, 'lorvi.file.background.jpg'), 'the stored background stays');
  assert.ok(await page.$('[data-act="choose-photo"]'));
  assert.equal(await page.$('[data-act="remove-photo"]'), null);
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('stored values that are not ours show the defaults and never become markup', async () => {
  const hostile = '"><img src=x onerror="window.__pwned=1">';
  const v = await openTab({
    colorScheme: 'dark',
    storage: {
      [K]: JSON.stringify({ set: hostile, keyStyle: hostile, sound: hostile, opensOn: hostile, background: { on: true, dim: hostile } }),
      'lorvi.bgSource': 'data:image/jpeg;base64,x" onerror="window.__pwned=1',
      'lorvi.bg': '{"blur":"<b>","y":[]}',
    },
  });
  const { page } = v;
  await page.waitForTimeout(200);
  assert.equal(await page.$$eval('section.keyboard img', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.getAttribute('.kb', 'aria-label'), 'Preview of the Lorvi keyboard');
  assert.ok(await page.$('.kb.style-keys'));
  assert.ok((await page.getAttribute('.kb', 'style')).includes('--k-plate:#171512'), 'the dark colours in the dark scheme');
  assert.equal(await checked(page, '[data-act="photo-toggle"]'), 'false', 'no usable photo');
  assert.deepEqual(v.errors, []);
  await v.close();
});
