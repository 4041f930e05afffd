import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  loadLibrary, migrateLibrary, folderByName, addFolder, folderOf, defaultTitle, mediaLabel, isMediaReply,
  writeLibraryFile, usageCount,
} from '../../../web/src/library/model.js';
import { freshStorage, file } from './lib-fixtures.mjs';

const lib2 = { version: 2, updatedAt: 5, folders: [{ id: 'f1', name: 'A', color: 'sky' }],
  replies: [{ id: 'r1', folderId: 'f1', title: 'T', text: 'x', kind: 'text', createdAt: 1, updatedAt: 1 }] };

test('loading: missing file, legacy key, version 2 untouched, older versions migrated and written', async () => {
  let ls = freshStorage();
  const empty = await loadLibrary();
  assert.deepEqual({ ...empty, updatedAt: 0 }, { version: 2, updatedAt: 0, folders: [], replies: [] });
  assert.deepEqual(JSON.parse(ls.getItem(file('library.json'))), empty);

  // legacy key used only while library.json gives nothing; a version 2 one is not written
  ls = freshStorage({ 'lorvi.library': JSON.stringify(lib2) });
  assert.deepEqual(await loadLibrary(), lib2);
  assert.equal(ls.getItem(file('library.json')), null);
  assert.ok(ls.getItem('lorvi.library'), 'the legacy key is never removed');

  ls = freshStorage({ [file('library.json')]: JSON.stringify(lib2) });
  assert.deepEqual(await loadLibrary(), lib2);
  assert.equal(ls.getItem(file('library.json')), JSON.stringify(lib2));

  const v1 = { version: 1, updatedAt: 7, theme: 'dark',
    folders: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B', color: null }, { id: 'c', name: 'C', extra: 1 }],
    replies: [{ id: 'r', title: 't', text: 'x', kind: null }, { id: 's', kind: 'gif' }] };
  ls = freshStorage({ [file('library.json')]: JSON.stringify(v1) });
  const got = await loadLibrary();
  assert.deepEqual(Object.keys(got).sort(), ['folders', 'replies', 'updatedAt', 'version']);
  assert.deepEqual(got.folders.map((f) => f.color), ['kopi', 'pandan', 'teal']);
  assert.equal(got.folders[2].extra, 1);
  assert.deepEqual(got.replies.map((r) => r.kind), ['text', 'gif']);
  assert.deepEqual(JSON.parse(ls.getItem(file('library.json'))), got);
  assert.equal(JSON.parse(ls.getItem(file('library.json'))).version, 2);
});

test('migration colours by position, wrapping after nine', () => {
  const folders = Array.from({ length: 10 }, (_, i) => ({ id: String(i) }));
  assert.deepEqual(migrateLibrary({ folders, replies: [] }).folders.map((f) => f.color),
    ['kopi', 'pandan', 'teal', 'sky', 'ube', 'rose', 'chilli', 'slate', 'sand', 'kopi']);
});

test('a damaged library file is kept and never replaced by an empty library', async (t) => {
  t.mock.method(console, 'warn', () => {});
  // parses but is not a library: kept aside, the legacy library is used, nothing written
  let ls = freshStorage({ [file('library.json')]: '{}', 'lorvi.library': JSON.stringify(lib2) });
  assert.deepEqual(await loadLibrary(), lib2);
  assert.equal(ls.getItem(file('library.json')), '{}');
  assert.equal(ls.getItem('lorvi.unreadable.library.json'), '{}');

  // does not parse: the storage layer keeps the text; no legacy: an empty library, nothing written
  ls = freshStorage({ [file('library.json')]: '{"replies":[{"id":' });
  const got = await loadLibrary();
  assert.deepEqual(got.replies, []);
  assert.equal(ls.getItem(file('library.json')), '{"replies":[{"id":');
  assert.equal(ls.getItem('lorvi.unreadable.library.json'), '{"replies":[{"id":');

  // one list missing: what is there is kept
  const half = JSON.stringify({ version: 2, replies: lib2.replies });
  ls = freshStorage({ [file('library.json')]: half });
  const h = await loadLibrary();
  assert.deepEqual(h.replies, lib2.replies);
  assert.deepEqual(h.folders, []);
  assert.equal(ls.getItem(file('library.json')), half);

  // an earlier copy with other text is not overwritten
  ls = freshStorage({ [file('library.json')]: '[1]', 'lorvi.unreadable.library.json': 'older' });
  await loadLibrary();
  assert.equal(ls.getItem('lorvi.unreadable.library.json'), 'older');
  assert.ok([...ls.map.entries()].some(([k, v]) => k.startsWith('lorvi.unreadable.library.json.') && v === '[1]'));
});

test('a newer version is copied aside before it is migrated', async () => {
  const v3 = JSON.stringify({ ...lib2, version: 3, tags: ['kept in the copy'] });
  const ls = freshStorage({ [file('library.json')]: v3 });
  const got = await loadLibrary();
  assert.equal(got.version, 2);
  assert.equal(got.tags, undefined);
  assert.equal(ls.getItem('lorvi.newer.library.json.v3'), v3);
  assert.equal(JSON.parse(ls.getItem(file('library.json'))).version, 2);
});

test('loading survives a failed write; a failed save rejects to the caller', async (t) => {
  t.mock.method(console, 'warn', () => {});
  const ls = freshStorage();
  ls.setItem = () => { throw Object.assign(new Error('full'), { name: 'QuotaExceededError' }); };
  assert.deepEqual((await loadLibrary()).replies, []);
  await assert.rejects(writeLibraryFile({ version: 2, folders: [], replies: [] }), /full/);
});

test('folders: by name, added with free swatches, looked up', () => {
  const lib = { folders: [{ id: 'x', name: 'Saved', color: 'sky' }], replies: [] };
  assert.equal(folderByName(lib, 'Saved').id, 'x');
  const lower = folderByName(lib, 'saved');
  assert.notEqual(lower.id, 'x');
  assert.equal(lower.color, 'kopi');
  assert.equal(folderByName({ folders: [] }, 'Saved').color, 'sand');

  const allBut = (skip) => ['kopi', 'pandan', 'teal', 'sky', 'ube', 'chilli', 'slate'].filter((c) => c !== skip)
    .map((color, i) => ({ id: String(i), name: 'F', color }));
  assert.equal(addFolder({ lib: { folders: allBut(), replies: [] } }, 'N').color, 'rose');
  const full = ['kopi', 'pandan', 'teal', 'sky', 'ube', 'rose', 'chilli', 'slate', 'kopi', 'sand', 'teal']
    .map((color, i) => ({ id: String(i), name: 'F', color }));
  const app = { lib: { folders: full, replies: [] } };
  const f = addFolder(app, 'New Folder', () => 'fixed-id');
  assert.deepEqual(f, { id: 'fixed-id', name: 'New Folder', color: 'sky' });
  assert.equal(app.lib.folders.length, 12);

  assert.equal(folderOf(app, { folderId: 'fixed-id' }), f);
  assert.equal(folderOf(app, { folderId: 'gone' }), undefined);
  assert.equal(folderOf(app, { folderId: '' }), undefined);
});

test('default titles', () => {
  const cases = [
    ['Hi {Name}, yes, it’s still available.', 'Hi , yes, it’s still'],
    ['Let’s try a few quick fixes on your {Device: iPhone | Android | Windows | Mac}.', 'Let’s try a few quick fixes'],
    ['{cursor}', 'Untitled'],
    ['', 'Untitled'],
    ['ab cdefghijklmnopqrstuvwxyz0123456789', 'ab cdefghijklmnopqrstuvwxyz0'],
    ['  Short\nand a much longer second line that is ignored', 'Short'],
    ['open { brace stays', 'open { brace stays'],
    ['a\t\t b  {x}  c', 'a b c'],
    ['x'.repeat(27) + '😀 tail', 'x'.repeat(27)],
  ];
  for (const [text, want] of cases) assert.equal(defaultTitle(text), want, text);
  assert.equal(defaultTitle('one two three four five six', 10), 'one two th');
});

test('media replies and usage counts', () => {
  assert.equal(isMediaReply({ kind: 'gif' }), true);
  assert.equal(isMediaReply({ kind: 'image' }), true);
  assert.equal(isMediaReply({ kind: 'text' }), false);
  assert.equal(mediaLabel({ kind: 'gif' }), 'GIF');
  assert.equal(mediaLabel({ kind: 'image' }), 'Picture');
  assert.equal(usageCount({ items: { a: { n: 3, at: 1 } } }, 'a'), 3);
  assert.equal(usageCount({ items: {} }, 'a'), 0);
  assert.equal(usageCount(null, 'a'), 0);
  for (const n of [JSON.parse('1e999'), NaN, '4', null]) assert.equal(usageCount({ items: { a: { n } } }, 'a'), 0, String(n));
});
