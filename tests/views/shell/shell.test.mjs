// The page shell in Chromium: boot in both windows, the welcome card, the
// dock and its tab memory, keyboard focus marking and the setup guide.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeAll } from '../harness.mjs';

after(closeAll);

const done = { 'lorvi.setupDone': '1' };

test('first start shows the animated welcome card without the dock; Start Here lands on Library', async () => {
  const v = await openPage({ label: 'main', responses: { desktop_info: { os: 'linux', hotkey: 'Control+Alt+K' } } });
  const { page } = v;
  await page.waitForSelector('section.welcome');
  assert.equal(await page.locator('.dock').count(), 0);
  assert.equal(await page.getAttribute('img.reveal:not(.dark)', 'src'), 'brand/reveal.svg');
  assert.equal(await page.getAttribute('img.reveal.dark', 'src'), 'brand/reveal-dark.svg');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('desktop')));
  // The welcome text follows the hotkey the desktop reports.
  await page.waitForFunction(() => document.querySelector('.welcome p').textContent.includes('Ctrl+Alt+K'));
  assert.deepEqual((await v.calls()).map((c) => c.cmd), ['identity_load', 'desktop_info'], 'sync looks for an identity at boot');

  // Not choosing anything: the next start shows the still lockup.
  await page.reload();
  await page.waitForSelector('section.welcome');
  assert.equal(await page.getAttribute('img.reveal:not(.dark)', 'src'), 'brand/lockup.svg');

  await page.click('[data-act="later"]');
  await page.waitForSelector('.dock');
  assert.equal(await page.getAttribute('.tab.on', 'data-tab'), 'library');
  assert.ok(await page.evaluate(() => document.getElementById('app').classList.contains('has-dock')));
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvi.setupDone')), '1');
  await page.reload();
  await page.waitForSelector('.dock');
  assert.equal(await page.locator('section.welcome').count(), 0);
  assert.deepEqual(v.errors, []);
  await v.close();
});

test('Link to My Phone leaves setup done and goes to Settings', async () => {
  const v = await openPage({ label: 'main' });
  await v.page.click('[data-act="link"]');
  await v.page.waitForSelector('.tab.on[data-tab="settings"]');
  assert.equal(await v.page.evaluate(() => localStorage.getItem('lorvi.setupDone')), '1');
  await v.close();
});

test('the tab is kept for the session; a stored value that is not a tab falls back to Library', async () => {
  const v = await openPage({ label: 'main', storage: done });
  const { page } = v;
  await page.waitForSelector('.dock');
  assert.equal(await page.locator('.tab').count(), 4);
  assert.deepEqual(await page.locator('.tab .tab-label').allTextContents(), ['Library', 'Clips', 'Keyboard', 'Settings']);
  await page.click('[data-tab="clips"]');
  await page.waitForSelector('.tab.on[data-tab="clips"]');
  assert.equal(await page.getAttribute('.tab.on', 'aria-current'), 'page');
  assert.ok(await page.locator('#screen.enter').count());
  await page.reload();
  await page.waitForSelector('.tab.on[data-tab="clips"]');
  assert.equal(await page.locator('#screen.enter').count(), 0, 'no entry animation at boot');
  await v.close();

  for (const stored of ['bogus', '<img src=x onerror=alert(1)>', '']) {
    const w = await openPage({ label: 'main', storage: done, session: { 'lorvi.tab': stored } });
    await w.page.waitForSelector('.tab.on');
    assert.equal(await w.page.getAttribute('.tab.on', 'data-tab'), 'library', `stored ${JSON.stringify(stored)}`);
    await w.close();
  }
});

test('?tab= opens a tab without storing it; other values are ignored', async () => {
  const v = await openPage({ label: 'main', storage: done, path: '/?tab=settings' });
  await v.page.waitForSelector('.tab.on[data-tab="settings"]');
  assert.equal(await v.page.evaluate(() => sessionStorage.getItem('lorvi.tab')), null);
  await v.close();
  const w = await openPage({ label: 'main', storage: done, path: '/?tab=lab' });
  await w.page.waitForSelector('.tab.on[data-tab="library"]');
  await w.close();
});

test('the pick window draws no dock, loads nothing and ignores visibility', async () => {
  const v = await openPage({ label: 'pick' });
  const { page } = v;
  await page.waitForLoadState('load');
  // Quick Pick asks for the desktop info once it has drawn; count from after that.
  for (let i = 0; i < 50 && !(await v.calls()).some((c) => c.cmd === 'desktop_info'); i++) {
    await page.waitForTimeout(50);
  }
  await page.waitForTimeout(100);
  const before = (await v.calls()).length;
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.waitForTimeout(100);
  assert.equal(await page.locator('.dock, .welcome, #screen').count(), 0);
  assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('has-dock')), false);
  assert.equal((await v.calls()).length, before, 'a visibility change does nothing in pick');
  await v.close();
});

test('a plain browser page has no desktop class', async () => {
  const v = await openPage({ label: null, storage: done });
  await v.page.waitForSelector('.dock');
  assert.equal(await v.page.evaluate(() => document.documentElement.className.includes('desktop')), false);
  await v.close();
});

test('Tab marks keyboard navigation; the next pointer press clears it', async () => {
  const v = await openPage({ label: 'main', storage: done });
  const { page } = v;
  await page.waitForSelector('.dock');
  await page.keyboard.press('Tab');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('kbd-nav')));
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('kbd-nav')), false);
  await v.close();
});

test('setup guide: Done header, steps, hostile reply titles stay text, try step finishes setup', async () => {
  const lib = {
    version: 2, updatedAt: 1, folders: [],
    replies: [
      { id: 'g', kind: 'gif', title: 'gif' },
      { id: 'r1', title: '<img src=x onerror="window.__pwned=1"> data-act="later"', text: 'Thanks so much for your order, {name}! It ships today.' },
    ],
  };
  const v = await openPage({ label: 'main', path: '/?setup=show', storage: { ...done, 'lorvi.file.library.json': JSON.stringify(lib) } });
  const { page } = v;
  await page.waitForSelector('.steps');
  assert.equal((await page.textContent('.setup .head .cap')).trim(), 'Done');
  assert.equal(await page.getAttribute('.step.open', 'data-step-item'), 'add');
  // Clicking the open first unfinished step keeps it open.
  await page.click('[data-step="add"]');
  assert.equal(await page.getAttribute('.step.open', 'data-step-item'), 'add');
  await page.click('[data-step="try"]');
  const title = await page.textContent('.step.open .step-body b');
  assert.equal(title, lib.replies[1].title);
  assert.equal(await page.locator('.step-body img').count(), 0);
  await page.fill('[data-try]', 'ok: Thanks so much for your order');
  await page.waitForSelector('#toast.show');
  assert.equal(await page.textContent('#toast span'), 'That’s Lorvi talking. Setup done.');
  await page.waitForSelector('.setup-done h2');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.click('[data-act="finish"]');
  await page.waitForSelector('.tab.on[data-tab="library"]');
  await v.close();
});

test('with only pictures in the library the try step offers example replies', async () => {
  const lib = { version: 2, updatedAt: 1, folders: [], replies: [{ id: 'g', kind: 'image', title: 'pic' }] };
  const v = await openPage({ label: 'main', path: '/?setup=show', storage: { ...done, 'lorvi.file.library.json': JSON.stringify(lib) } });
  await v.page.click('[data-step="try"]');
  await v.page.waitForSelector('[data-act="examples"]');
  await v.close();
});

test('an unreadable library and history: one notice at start, their kept text saved as files, nothing deleted', async () => {
  const broken = '{"replies":[{"id":"a","title":"Half';
  const v = await openPage({
    storage: {
      ...done, 'lorvi.file.library.json': broken, 'lorvi.file.history.json': '{"items":[]}',
      'lorvi.unreadable.library.json': 'an older copy',
    },
  });
  const { page } = v;
  const notice = page.locator('dialog[open]');
  await notice.waitFor();
  assert.match(await notice.locator('h2').textContent(), /^Your Library and Clip History Couldn’t Be\sRead$/);
  assert.match(await notice.locator('p').textContent(), /kept aside as it was, and nothing was deleted/);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'OK');

  for (const [label, text] of [['Save the Library', broken], ['Save the Clip History', '{"items":[]}']]) {
    const [dl] = await Promise.all([page.waitForEvent('download'), notice.locator('button', { hasText: label }).click()]);
    const slug = label.includes('Library') ? 'library' : 'history';
    assert.match(dl.suggestedFilename(), new RegExp(`^lorvi-${slug}-unreadable-\\d{4}-\\d{2}-\\d{2}\\.txt$`));
    const { readFile } = await import('node:fs/promises');
    assert.equal(await readFile(await dl.path(), 'utf8'), text);
  }
  await notice.locator('button', { hasText: 'OK' }).click();
  await page.waitForFunction(() => !document.querySelector('dialog'));
  await page.click('[data-tab="clips"]');
  await page.click('[data-tab="library"]');
  assert.equal(await page.locator('dialog').count(), 0, 'shown once, not on every render');

  const kept = () => page.evaluate(() => Object.fromEntries(Object.keys(localStorage)
    .filter((k) => k.startsWith('lorvi.unreadable.')).map((k) => [k, localStorage.getItem(k)])));
  const check = (k) => {
    assert.equal(k['lorvi.unreadable.library.json'], 'an older copy');
    assert.equal(k['lorvi.unreadable.history.json'], '{"items":[]}');
    assert.equal(Object.entries(k).filter(([key, t]) => key.startsWith('lorvi.unreadable.library.json.') && t === broken).length, 1);
  };
  check(await kept());
  // Still unreadable at the next start: told again, nothing kept twice.
  await page.reload();
  await notice.waitFor();
  check(await kept());
  // Once the library is written again, no notice; what was kept stays.
  await page.evaluate(() => localStorage.setItem('lorvi.file.library.json', JSON.stringify({ version: 2, updatedAt: 1, folders: [], replies: [] })));
  await page.evaluate(() => localStorage.setItem('lorvi.file.history.json', JSON.stringify({ version: 1, clips: [], keepDays: 30, updatedAt: 1 })));
  await page.reload();
  await page.waitForSelector('.library');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('dialog').count(), 0);
  check(await kept());
  assert.deepEqual(v.errors, []);
  await v.close();
});
