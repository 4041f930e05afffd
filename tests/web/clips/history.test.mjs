import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addClip, pruneHistory, importInbox, looksLikeOneTimeCode, handleClipEvent, importOnResume, loadHistory,
  noteOwnCopy, dayMs, isWebpBytes,
} from '../../../web/src/clips/history.js';
import { freshStorage, file } from '../library/lib-fixtures.mjs';

const clip = (id, at, extra = {}) => ({ id, text: id, at, ...extra });

test('addClip merges an equal text into the old record and keeps newest first', () => {
  const h = { clips: [clip('b', 30), clip('old', 10, { source: 'keyboard', pinned: true, x: 1 }), clip('p', 5, { text: 'old', kind: 'image', media: { file: 'p.png' } })] };
  const rec = addClip(h, { id: 'new', text: 'old', at: 50, source: 'desktop', kind: 'text' });
  assert.deepEqual(rec, { id: 'old', text: 'old', at: 50, source: 'keyboard', pinned: true, x: 1 });
  assert.deepEqual(h.clips.map((c) => c.id), ['old', 'b', 'p']);

  // an older time never moves the kept time back, and the clip sorts by time
  addClip(h, { id: 'n2', text: 'old', at: 1 });
  assert.deepEqual(h.clips.map((c) => [c.id, c.at]), [['old', 50], ['b', 30], ['p', 5]]);

  // equal times: the added one comes first; pictures never merge
  addClip(h, { id: 'img', text: '', at: 50, kind: 'image', media: { file: 'q.png' } });
  addClip(h, { id: 'img2', text: '', at: 50, kind: 'image', media: { file: 'q.png' } });
  assert.deepEqual(h.clips.map((c) => c.id), ['img2', 'img', 'old', 'b', 'p']);
  // a text equal to a picture clip's (empty) text is not merged into it
  addClip(h, { id: 't', text: '', at: 60 });
  assert.equal(h.clips[0].id, 't');
});

test('retention walk: pinned clips stay and count, then age and the 500 limit', () => {
  const now = 1000 * dayMs;
  const run = (clips, keepDays) => {
    const h = { clips, ...(keepDays !== undefined ? { keepDays } : {}) };
    const dropped = pruneHistory(h, now);
    return { kept: h.clips, dropped };
  };
  // keepDays 1: a 25-hour-old unpinned picture clip goes with both of its files; a pinned one of any age stays
  let r = run([clip('a', now - 25 * 3600000, { media: { file: 'a.png', thumb: 'a.thumb.jpg' } }),
    clip('b', 1, { pinned: true }), clip('c', now - 3600000), clip('d', now - 2 * dayMs, { pinned: false })], 1);
  assert.deepEqual(r.kept.map((c) => c.id), ['b', 'c']);
  assert.deepEqual(r.dropped, ['a.png', 'a.thumb.jpg']);

  // no keepDays counts as 30
  r = run([clip('a', now - 29 * dayMs), clip('b', now - 31 * dayMs)]);
  assert.deepEqual(r.kept.map((c) => c.id), ['a']);

  const many = (n, prefix, extra) => Array.from({ length: n }, (_, i) => clip(prefix + i, now - i, extra));
  r = run(many(600, 'u'), 30);
  assert.equal(r.kept.length, 500);
  assert.equal(r.kept[499].id, 'u499');

  r = run([...many(500, 'p', { pinned: true }), ...many(10, 'u')], 30);
  assert.equal(r.kept.length, 500);
  assert.ok(r.kept.every((c) => c.pinned));

  // pinned clips further down still stay past the limit, and take places as they are met
  r = run([...many(499, 'u'), clip('x', now - 1000), clip('y', now - 2000, { pinned: true }), clip('z', now - 3000, { pinned: true })], 30);
  assert.deepEqual(r.kept.slice(-3).map((c) => c.id), ['x', 'y', 'z']);
  assert.equal(r.kept.length, 502);
});

test('inbox import: replies to the top, clips merged, bad entries dropped, inbox cleared', async () => {
  const ls = freshStorage({ [file('inbox')]: JSON.stringify([
    JSON.stringify({ id: 'c2', lane: 'clips', text: 'later', at: 20, source: 'keyboard' }),
    'not json',
    JSON.stringify({ text: 'no id', at: 1 }),
    JSON.stringify({ id: 'r1', lane: 'library', text: 'Hi {Name}, yes, it’s still available.', at: 10, folderId: 'gone' }),
    JSON.stringify({ id: 'r2', lane: 'library', text: '', kind: 'gif', media: { file: 'g.gif' }, at: 11, folderId: 'f1', title: '  ' }),
    JSON.stringify({ id: 'c1', text: 'dup', at: 30 }),
  ]) });
  const lib = { folders: [{ id: 'f1', name: 'Mine', color: 'sky' }], replies: [{ id: 'old' }] };
  const history = { clips: [clip('dup', 5, { source: 'app' })] };
  assert.deepEqual(await importInbox(lib, history), { library: 2, history: 2 });
  assert.equal(ls.getItem(file('inbox')), null);

  const saved = lib.folders.find((f) => f.name === 'Saved');
  assert.ok(saved);
  assert.deepEqual(lib.replies.map((r) => [r.id, r.folderId, r.title]),
    [['r2', 'f1', 'GIF'], ['r1', saved.id, 'Hi , yes, it’s still'], ['old', undefined, undefined]]);
  assert.equal(lib.replies[1].createdAt, 10);
  assert.equal(lib.replies[1].updatedAt, 10);
  assert.deepEqual(history.clips.map((c) => [c.id, c.at, c.source]), [['dup', 30, 'app'], ['c2', 20, 'keyboard']]);

  // no inbox, or one that is not a list: nothing
  freshStorage({ [file('inbox')]: '{"a":1}' });
  assert.deepEqual(await importInbox(lib, history), { library: 0, history: 0 });
  assert.equal(localStorage.getItem(file('inbox')), null);
});

test('one-time codes', () => {
  const cases = [
    ['123456', true], ['  0420 \n', true], ['Your verification code is 884213', true],
    ['884213 is your code', true], ['OTP: 1234', true], ['Use PIN 9876 to enter', true],
    ['Order 1234 ships Tuesday', false], ['123', false], ['12345678901', false],
    ['code ٣٤٥٦٧٨', false], ['رمز التحقق: ١٢٣٤٥٦', false], ['Your code is ١٢٣٤٥٦', false],
    ['code 1234' + 'x'.repeat(400), false], ['see code below' + ' '.repeat(60) + '5555', false],
  ];
  // codes in Arabic-Indic digits pass the page's test (the watcher's own test catches them)
  for (const [text, want] of cases) assert.equal(looksLikeOneTimeCode(text), want, text);
});

function fakeApp(clips = []) {
  const app = {
    tab: 'library', history: { version: 1, clips, keepDays: 30 }, saves: 0, refreshes: 0,
    async saveHistory() { app.saves++; }, refresh() { app.refreshes++; },
  };
  return app;
}

test('capture handler: own copies, codes and recent repeats are ignored without a save', async () => {
  let t = 100000;
  const now = () => t;
  const recent = Array.from({ length: 25 }, (_, i) => clip('c' + i, 50000 - i));
  const app = fakeApp(recent);
  app.tab = 'clips';

  noteOwnCopy(t - 1499);
  assert.equal(await handleClipEvent(app, { kind: 'text', text: 'fresh', base64: null, name: null }, now), false);
  noteOwnCopy(t - 1500);
  const cases = [
    { kind: 'text', text: '123456' },
    { kind: 'text', text: 'c19' }, // among the 20 newest
    { kind: 'text', text: '' },
    { kind: 'image', base64: '' },
    { kind: 'file', text: 'x' },
    null,
  ];
  for (const p of cases) assert.equal(await handleClipEvent(app, p, now), false, JSON.stringify(p));
  assert.equal(app.saves, 0);
  assert.equal(app.refreshes, 0);
  assert.equal(app.history.clips[19].at, 50000 - 19, 'a repeated recent clip keeps its place and time');

  // an older equal text comes up with the new time and its own id
  assert.equal(await handleClipEvent(app, { kind: 'text', text: 'c22', base64: null, name: null }, now), true);
  assert.deepEqual([app.history.clips[0].id, app.history.clips[0].at], ['c22', t]);
  assert.equal(await handleClipEvent(app, { kind: 'text', text: 'new text', base64: null, name: null }, now), true);
  assert.deepEqual({ ...app.history.clips[0], id: 'x' }, { id: 'x', text: 'new text', at: t, source: 'desktop', kind: 'text' });
  assert.equal(app.saves, 2);
  assert.equal(app.refreshes, 2);

  // a picture the page cannot store is lost without a save
  assert.equal(await handleClipEvent(app, { kind: 'image', base64: '!!', name: 'x.png' }, now), false);
  assert.equal(app.saves, 2);
});

test('capture: Lorvi’s own secrets are never kept, and the page’s own copy is known by its text however late it comes', async () => {
  const { looksLikeLorviSecret } = await import('../../../web/src/clips/history.js');
  const { formatRecoveryCode } = await import('../../../web/src/sync/crypto.js');
  const code = formatRecoveryCode(Uint8Array.from({ length: 16 }, (_, i) => i * 17));
  const secrets = [
    code, code.toLowerCase().replace(/-/g, ' '), code.replace(/-/g, ''), `\n ${code} \n`,
    `Lorvi Recovery Kit\n\nAccount: abc\nRecovery code: ${code}\n\nKeep this somewhere safe.\n`,
    `Account: abc\nRecovery code: ${code}`,
    `lorvi:recover:AbCdEfGhIjKlMnOpQrStUv:${code.replace(/-/g, '')}`,
    'lorvi:link:c2Vzc2lvbg:aaa:bbb',
  ];
  const kept = [
    code.slice(0, -1) + (code.endsWith('3') ? '4' : '3'), // the check does not hold
    `My code ${code} is here`, // a sentence, not a code
    'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345', 'Lorvi is great', 'Recovery code: 1234',
  ];
  for (const t of secrets) assert.equal(looksLikeLorviSecret(t), true, t);
  for (const t of kept) assert.equal(looksLikeLorviSecret(t), false, t);

  let t = 5_000_000;
  const now = () => t;
  const app = fakeApp([]);
  const text = (s) => ({ kind: 'text', text: s, base64: null, name: null });
  for (const s of secrets) assert.equal(await handleClipEvent(app, text(s), now), false, s);
  assert.equal(app.saves, 0);

  // The page copies a text; the watcher reports it a minute later, twice.
  noteOwnCopy(t, 'Copied by the page');
  t += 60000;
  assert.equal(await handleClipEvent(app, text('Copied by the page'), now), false);
  assert.equal(await handleClipEvent(app, text('Copied by the page'), now), false);
  assert.equal(await handleClipEvent(app, text('Copied elsewhere'), now), true);
  // once the clipboard has moved on, the same text copied by the user is kept
  assert.equal(await handleClipEvent(app, text('Copied by the page'), now), true);
  assert.deepEqual(app.history.clips.map((c) => c.text), ['Copied by the page', 'Copied elsewhere']);
});

test('capture applies retention: the limit holds, pinned and age rules as at resume', async () => {
  let t = 1000 * dayMs;
  const now = () => t;
  noteOwnCopy(0);
  const pic = (n) => ({ kind: 'image', media: { file: `p${n}.png`, thumb: `p${n}-t.jpg` } });
  // a full history, newest first: one pinned clip near the top, one picture
  // near the end that a reply still shows, one that nothing else shows
  const clips = Array.from({ length: 500 }, (_, i) => clip('c' + i, t - 1000 - i));
  Object.assign(clips[495], pic(1));
  Object.assign(clips[496], pic(2));
  clips[3].pinned = true;
  const app = fakeApp(clips);
  app.lib = { replies: [{ id: 'r', media: { file: 'p2.png', thumb: 'p2-t.jpg' } }] };
  const deleted = [];
  const del = async (names) => { deleted.push(...names); };

  for (let n = 0; n < 30; n++) {
    t += 1;
    assert.equal(await handleClipEvent(app, { kind: 'text', text: 'copy ' + n, base64: null, name: null }, now, del), true);
    assert.equal(app.history.clips.length, 500);
  }
  assert.equal(app.saves, 30);
  assert.equal(app.history.clips[0].text, 'copy 29');
  assert.equal(app.history.clips.at(-1).id, 'c469', 'the pinned clip takes one of the 500 places');
  assert.deepEqual(deleted, ['p1.png', 'p1-t.jpg']);

  // the age rule: a week later with keepDays 1 only the pinned clip and the new one remain
  app.history.keepDays = 1;
  t += 7 * dayMs;
  assert.equal(await handleClipEvent(app, { kind: 'text', text: 'later', base64: null, name: null }, now, del), true);
  assert.deepEqual(app.history.clips.map((c) => c.text), ['later', 'c3']);

  // a failed save deletes no pictures: the stored history still lists them
  app.history.clips.push(clip('gone', 1, pic(3)));
  app.saveHistory = async () => { throw new Error('quota'); };
  deleted.length = 0;
  t += 1;
  assert.equal(await handleClipEvent(app, { kind: 'text', text: 'unsaved', base64: null, name: null }, now, del), true);
  assert.deepEqual(deleted, []);
  assert.equal(app.history.clips.some((c) => c.id === 'gone'), false);
});

test('WebP is recognised by its bytes', () => {
  const webp = new Uint8Array([0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50, 0x56]);
  assert.equal(isWebpBytes(webp), true);
  assert.equal(isWebpBytes(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0, 0, 0, 0, 0])), false);
});

test('resume step: retention and the inbox write only what changed', async () => {
  const ls = freshStorage();
  const app = { lib: { version: 2, folders: [], replies: [] }, history: { version: 1, clips: [clip('a', Date.now())], keepDays: 30 } };
  const syncs = [];
  assert.equal(await importOnResume(false, app, { scheduleSync: (d) => syncs.push(d) }), false);
  assert.equal(ls.length, 0);
  assert.deepEqual(syncs, []);

  // an old clip without a picture: pruned in memory, the file follows at the next save
  app.history.clips.push(clip('old', 1));
  assert.equal(await importOnResume(false, app, { scheduleSync: (d) => syncs.push(d) }), false);
  assert.deepEqual(app.history.clips.map((c) => c.id), ['a']);
  assert.equal(ls.length, 0);

  ls.setItem(file('inbox'), JSON.stringify([JSON.stringify({ id: 'r', lane: 'library', text: 'hello', at: 3 })]));
  assert.equal(await importOnResume(false, app, { scheduleSync: (d) => syncs.push(d) }), true);
  assert.equal(JSON.parse(ls.getItem(file('library.json'))).replies[0].title, 'hello');
  assert.equal(ls.getItem(file('history.json')), null);
  assert.deepEqual(syncs, [0]);
});

test('loading the history', async (t) => {
  t.mock.method(console, 'warn', () => {});
  freshStorage();
  const h = await loadHistory();
  assert.deepEqual({ ...h, updatedAt: 0 }, { version: 1, clips: [], keepDays: 30, updatedAt: 0 });
  assert.equal(localStorage.length, 0, 'a new history is not written');
  const stored = { version: 1, clips: [clip('a', 1)], updatedAt: 2 };
  freshStorage({ [file('history.json')]: JSON.stringify(stored) });
  assert.deepEqual(await loadHistory(), stored);
  const ls = freshStorage({ [file('history.json')]: '{"items":[]}' });
  assert.deepEqual((await loadHistory()).clips, []);
  assert.equal(ls.getItem('lorvi.unreadable.history.json'), '{"items":[]}');
});
