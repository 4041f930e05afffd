import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  copyTitle, duplicateReplies, applyVisibleOrder, unreferencedMedia, autoScrollStep,
} from '../../../web/src/library/ops.js';
import {
  choiceToken, fillInToken, tokenInsertion, sizeText, joinAnd, characterCount,
} from '../../../web/src/library/editor.js';
import { shownList, effectiveFilter } from '../../../web/src/library/libtab.js';
import { keepDaysText, clipsFor, sourceLabel } from '../../../web/src/clips/clipstab.js';

const reply = (id, extra = {}) => ({ id, folderId: 'f', title: id, text: 't', kind: 'text', createdAt: 1, updatedAt: 1, ...extra });

test('copy titles', () => {
  const cases = [
    ['Hello', 'Hello Copy'],
    ['Hello Copy', 'Hello Copy 2'],
    ['Hello Copy 9', 'Hello Copy 10'],
    ['Copy', 'Copy Copy'],
    ['HelloCopy', 'HelloCopy Copy'],
    ['Hello Copy x', 'Hello Copy x Copy'],
    ['', ' Copy'],
  ];
  for (const [title, want] of cases) assert.equal(copyTitle(title), want, title);
});

test('duplicating puts each copy right after its reply, without shortcut or example mark, keeping pin and picture', () => {
  const media = { file: 'a.gif', thumb: 'a.thumb.jpg', mime: 'image/gif' };
  const app = { lib: { folders: [], replies: [
    reply('a', { shortcut: ';a', pinned: true, starter: 'shop', more: ['m'] }), reply('b', { kind: 'gif', media }), reply('c'),
  ] } };
  let n = 0;
  const copies = duplicateReplies(app, ['a', 'missing', 'b'], () => 'n' + ++n);
  assert.deepEqual(app.lib.replies.map((r) => r.id), ['a', 'n1', 'b', 'n2', 'c']);
  assert.equal(copies.length, 2);
  const [ca, cb] = copies;
  assert.equal(ca.shortcut, undefined);
  assert.equal(ca.pinned, true);
  // a copy is the user's own reply: an untouched-example clean-up must not take it
  assert.ok(!('starter' in ca));
  assert.equal(app.lib.replies[0].starter, 'shop');
  assert.equal(ca.title, 'a Copy');
  assert.deepEqual(ca.more, ['m']);
  assert.notEqual(ca.more, app.lib.replies[0].more);
  assert.equal(ca.createdAt, ca.updatedAt);
  assert.ok(ca.createdAt > 1);
  assert.deepEqual(cb.media, media);
});

test('visible order: shown positions take the new order, the rest stay; unknown and repeated ids lose nothing', () => {
  const recs = ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id }));
  const ids = (list) => list.map((r) => r.id).join('');
  assert.equal(ids(applyVisibleOrder(recs, ['d', 'b'])), 'adcbe');
  assert.equal(ids(applyVisibleOrder(recs, ['e', 'a', 'c'])), 'ebadc');
  // a shown record removed meanwhile (sync) and a repeated id
  assert.equal(ids(applyVisibleOrder(recs, ['d', 'gone', 'b', 'd'])), 'adcbe');
  // a folder added meanwhile is not in the dropped list and keeps its place
  assert.equal(ids(applyVisibleOrder(recs, ['b', 'a', 'c', 'd'])), 'bacde');
  assert.equal(ids(recs), 'abcde', 'the input is not changed');
});

test('pictures count as used by replies and clips alike', () => {
  const app = {
    lib: { replies: [reply('a', { media: { file: 'x.png', thumb: 'x.t.jpg' } })] },
    history: { clips: [{ id: 'c', media: { file: 'y.png', thumb: 'y.t.jpg' } }] },
  };
  assert.deepEqual(unreferencedMedia(app, ['x.png', 'y.t.jpg', 'z.png', '', null, 'z.png']), ['z.png']);
});

test('auto-scroll steps near the edges of the window and of an element', () => {
  assert.equal(autoScrollStep(700 - 10, 0, 700, true), 27);
  assert.equal(autoScrollStep(10, 0, 700, true), -11);
  assert.equal(autoScrollStep(350, 0, 700, true), 0);
  assert.equal(autoScrollStep(464, 100, 500, false), 6); // 72 px margin only in an element
  assert.equal(autoScrollStep(400, 100, 500, false), 0);
});

test('insert bar: fill-ins, choices and the space before a token', () => {
  assert.equal(fillInToken(' {Na}me} '), '{Name}');
  assert.equal(fillInToken('{}'), null);
  const choices = [
    ['Size: S | M | L', '{Size: S | M | L}'],
    ['Size: S, M / L', '{Size: S | M | L}'],
    [' {Colour}:red||blue ', '{Colour: red | blue}'],
    ['Size S M L', null],
    ['Size: S', null],
    [': a | b', null],
  ];
  for (const [typed, want] of choices) assert.equal(choiceToken(typed), want, typed);
  assert.equal(tokenInsertion('', '{date}'), '{date}');
  assert.equal(tokenInsertion('Hi', '{date}'), ' {date}');
  assert.equal(tokenInsertion('Hi ', '{date}'), '{date}');
  assert.equal(tokenInsertion('Hi\n', '{time}'), '{time}');
  assert.equal(tokenInsertion('Hi', '{cursor}'), '{cursor}');
});

test('words for sizes, lists and counts', () => {
  assert.equal(sizeText(0), '1 KB');
  assert.equal(sizeText(1536), '2 KB');
  assert.equal(sizeText(1048575), '1024 KB');
  assert.equal(sizeText(1048576), '1.0 MB');
  assert.equal(sizeText(5 * 1048576 + 600000), '5.6 MB');
  assert.equal(joinAnd([]), '');
  assert.equal(joinAnd(['Name']), 'Name');
  assert.equal(joinAnd(['Name', 'Size']), 'Name and Size');
  assert.equal(joinAnd(['a', 'b', 'c']), 'a, b and c');
  assert.equal(characterCount(1), '1 character');
  assert.equal(characterCount(1200), `${(1200).toLocaleString()} characters`);
  assert.deepEqual([1, 7, 30, 182, 365].map(keepDaysText), ['a day', '7 days', '30 days', 'six months', 'a year']);
  assert.equal(sourceLabel('desktop'), 'Computer');
  assert.equal(sourceLabel('constructor'), '');
});

test('the shown list: filter fallback, search, sorts, pinned first in All only', () => {
  const lib = {
    folders: [{ id: 'f1', name: 'One', color: 'sky' }],
    replies: [
      reply('r1', { title: 'Item 10', updatedAt: 5, folderId: 'f1' }),
      reply('r2', { title: 'item 2', updatedAt: 9 }),
      reply('r3', { title: 'Ítem 2', updatedAt: 1, pinned: true, folderId: 'f1' }),
      reply('r4', { title: 'Zed', updatedAt: 7, more: ['the third café'] }),
    ],
  };
  const app = { lib, usage: { version: 1, items: { r4: { n: 3 }, r1: { n: 1 } } } };
  const list = (o) => shownList(app, { filter: 'all', sort: 'manual', query: '', mode: 'browse', ...o }).map((r) => r.id).join(' ');
  assert.equal(list({}), 'r3 r1 r2 r4');
  assert.equal(list({ sort: 'az' }), 'r3 r2 r1 r4');
  assert.equal(list({ sort: 'az', filter: 'f1' }), 'r3 r1');
  assert.equal(list({ sort: 'used' }), 'r3 r4 r1 r2');
  assert.equal(list({ sort: 'used', filter: 'f1' }), 'r1 r3');
  assert.equal(list({ sort: 'edited' }), 'r3 r2 r4 r1');
  assert.equal(list({ query: 'cafe' }), 'r4');
  assert.equal(list({ filter: 'gone' }), 'r3 r1 r2 r4');
  assert.equal(list({ filter: 'media' }), 'r3 r1 r2 r4');
  assert.equal(list({ mode: 'arrange', sort: 'az', query: 'zed' }), 'r1 r2 r3 r4');
  assert.equal(effectiveFilter(lib, 'pinned'), 'pinned');
  delete lib.replies[2].pinned;
  assert.equal(effectiveFilter(lib, 'pinned'), 'all');
});

test('clips for a search: folded, pinned first, pictures only without a search', () => {
  const history = { clips: [
    { id: 'a', text: 'Café au lait', at: 5 },
    { id: 'b', text: '', at: 4, kind: 'image', media: { file: 'p.png', thumb: 'p.t.jpg' } },
    { id: 'c', text: 'CAFE old', at: 1, pinned: true },
  ] };
  const ids = (s) => clipsFor(history, s).map((c) => c.id).join('');
  assert.equal(ids(''), 'cab');
  assert.equal(ids('  cafe '), 'ca');
  assert.equal(ids('LAIT'), 'a');
  assert.equal(ids('zzz'), '');
});
