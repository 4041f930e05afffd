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

test('a search typed key by key shows what a fresh search shows, in every folder and sort order', () => {
  const words = ['Order', 'ship', 'refund', 'Café', 'order', 'return', 'hello'];
  const replies = Array.from({ length: 60 }, (_, i) => ({
    id: `r${i}`, folderId: `f${i % 3}`, title: `${words[(i * 5) % 7]} ${i % 4}`, text: `${words[i % 7]} ${words[(i * 3) % 7]}`,
    updatedAt: (i * 37) % 11, ...(i % 7 === 2 ? { pinned: true } : {}), ...(i % 9 === 0 ? { kind: 'gif', media: {} } : {}),
  }));
  const a = {
    lib: { folders: [{ id: 'f0' }, { id: 'f1' }, { id: 'f2' }], replies },
    usage: { items: Object.fromEntries(replies.map((r, i) => [r.id, { n: (i * 7) % 5 }])) },
  };
  const typed = ['o', 'or', 'ord', 'orde', 'ord', 'or', 'o', '', 'c', 'ca', 'caf', 'cafe', 're', 'ref', 'r', ''];
  for (const filter of ['all', 'pinned', 'media', 'f1']) {
    for (const sort of ['manual', 'used', 'edited', 'az']) {
      const cache = createMatchCache();
      for (const query of typed) {
        const o = { filter, sort, query, mode: 'browse' };
        const ids = (list) => list.map((r) => r.id).join(' ');
        assert.equal(ids(shownList(a, o, cache)), ids(shownList(a, o)), `${filter} ${sort} "${query}"`);
      }
    }
  }
});
