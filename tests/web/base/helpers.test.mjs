import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base64urlDecode, base64urlEncode, countLabel, folderEdgeColor, foldQuery, foldSearchText, foldText, foldTextMapped, newId,
  randomBytes,
} from '../../../web/src/base/helpers.js';

test('base64url round trips and reads standard base64', () => {
  assert.equal(base64urlEncode(new Uint8Array()), '');
  assert.equal(base64urlEncode(new Uint8Array([0xfb, 0xff])), '-_8');
  for (const t of ['-_8', '+/8', '-_8=']) assert.deepEqual([...base64urlDecode(t)], [0xfb, 0xff]);
  assert.throws(() => base64urlDecode('abcde'), /Bad base64url length/);
  assert.throws(() => base64urlDecode('ab*d'), /Bad base64url character/);
  const bytes = randomBytes(70000);
  assert.deepEqual(base64urlDecode(base64urlEncode(bytes)), bytes);
});

test('folding', () => {
  assert.equal(foldText('Café'), 'cafe');
  assert.equal(foldQuery('  Crème   Brûlée '), 'creme brulee');
  assert.deepEqual(foldTextMapped('\u00c9a'), { norm: 'ea', map: [0, 1] });
  assert.deepEqual(foldTextMapped('E\u0301a'), { norm: 'ea', map: [0, 2] });
  // the search fold is the mapped fold's text: unit by unit, surrogates as they are
  for (const text of ['', 'Plain ASCII Text 42', 'Crème Brûlée', 'E\u0301a', 'İstanbul', 'ΟΔΟΣ', 'Straße ẞ ﬁ Ǆ',
    'thanks 😊 \u{10400}\u{10428}', 'lone \ud800 half', '\u212a\u2126 Kelvin Ohm', '한국어 日本語 \u0130I']) {
    assert.equal(foldSearchText(text), foldTextMapped(text).norm, text);
  }
});

test('ids, counts and swatches', () => {
  assert.match(newId(), /^[0-9a-z]{5,12}$/);
  assert.equal(countLabel(0, 'clip'), '0 clips');
  assert.equal(countLabel(1, 'item'), '1 item');
  assert.equal(countLabel(2000, 'reply', 'replies'), '2,000 replies');
  assert.equal(folderEdgeColor(undefined), 'var(--fc-sand)');
});
