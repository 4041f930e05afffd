// UI kit and media storage in Chromium: sheets, toasts, button labels,
// pictures in IndexedDB and downloads.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

// Fake timers that move only when the test says so.
async function frozenClock(page) {
  await page.clock.install({ time: 1_000_000 });
  await page.clock.pauseAt(1_001_000);
}

async function kitPage(opts = {}) {
  const v = await openPage({ label: null, blank: true, ...opts });
  await v.importModule('web/src/base/ui.js');
  await v.importModule('web/src/base/storage.js');
  return v;
}

test('sheets close with the 160 ms exit, at once with reduced motion; every way out resolves null', async () => {
  const v = await kitPage();
  const { page } = v;
  await frozenClock(page);
  // Sheets open from a click, as in the views (Chromium only lets a page
  // keep a dialog open on Escape after a user gesture).
  await page.evaluate(() => {
    const ui = window.__mods['web/src/base/ui.js'];
    window.res = [];
    document.body.insertAdjacentHTML('beforeend', '<button id="go">go</button>');
    document.getElementById('go').onclick = () => {
      ui.confirmSheet('Delete?', 'Really', [{ act: 'yes', label: 'Yes', cls: 'accent' }]).then((r) => window.res.push(r));
    };
  });
  await page.click('#go');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('dialog.tray.closing').count(), 1, 'Escape plays the exit');
  await page.clock.runFor(159);
  assert.equal(await page.locator('dialog').count(), 1);
  await page.clock.runFor(2);
  assert.equal(await page.locator('dialog').count(), 0);

  // Backdrop click, the chosen act, and a prompt's Cancel.
  await page.evaluate(() => {
    const ui = window.__mods['web/src/base/ui.js'];
    ui.confirmSheet('A', '', [{ act: 'yes', label: 'Yes' }]).then((r) => window.res.push(r));
  });
  await page.mouse.click(400, 5);
  await page.clock.runFor(200);
  await page.evaluate(() => {
    const ui = window.__mods['web/src/base/ui.js'];
    ui.confirmSheet('B', '', [{ act: 'yes', label: 'Yes' }]).then((r) => window.res.push(r));
  });
  await page.click('[data-act="yes"]');
  await page.clock.runFor(200);
  assert.deepEqual(await page.evaluate(() => window.res), [null, null, 'yes']);
  await v.close();

  const r = await kitPage({ reducedMotion: 'reduce' });
  await r.page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', '<button id="go">go</button>');
    document.getElementById('go').onclick = () => window.__mods['web/src/base/ui.js'].openSheet('<p>x</p>', null);
  });
  await r.page.click('#go');
  await r.page.keyboard.press('Escape');
  await r.page.waitForFunction(() => !document.querySelector('dialog'), null, { timeout: 500 });
  await r.close();
});

test('promptSheet ignores blanks, limits length, trims and submits on Enter', async () => {
  const v = await kitPage();
  const { page } = v;
  await page.evaluate(() => {
    window.p = window.__mods['web/src/base/ui.js'].promptSheet('Name <b>', { value: '"x"' });
  });
  const input = page.locator('dialog input[name="v"]');
  assert.equal(await input.inputValue(), '"x"');
  assert.equal(await input.getAttribute('maxlength'), '40');
  await input.fill('   ');
  await page.click('[data-act="ok"]');
  await page.waitForTimeout(50);
  assert.equal(await page.locator('dialog[open]').count(), 1, 'blank text keeps the sheet open');
  await input.fill('');
  await input.pressSequentially('y'.repeat(45));
  assert.equal((await input.inputValue()).length, 40);
  await input.fill('  Ada  ');
  await input.press('Enter');
  assert.equal(await page.evaluate(() => window.p), 'Ada');
  await v.close();
});

test('toasts: one at a time, inside the top sheet, and an Undo outlives a closing sheet', async () => {
  const v = await kitPage();
  const { page } = v;
  await frozenClock(page);
  await page.evaluate(() => {
    const ui = window.__mods['web/src/base/ui.js'];
    window.undone = 0;
    ui.showToast('First <b>', () => { window.undone++; });
    ui.showToast('Second');
  });
  assert.equal(await page.textContent('#toast'), 'Second');
  assert.equal(await page.locator('#toast [data-toast]').count(), 0, 'the first Undo is gone');
  await page.clock.runFor(2599);
  assert.equal(await page.locator('#toast.show').count(), 1);
  await page.clock.runFor(2);
  assert.equal(await page.locator('#toast.show').count(), 0);

  await page.evaluate(() => {
    const ui = window.__mods['web/src/base/ui.js'];
    ui.openSheet('<button data-act="close">Close</button>', null, { label: 'S' });
    ui.showToast('In sheet');
  });
  assert.equal(await page.evaluate(() => document.getElementById('toast').parentElement.tagName), 'DIALOG');
  // Undo shown while the sheet plays its exit stays for the full 5 s.
  await page.click('[data-act="close"]');
  await page.evaluate(() => window.__mods['web/src/base/ui.js'].showToast('Deleted <x>', () => { window.undone++; }));
  assert.equal(await page.textContent('#toast span'), 'Deleted <x>');
  await page.clock.runFor(200);
  assert.equal(await page.locator('dialog').count(), 0);
  assert.equal(await page.evaluate(() => document.getElementById('toast').parentElement.tagName), 'BODY');
  await page.clock.runFor(4700);
  await page.click('#toast [data-toast="undo"]');
  assert.equal(await page.evaluate(() => window.undone), 1);
  assert.equal(await page.locator('#toast.show').count(), 0);
  await v.close();
});

test('flashLabel restores the label from before overlapping flashes', async () => {
  const v = await kitPage();
  const { page } = v;
  await frozenClock(page);
  await page.evaluate(() => {
    const ui = window.__mods['web/src/base/ui.js'];
    document.body.insertAdjacentHTML('beforeend', ui.iconTextButton('copy', 'Copy', 'id="b"'));
    const b = document.getElementById('b');
    ui.flashLabel(b, 'Copied');
    setTimeout(() => ui.flashLabel(b, 'Again'), 800);
  });
  await page.clock.runFor(900);
  assert.equal(await page.textContent('#b .label'), 'Again');
  await page.clock.runFor(1600);
  assert.equal(await page.textContent('#b .label'), 'Copy');
  await v.close();
});

test('pictures: thumbnails, names, types, URLs and deletion', async () => {
  const v = await kitPage();
  const out = await v.page.evaluate(async () => {
    const st = window.__mods['web/src/base/storage.js'];
    const make = (w, h, type) => new Promise((ok) => {
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      c.getContext('2d').fillRect(0, 0, w, h);
      c.toBlob((b) => ok(new File([b], 'p', { type })), type === 'image/webp' ? 'image/webp' : 'image/png');
    });
    const size = async (name) => {
      const bytes = await st.readMediaBytes(name);
      const bmp = await createImageBitmap(new Blob([bytes]));
      return [bmp.width, bmp.height];
    };
    const wide = await st.importPicture(await make(1000, 500, 'image/png'));
    const small = await st.importPicture(await make(100, 80, 'image/png'));
    const tall = await st.importPicture(await make(480, 960, 'image/png'));
    const webp = await st.importPicture(await make(20, 20, 'image/webp'));
    // A 2 x 2 BMP, a type other devices would refuse.
    const bmpBytes = new Uint8Array(70);
    const dv = new DataView(bmpBytes.buffer);
    bmpBytes.set([0x42, 0x4d]);
    dv.setUint32(2, 70, true); dv.setUint32(10, 54, true); dv.setUint32(14, 40, true);
    dv.setInt32(18, 2, true); dv.setInt32(22, 2, true); dv.setUint16(26, 1, true); dv.setUint16(28, 24, true);
    dv.setUint32(34, 16, true);
    bmpBytes.fill(0x80, 54);
    const bmp = await st.importPicture(new File([bmpBytes], 'p.bmp', { type: 'image/bmp' }));
    let notPic = '';
    try { await st.importPicture(new File(['x'], 'a.txt', { type: 'text/plain' })); } catch (e) { notPic = e.message; }
    const b64 = await st.readMediaBase64(small.file);
    const upper = await st.importMediaBase64(b64, 'X.PNG');
    const thumbType = (await st.mediaDbRequest('get', wide.thumb)).type;
    const cachedBefore = st.mediaUrl(wide.file).startsWith('blob:');
    await st.deleteMediaFiles([null, '', wide.file, 'never-stored.jpg']);
    return {
      wide, sizes: [await size(wide.thumb), await size(small.thumb), await size(tall.thumb)],
      webp, bmp, bmpKept: await size(bmp.file), notPic, upper, thumbType, cachedBefore,
      afterDelete: [st.mediaUrl(wide.file), await st.mediaExists(wide.file), await st.mediaExists(wide.thumb)],
      never: st.mediaUrl('nothing.jpg'), missingBytes: await st.readMediaBytes('nothing.jpg'),
    };
  });
  assert.match(out.wide.file, /^[0-9a-z]+\.png$/);
  assert.equal(out.wide.thumb, out.wide.file.replace('.png', '.thumb.jpg'));
  assert.deepEqual([out.wide.w, out.wide.h, out.wide.mime], [1000, 500, 'image/png']);
  assert.ok(out.wide.bytes > 0);
  assert.deepEqual(out.sizes, [[240, 120], [100, 80], [120, 240]]);
  // Types other than GIF, PNG and JPEG are kept as PNG, which the desktop
  // paste path and every other device read.
  for (const pic of [out.webp, out.bmp]) {
    assert.match(pic.file, /\.png$/);
    assert.equal(pic.mime, 'image/png');
  }
  assert.deepEqual(out.bmpKept, [2, 2]);
  assert.equal(out.notPic, 'Not a picture');
  assert.equal(out.upper.mime, 'image/jpeg');
  assert.equal(out.thumbType, 'image/jpeg');
  assert.ok(out.cachedBefore);
  assert.deepEqual(out.afterDelete, ['', false, true]);
  assert.equal(out.never, '');
  assert.equal(out.missingBytes, null);
  await v.close();
});

test('saveFile downloads under the given name with the given content', async () => {
  const v = await kitPage();
  const [dl] = await Promise.all([
    v.page.waitForEvent('download'),
    v.page.evaluate(() => window.__mods['web/src/base/storage.js'].saveFile('lorvi-backup-2024-01-02.json', 'application/json', { text: '{"a":1}' })),
  ]);
  assert.equal(dl.suggestedFilename(), 'lorvi-backup-2024-01-02.json');
  const { readFile } = await import('node:fs/promises');
  assert.equal(await readFile(await dl.path(), 'utf8'), '{"a":1}');
  await v.close();
});
