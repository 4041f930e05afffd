import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  loadKeyboardSettings, saveKeyboardSettings, defaultKeyboardSettings, withKeycapSet, keycapSet, keycapSets, paletteOf,
} from '../../../web/src/keyboard/keyboard-settings.js';
import { freshStorage, file } from '../library/lib-fixtures.mjs';

const K = file('keyboard.json');

test('first start, and a file that is not settings, write the defaults', async () => {
  for (const stored of [undefined, '{not json', '[1,2]', 'null']) {
    const ls = freshStorage(stored === undefined ? {} : { [K]: stored });
    const got = await loadKeyboardSettings();
    assert.deepEqual(Object.keys(got), ['version', 'set', 'palette', 'folderColors', 'keyStyle', 'background', 'haptics',
      'sound', 'numberRow', 'keyPreview', 'autoCaps', 'doubleSpace', 'autocorrect', 'suggestions', 'expandShortcuts',
      'opensOn', 'captureClips', 'replyColumns', 'updatedAt']);
    assert.deepEqual(JSON.parse(ls.getItem(K)), got, String(stored));
    assert.deepEqual(got.background, { on: false, dim: 0.35, rev: 0 });
    assert.equal(got.palette.dark.plate, '#171512');
    assert.deepEqual(got.folderColors.slate, { light: '#8f949a', dark: '#4d5258' });
  }
  // text that did not parse is kept aside before the defaults replace it
  const ls = freshStorage({ [K]: '{not json' });
  await loadKeyboardSettings();
  assert.equal(ls.getItem('lorvi.unreadable.keyboard.json'), '{not json');
});

test('stored fields over the defaults; colours always from the set id; nothing written', async () => {
  const stored = { set: 'pandan', sound: 'thock', replyColumns: 3, pasteAllowedAt: 7, future: { a: 1 },
    palette: { light: { plate: '#000000' } }, folderColors: {}, background: { on: true, rev: 4 } };
  const text = JSON.stringify(stored);
  const ls = freshStorage({ [K]: text });
  const got = await loadKeyboardSettings();
  assert.equal(ls.getItem(K), text);
  assert.equal(got.sound, 'thock');
  assert.equal(got.replyColumns, 3);
  assert.deepEqual(got.future, { a: 1 });
  assert.equal(got.pasteAllowedAt, 7);
  assert.deepEqual(got.background, { on: true, dim: 0.35, rev: 4 });
  assert.deepEqual(got.palette, { light: keycapSet('pandan').light, dark: keycapSet('pandan').light });
  assert.equal(Object.keys(got.folderColors).length, 9);

  freshStorage({ [K]: JSON.stringify({ set: 'no-such-set', background: 'junk' }) });
  const unknown = await loadKeyboardSettings();
  assert.equal(unknown.palette.light.plate, keycapSets[0].light.plate);
  assert.deepEqual(unknown.background, { on: false, dim: 0.35, rev: 0 });

  const before = Date.now();
  await saveKeyboardSettings(got);
  const written = JSON.parse(globalThis.localStorage.getItem(K));
  assert.ok(written.updatedAt >= before);
  assert.deepEqual(written.future, { a: 1 }, 'unknown fields are written back');
});

test('keycap sets and switching between them', () => {
  assert.equal(keycapSets.length, 10);
  assert.equal(keycapSet('nope').id, 'lorvi');
  assert.deepEqual(paletteOf('ice-kachang').light.rows, ['#f9d9e3', '#d9efe1', '#fbe8c8', '#e2dcf6']);
  const base = defaultKeyboardSettings(1);
  const next = withKeycapSet(base, 'typewriter', 99);
  assert.equal(base.set, 'lorvi', 'a copy');
  assert.equal(next.set, 'typewriter');
  assert.equal(next.updatedAt, 99);
  assert.equal(next.palette.light.accent, '#b8352a');
  assert.deepEqual(next.palette.dark, next.palette.light);
  // the palette is a copy: changing it leaves the table alone
  next.palette.light.rows = ['#fff'];
  next.palette.light.cap = '#fff';
  assert.equal(keycapSet('typewriter').light.cap, '#2a2622');
});
