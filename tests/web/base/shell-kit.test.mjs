// Pure parts of the UI kit and the storage layer, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  escapeHtml, icon, iconPaths, capButton, iconButton, toggleRow, rowKey, relativeTime,
} from '../../../web/src/base/ui.js';
import {
  readDataFile, writeDataFile, readJsonFile, fileStorageKey, thumbSize, mimeFromName,
  extensionForMime, unreadableCopyKey, isUnreadableFile,
} from '../../../web/src/base/storage.js';
import { invokeDesktop, listenDesktop, isDesktop, isPickWindow, desktopOs } from '../../../web/src/base/bridge.js';

test('escapeHtml escapes exactly five characters, entities included', () => {
  assert.equal(escapeHtml(`<b a="1" b='2'>&amp; é</b>`), '&lt;b a=&quot;1&quot; b=&#39;2&#39;&gt;&amp;amp; é&lt;/b&gt;');
  assert.equal(escapeHtml('plain text 123'), 'plain text 123');
});

test('icons: thirty named drawings, unknown names give an empty 24x24 icon', () => {
  assert.equal(Object.keys(iconPaths).length, 30);
  const empty = icon('nope');
  assert.match(empty, /^<svg class="ic" viewBox="0 0 24 24"[^>]*aria-hidden="true"[^>]*><\/svg>$/);
  assert.match(icon('check', 'big'), /class="ic big"/);
});

test('buttons and rows carry the expected classes and attributes', () => {
  assert.equal(capButton('Go', 'data-act="go"', 'accent'),
    '<button type="button" class="cap accent" data-act="go"><span class="top">Go</span></button>');
  // The accessible label of an icon button is escaped; other labels are the caller's job.
  assert.match(iconButton('trash', 'Delete "x"', 'data-act="del"'), /class="cap icon-only" aria-label="Delete &quot;x&quot;" data-act="del"/);
  const off = toggleRow('Sounds', false, 'data-act="snd"');
  assert.match(off, /role="switch" aria-checked="false" data-act="snd"/);
  assert.match(off, /<span class="state">Off<\/span>/);
  const withCap = toggleRow('Sounds', true, '', 'Plays a click');
  const id = withCap.match(/aria-describedby="(n[0-9a-z]{1,6})"/)[1];
  assert.match(withCap, new RegExp(`^<div class="row-wrap">.*<p class="row-cap" id="${id}">Plays a click</p></div>$`));
  assert.match(withCap, /class="lamp on"/);
  assert.doesNotMatch(rowKey('Sync', 'data-act="s"'), /row-value/);
  assert.match(rowKey('Sync', '', 'Off'), /<span class="row-value">Off<\/span><svg/);
});

test('relativeTime bands', () => {
  const now = Date.UTC(2024, 5, 20, 12, 0, 0);
  const cases = [
    [now + 5000, 'Just now'],
    [now - 59_000, 'Just now'],
    [now - 90_000, '1 min'],
    [now - 3599_000, '59 min'],
    [now - 3 * 3600_000, '3 h'],
    [now - 30 * 3600_000, 'Yesterday'],
  ];
  for (const [t, want] of cases) assert.equal(relativeTime(t, now), want);
  const old = relativeTime(now - 3 * 86400_000, now);
  assert.match(old, /17/);
  assert.doesNotMatch(old, /2024/);
});

function fakeStorage({ quota = Infinity, failRead = false } = {}) {
  const m = new Map();
  return {
    map: m,
    getItem(k) {
      if (failRead) throw new Error('denied');
      return m.has(k) ? m.get(k) : null;
    },
    setItem(k, v) {
      let size = 0;
      for (const [kk, vv] of m) if (kk !== k) size += kk.length + vv.length;
      if (size + k.length + v.length > quota) {
        const e = new Error('quota'); e.name = 'QuotaExceededError'; throw e;
      }
      m.set(k, String(v));
    },
    removeItem(k) { m.delete(k); },
  };
}

test('data files live under lorvi.file.<name>; JSON reads give null for missing, empty and broken text', async (t) => {
  const warn = t.mock.method(console, 'warn', () => {});
  globalThis.localStorage = fakeStorage();
  assert.equal(fileStorageKey('library.json'), 'lorvi.file.library.json');
  assert.equal(await readDataFile('a.json'), null);
  assert.equal(await readJsonFile('a.json'), null);
  await writeDataFile('a.json', '{"x":1}');
  assert.equal(localStorage.getItem('lorvi.file.a.json'), '{"x":1}');
  assert.deepEqual(await readJsonFile('a.json'), { x: 1 });
  await writeDataFile('a.json', '');
  assert.equal(await readJsonFile('a.json'), null);
  assert.equal(warn.mock.callCount(), 0, 'a missing file is not a warning');
});

test('a file that is not JSON is kept aside before its owner starts over', async () => {
  globalThis.localStorage = fakeStorage();
  localStorage.setItem('lorvi.file.history.json', '{"clips":[broken');
  assert.equal(await readJsonFile('history.json'), null);
  assert.equal(localStorage.getItem(unreadableCopyKey('history.json')), '{"clips":[broken');
  await writeDataFile('history.json', '{"clips":[]}');
  assert.equal(localStorage.getItem(unreadableCopyKey('history.json')), '{"clips":[broken');
});

test('a file that failed to read is not overwritten until it reads again', async (t) => {
  t.mock.method(console, 'warn', () => {});
  const store = fakeStorage({ failRead: true });
  globalThis.localStorage = store;
  store.map.set('lorvi.file.library.json', '{"replies":["lots"]}');
  assert.equal(await readDataFile('library.json'), null);
  assert.ok(isUnreadableFile('library.json'));
  await assert.rejects(writeDataFile('library.json', '{}'), /couldn’t be read/);
  assert.equal(store.map.get('lorvi.file.library.json'), '{"replies":["lots"]}');
  store.getItem = (k) => store.map.get(k) ?? null;
  assert.equal(await readDataFile('library.json'), '{"replies":["lots"]}');
  await writeDataFile('library.json', '{}');
  assert.equal(store.map.get('lorvi.file.library.json'), '{}');
});

test('a write over the quota rejects and keeps the previous text', async () => {
  const store = fakeStorage({ quota: 60 });
  globalThis.localStorage = store;
  await writeDataFile('h.json', 'small');
  await assert.rejects(writeDataFile('h.json', 'x'.repeat(100)), { name: 'QuotaExceededError' });
  assert.equal(await readDataFile('h.json'), 'small');
});

test('thumbnail sizes and media names', () => {
  const cases = [[1000, 500, 240, 120], [100, 80, 100, 80], [480, 960, 120, 240], [241, 1, 240, 1]];
  for (const [w, h, tw, th] of cases) assert.deepEqual(thumbSize(w, h, 240), { w: tw, h: th });
  assert.equal(mimeFromName('a.PNG'), 'image/jpeg');
  assert.equal(mimeFromName('a.png'), 'image/png');
  assert.equal(mimeFromName('a.gif'), 'image/gif');
  assert.equal(extensionForMime('image/webp'), 'jpg');
});

test('outside the desktop shell the bridge is inert', async () => {
  assert.equal(isDesktop, false);
  assert.equal(isPickWindow, false);
  await assert.rejects(invokeDesktop('desktop_info'), { message: 'Not the desktop app' });
  const un = await listenDesktop('lorvi://clip', () => assert.fail('never called'));
  assert.equal(typeof un, 'function');
  un();
  // the system the program is built for, whatever the user agent says
  assert.equal(desktopOs(), 'linux');
});

test('a history over the quota loses the fewest oldest unpinned clips', async () => {
  const { writeHistoryWithinQuota } = await import('../../../web/src/base/quota.js');
  const clip = (id, at, pinned) => ({ id, text: 'x'.repeat(50), at, ...(pinned ? { pinned: true } : {}) });
  // Newest first; the oldest clip is pinned and must survive.
  const history = { version: 1, keepDays: 30, clips: [clip('e', 5), clip('d', 4), clip('c', 3), clip('b', 2), clip('a', 1, true)] };
  const store = fakeStorage({ quota: 320 });
  globalThis.localStorage = store;
  const write = (h) => writeDataFile('history.json', JSON.stringify(h));
  const dropped = await writeHistoryWithinQuota(history, write);
  const kept = JSON.parse(store.map.get('lorvi.file.history.json')).clips.map((c) => c.id);
  assert.deepEqual(dropped.map((c) => c.id), ['b', 'c'].slice(0, dropped.length));
  assert.deepEqual(history.clips.map((c) => c.id), kept, 'memory and file agree');
  assert.ok(kept.includes('a') && kept.includes('e'));
  assert.ok(JSON.stringify({ ...history, clips: [...dropped.slice(-1), ...history.clips] }).length + 'lorvi.file.history.json'.length > 320,
    'one clip fewer dropped would not have fitted');

  // Pinned clips alone do not fit: nothing changes and the error surfaces.
  const pinnedOnly = { version: 1, clips: [clip('p', 1, true), clip('q', 2, true), clip('r', 3, true), clip('s', 4, true), clip('t', 5, true)] };
  await assert.rejects(writeHistoryWithinQuota(pinnedOnly, write), { name: 'QuotaExceededError' });
  assert.equal(pinnedOnly.clips.length, 5);
  // Other errors are not treated as a full store.
  await assert.rejects(writeHistoryWithinQuota(history, async () => { throw new Error('boom'); }), /boom/);
});
