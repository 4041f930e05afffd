import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shownList, createMatchCache } from '../../../web/src/library/libtab.js';

const app = (replies) => ({ lib: { folders: [], replies }, usage: { items: {} } });
const search = (a, query, cache = createMatchCache()) => shownList(a, { filter: 'all', sort: 'manual', query, mode: 'browse' }, cache).map((r) => r.id);

test('search looks in each folded text and follows replies changed in place', () => {
  const replies = [
    { id: 'title', title: 'Crème Brûlée', text: 'x' },
    { id: 'text', title: 'a', text: 'Your ORDER ships' },
    { id: 'more', title: 'b', text: 'c', more: ['first', 'Second Café'] },
    { id: 'shortcut', title: 'd', text: 'e', shortcut: 'SIG' },
  ];
  const a = app(replies);
  for (const [query, want] of [['creme', ['title']], ['order ships', ['text']], ['cafe', ['more']], ['sig', ['shortcut']],
    ['brulee x', []], ['first second', []]]) {
    assert.deepEqual(search(a, query), want, query);
  }
  // the folded texts are kept between searches; edits made in place count
  const cache = createMatchCache();
  assert.deepEqual(search(a, 'cafe', cache), ['more']);
  replies[2].more[1] = 'tea';
  replies[1].text = 'café au lait';
  cache.clear();
  assert.deepEqual(search(a, 'cafe', cache), ['text']);
  replies[3].shortcut = undefined;
  cache.clear();
  assert.deepEqual(search(a, 'sig', cache), []);
});
