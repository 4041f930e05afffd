import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  syncUrlFromField, addLoadTestReplies, removeLoadTestReplies, countLoadTestReplies, addTestClips,
  loadKeyboardLog, loadKeyboardStatus, loadUsage, clearKeyboardLog, resetWarning,
} from '../../../web/src/settings/diagnostics.js';
import { cropRegion } from '../../../web/src/keyboard/keyboard.js';
import { freshStorage, file } from '../library/lib-fixtures.mjs';

test('test server text: what is refused, what is stored', () => {
  const cases = [
    ['https://', null],
    ['ftp://example.org', null],
    ['https:// example.org', null],
    ['http:///x', null],
    ['example.org', null],
    ['   ', ''],
    ['', ''],
    ['  http://localhost:8787  ', 'http://localhost:8787'],
    ['https://sync.example.org///', 'https://sync.example.org'],
    ['https://h/api/', 'https://h/api'],
  ];
  for (const [text, want] of cases) assert.equal(syncUrlFromField(text), want, JSON.stringify(text));
});

test('load-test replies: twice gives 4,000 in one folder; removing takes them and the folder', () => {
  let n = 0;
  const makeId = () => 'i' + (++n);
  const lib = { version: 2, folders: [{ id: 'f', name: 'Orders', color: 'sky' }], replies: [{ id: 'keep', folderId: 'f' }] };
  addLoadTestReplies(lib, makeId, 7);
  addLoadTestReplies(lib, makeId, 8);
  assert.deepEqual(lib.folders[1], { id: 'i1', name: 'Load Test', color: 'slate' });
  assert.equal(lib.folders.length, 2);
  assert.equal(countLoadTestReplies(lib), 4000);
  assert.deepEqual(lib.replies[2000], { id: 'i2001', folderId: 'i1', title: 'Test Reply 2000',
    text: 'This is load-test reply number 2000, a sentence or two long, like a real canned message would be.',
    kind: 'text', createdAt: 7, updatedAt: 7 });
  assert.equal(removeLoadTestReplies(lib), true);
  assert.deepEqual(lib.replies.map((r) => r.id), ['keep']);
  assert.deepEqual(lib.folders.map((f) => f.name), ['Orders']);
  assert.equal(removeLoadTestReplies(lib), false);
});

test('twenty test clips an hour apart, newest first', () => {
  const h = { clips: [{ id: 'old', text: 'old', at: 1 }] };
  let n = 0;
  addTestClips(h, () => 'c' + (++n), 100 * 3600000);
  assert.equal(h.clips.length, 21);
  assert.equal(h.clips[0].text, 'Test clip 1: 123 Main Street, Apartment 4B');
  assert.equal(h.clips[19].text, 'Test clip 20: 123 Main Street, Apartment 4B');
  assert.deepEqual(h.clips.slice(0, 4).map((c) => [c.at / 3600000, c.source]),
    [[100, 'share'], [99, 'keyboard'], [98, 'keyboard'], [97, 'share']]);
  assert.equal(h.clips[20].id, 'old');
});

test('the phone keyboard files: defaults for missing or damaged ones', async () => {
  freshStorage({});
  assert.deepEqual(await loadKeyboardLog(), []);
  assert.equal(await loadKeyboardStatus(), null);
  assert.deepEqual(await loadUsage(), { version: 1, items: {} });
  const ls = freshStorage({
    [file('keyboard-log.json')]: JSON.stringify([{ at: 1, event: 'open' }, 'junk', null]),
    [file('keyboard-status.json')]: '[1]',
    [file('usage.json')]: JSON.stringify({ version: 1, items: 5 }),
  });
  assert.deepEqual(await loadKeyboardLog(), [{ at: 1, event: 'open' }]);
  assert.equal(await loadKeyboardStatus(), null);
  assert.deepEqual(await loadUsage(), { version: 1, items: {} });
  await clearKeyboardLog();
  assert.equal(ls.getItem(file('keyboard-log.json')), null);
});

test('the background crop: the keyboard shape, centred across, placed down by y', () => {
  const r = (w, h, y) => Object.values(cropRegion(w, h, y)).map((v) => Math.round(v));
  assert.deepEqual(r(1290, 900, 0.5), [0, 0, 1290, 900]);
  assert.deepEqual(r(4000, 900, 0.5), [1355, 0, 1290, 900], 'wide: full height, centred');
  assert.deepEqual(r(1290, 2000, 0), [0, 0, 1290, 900], 'tall: full width, at the top');
  assert.deepEqual(r(1290, 2000, 1), [0, 1100, 1290, 900]);
  assert.deepEqual(r(1290, 2000, 0.5), [0, 550, 1290, 900]);
});

test('the reset warning names the other linked devices while sync is on, and none when there is none', () => {
  const base = 'Every reply, folder, GIF and picture is removed, as on a first run.';
  assert.equal(resetWarning(false), base);
  assert.equal(resetWarning(true, 0), base, 'this computer alone: no word of linked devices');
  assert.equal(resetWarning(true, 3), base + ' Sync is on, so they are also removed from all 3 linked devices.');
  assert.equal(resetWarning(true, 1), base + ' Sync is on, so they are also removed from the 1 linked device.');
  assert.equal(resetWarning(true, null), base + ' Sync is on, so they are also removed from every linked device.');
  assert.equal(resetWarning(true), resetWarning(true, null), 'not known yet');
});
