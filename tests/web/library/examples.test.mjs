import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exampleSets, addExampleSets, addedExampleSetIds, exampleIncoming, exampleAddLabel } from '../../../web/src/library/examples.js';
import { parseTemplate } from '../../../web/src/library/templates.js';

const ids = () => {
  let n = 0;
  return () => 'id' + (++n);
};
const lib = (folders = [], replies = []) => ({ version: 2, updatedAt: 1, folders, replies });
const reply = (id, extra = {}) => ({ id, folderId: '', title: id, text: id, kind: 'text', createdAt: 1, updatedAt: 1, ...extra });

test('the four sets: six replies each, distinct shortcuts, every brace a template token', () => {
  assert.deepEqual(exampleSets.map((s) => [s.id, s.folder, s.color, s.replies.length]), [
    ['sellers', 'Online Shop', 'sand', 6], ['hiring', 'Hiring', 'sky', 6],
    ['support', 'Support', 'teal', 6], ['clinics', 'Appointments', 'pandan', 6]]);
  const shortcuts = exampleSets.flatMap((s) => s.replies.map((r) => r.shortcut).filter(Boolean));
  assert.equal(new Set(shortcuts).size, shortcuts.length);
  for (const s of exampleSets) {
    assert.equal(s.replies.filter((r) => r.pinned).length, 1, s.id);
    for (const r of s.replies) {
      for (const msg of [r.text, ...(r.more || [])]) {
        // a mistyped token would be pasted literally
        const literal = parseTemplate(msg).filter((t) => t.type === 'text').map((t) => t.value).join('');
        assert.ok(!/[{}]/.test(literal), `${s.id} / ${r.title}: ${msg}`);
      }
    }
  }
  assert.equal(exampleIncoming('support'), 'Hi, the app keeps signing me out on my phone. Can you help?');
  assert.equal(exampleIncoming('nope'), null);
});

test('adding sets: table order, records, folders by exact name, updatedAt', () => {
  const l = lib([{ id: 'sup', name: 'Support', color: 'rose' }], [reply('mine')]);
  const n = addExampleSets(l, ['support', 'hiring', 'sellers'], ids(), 500);
  assert.equal(n, 18);
  assert.equal(l.updatedAt, 500);
  assert.equal(l.replies[0].id, 'mine', 'appended at the end');
  assert.deepEqual([...new Set(l.replies.slice(1).map((r) => r.starter))], ['sellers', 'hiring', 'support']);
  // the existing "Support" folder is used and keeps its colour; the others are made
  assert.deepEqual(l.folders, [{ id: 'sup', name: 'Support', color: 'rose' },
    { id: 'id1', name: 'Online Shop', color: 'sand' }, { id: 'id8', name: 'Hiring', color: 'sky' }]);
  assert.ok(l.replies.filter((r) => r.starter === 'support').every((r) => r.folderId === 'sup'));

  const [avail, , , , pay] = l.replies.slice(1, 7);
  assert.deepEqual(avail, { id: 'id2', folderId: 'id1', title: 'Still Available', text: exampleSets[0].replies[0].text,
    shortcut: ';avail', pinned: true, kind: 'text', starter: 'sellers', createdAt: 500, updatedAt: 500 });
  assert.equal(pay.more.length, 2);
  assert.ok(!('more' in avail) && !('pinned' in pay));
  assert.notEqual(pay.more, exampleSets[0].replies[4].more, 'follow-ups are copied');

  // a folder whose name differs only in case does not count
  const l2 = lib([{ id: 'low', name: 'support', color: 'ube' }]);
  addExampleSets(l2, ['support'], ids(), 1);
  assert.deepEqual(l2.folders[1], { id: 'id1', name: 'Support', color: 'teal' });
});

test('shortcuts already in the library are left off in any letter case, as the editor compares them', () => {
  const l = lib([], [reply('a', { shortcut: ';PAY' }), reply('b', { shortcut: ';Avail' })]);
  addExampleSets(l, ['sellers'], ids(), 1);
  const byTitle = Object.fromEntries(l.replies.map((r) => [r.title, r]));
  assert.ok(!('shortcut' in byTitle['Payment Steps']));
  assert.ok(!('shortcut' in byTitle['Still Available']));
  assert.equal(byTitle['Order Confirmed'].shortcut, ';ty');
  // no two replies left on one shortcut, whatever the case
  const keys = l.replies.map((r) => r.shortcut?.toLowerCase()).filter(Boolean);
  assert.equal(new Set(keys).size, keys.length);
});

test('a present set is skipped until none of its replies carries it', () => {
  const l = lib();
  addExampleSets(l, ['clinics'], ids(), 1);
  assert.deepEqual([...addedExampleSetIds(l)], ['clinics']);
  assert.equal(addExampleSets(l, ['clinics'], ids(), 9), 0);
  assert.equal(l.updatedAt, 1, 'nothing added, nothing touched');
  assert.equal(l.replies.length, 6);

  // the editor drops `starter` on save; once all six are saved the set can come again
  for (const r of l.replies) delete r.starter;
  l.replies.push(reply('x', { starter: '' }));
  assert.equal(addedExampleSetIds(l).size, 0);
  assert.equal(addExampleSets(l, ['clinics'], ids(), 2), 6);
  assert.equal(l.folders.length, 1, 'the same "Appointments" folder');
  // shortcuts the first copies took are not given twice
  assert.equal(l.replies.filter((r) => r.shortcut === ';book').length, 1);
});

test('add button label', () => {
  assert.deepEqual([0, 1, 2, 4].map(exampleAddLabel), ['Add Examples', 'Add Examples', 'Add 2 Sets', 'Add 4 Sets']);
});
