import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  backupIo, backUpEverything, exportCsv, buildCsv, csvCell, parseDelimited, looksLikeCsv, importRows,
  importParagraphs, importSummary, importText, readImportFile, dedupKey, localDateStamp,
} from '../../../web/src/library/backup.js';

// A library holder like AppState: lib plus a saveLibrary that counts saves.
function makeApp(lib = {}) {
  const app = {
    lib: { version: 2, updatedAt: 0, folders: [], replies: [], ...lib },
    saves: 0,
    async saveLibrary() { app.saves++; },
  };
  return app;
}

// Fake file and picture services: saved files, a picture store, a chosen file.
let saved;
let store;
let chosen;
let stored;
beforeEach(() => {
  saved = [];
  store = new Map();
  chosen = null;
  stored = 0;
  backupIo.saveFile = (name, mime, content) => saved.push({ name, mime, text: content.text });
  backupIo.readMediaBase64 = async (name) => {
    if (!store.has(name)) throw new Error('No such picture');
    return store.get(name);
  };
  backupIo.importMediaBase64 = async (b64, name) => {
    if (b64 === 'BROKEN') throw new Error('not a picture');
    stored++;
    const file = `new${stored}.${name.split('.').pop()}`;
    store.set(file, b64);
    return { file, thumb: `new${stored}.thumb.jpg`, mime: 'image/png', w: 1, h: 1, bytes: 3 };
  };
  backupIo.chooseFiles = async () => (chosen ? [chosen] : []);
});

const text = (id, title, body, extra = {}) => ({ id, folderId: 'f1', title, text: body, kind: 'text', createdAt: 1, updatedAt: 1, ...extra });
const pic = (id, file, extra = {}) => ({ id, folderId: 'f1', title: 'Picture', text: '', kind: 'image', media: { file, thumb: file + '.t' }, createdAt: 1, updatedAt: 1, ...extra });

test('CSV export: BOM, CRLF after every row, header, quoting rule, text replies only', async () => {
  const cases = [
    ['plain', 'plain'], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'], ['two\nlines', '"two\nlines"'],
    ['cr\r', '"cr\r"'], [' lead', '" lead"'], ['trail\t', '"trail\t"'], ['', ''], ['semi;colon', 'semi;colon'],
  ];
  for (const [value, want] of cases) assert.equal(csvCell(value), want, JSON.stringify(value));

  const app = makeApp({
    folders: [{ id: 'f1', name: 'Work, Home', color: 'sky' }],
    replies: [
      text('a', 'Hello', ' Hi there ', { shortcut: 'hi', pinned: true, more: ['Second', 'Third "q"'] }),
      pic('p', 'p.png'),
      { id: 'b', folderId: 'gone', title: 'Old', text: 'no kind' },
    ],
  });
  const want = '\uFEFFTitle,Message,Folder,Shortcut,Next Messages,Pinned\r\n'
    + 'Hello," Hi there ","Work, Home",hi,"Second\n---\nThird ""q""",Yes\r\n'
    + 'Old,no kind,,,,\r\n';
  assert.equal(buildCsv(app.lib).text, want);
  assert.equal(await exportCsv(app), 'Exported 2 replies (GIFs and pictures go in a backup, not a spreadsheet)');
  assert.deepEqual(saved, [{ name: `lorvi-replies-${localDateStamp()}.csv`, mime: 'text/csv', text: want }]);

  assert.equal(await exportCsv(makeApp({ replies: [text('a', 'T', 'x')] })), 'Exported 1 reply');
  assert.equal(localDateStamp(new Date(2024, 0, 5, 23, 59)), '2024-01-05');
});

test('parseDelimited: delimiter from the first line, quoting, line ends, blank rows', () => {
  const cases = [
    ['semicolons win', 'Title;Message\nA;b,c\n', [['Title', 'Message'], ['A', 'b,c']]],
    ['a tie goes to the comma', 'a,b;c\n', [['a', 'b;c']]],
    ['tabs', 'x\ty\r\n1\t"2\t3"\r\n', [['x', 'y'], ['1', '2\t3']]],
    ['no delimiter at all: comma', 'one\ntwo', [['one'], ['two']]],
    ['quoted line break and doubled quote', 'a,"b\r\nc ""d"""\n', [['a', 'b\r\nc "d"']]],
    ['quote inside a cell is a character; text after a closing quote joins', 'a"b,"c"d\n', [['a"b', 'cd']]],
    ['CR alone ends a row; blank rows dropped', 'a,b\r\r , \nc,d', [['a', 'b'], ['c', 'd']]],
    ['a last row without a line end', 'a,b\nc,', [['a', 'b'], ['c', '']]],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(parseDelimited(input), want, name);

  for (const [input, want] of [['Title,Message', true], ['"Title",x', true], ['a\tb', true], ['my_col 2,', true],
    // A text whose first line begins with words and a comma reads as CSV.
    ['Dear Sam, thanks', true], ['Hello there', false], ['Hi! Sam, x', false], ['a;b', false], ['', false]]) {
    assert.equal(looksLikeCsv(input), want, input);
  }
});

test('importRows: header roles, folders, shortcuts, follow-ups, pins and de-duplication', async () => {
  const app = makeApp({
    folders: [{ id: 'w', name: 'Work', color: 'kopi' }],
    replies: [text('old', 'Known', 'Same text', { shortcut: 'TAKEN', folderId: 'w' })],
  });
  const rows = parseDelimited([
    'Name,Body,Category,Keyword,More,Pin,Ignored',
    'Known, Same text ,,,,,', // duplicate of the library's reply (title case and text ends ignored)
    ',Only text here,work,s p,,Yes,',
    'T2,Second,New Folder,taken,"a\r\n---\r\n\r\n---\nb",y,',
    'T3,Third,new folder,s p,,TRUE,',
    'T4,   ,,,,1,', // empty text: skipped, not counted
    'T5,Fifth,,,,no,',
    'T6,Sixth,,,,Pinned,',
    'T7,Seventh,,,,x,',
    'T2,Second,,,,,', // duplicate of a row taken before
  ].join('\r\n'));
  assert.equal(await importRows(app, rows), 'Imported 6 items, skipped 2 duplicates');
  assert.equal(app.saves, 1);
  const added = app.lib.replies.slice(1);
  const folderName = (r) => app.lib.folders.find((f) => f.id === r.folderId).name;
  assert.deepEqual(added.map((r) => [r.title, r.text, folderName(r), r.shortcut, r.pinned, r.more]), [
    ['Only text here', 'Only text here', 'Work', 'sp', true, undefined],
    ['T2', 'Second', 'New Folder', undefined, true, ['a', 'b']],
    ['T3', 'Third', 'New Folder', undefined, true, undefined],
    ['T5', 'Fifth', 'Imported', undefined, undefined, undefined],
    ['T6', 'Sixth', 'Imported', undefined, true, undefined],
    ['T7', 'Seventh', 'Imported', undefined, undefined, undefined],
  ]);
  assert.deepEqual(app.lib.folders.map((f) => f.name), ['Work', 'New Folder', 'Imported']);
  const r = added[0];
  assert.deepEqual(Object.keys(r), ['id', 'folderId', 'title', 'text', 'kind', 'shortcut', 'pinned', 'updatedAt', 'createdAt']);
  assert.equal(r.kind, 'text');
  assert.equal(r.createdAt, r.updatedAt);

  // Headerless: two columns are title and text, one column is the text.
  const two = makeApp();
  assert.equal(await importRows(two, [['Label', 'Phrase'], ['', 'Untitled one']]), 'Imported 2 items');
  assert.deepEqual(two.lib.replies.map((x) => [x.title, x.text]), [['Label', 'Phrase'], ['Untitled one', 'Untitled one']]);
  const one = makeApp();
  await importRows(one, [['First line here'], ['Second']]);
  assert.deepEqual(one.lib.replies.map((x) => x.title), ['First line here', 'Second']);

  // A title column without a text column changes nothing.
  const none = makeApp();
  assert.equal(await importRows(none, [['Title', 'Folder'], ['a', 'b']]), 'Couldn’t find a Message column in that file');
  assert.equal(none.lib.replies.length, 0);
  // Folder and Shortcut only: the folder column is the text.
  const fs = makeApp();
  assert.equal(await importRows(fs, [['Folder', 'Shortcut'], ['Hello', 'hh']]), 'Imported 1 item');
  assert.deepEqual([fs.lib.replies[0].text, fs.lib.replies[0].shortcut], ['Hello', 'hh']);

  assert.equal(await importRows(makeApp(), []), 'Nothing to import in that file');
  assert.equal(await importRows(app, [['Known', 'Same text']]), 'Nothing new: 1 duplicate skipped');
});

test('files written by other tools import through the file chooser', async () => {
  // Python's csv module: CRLF rows, quoting only where needed.
  const py = spawnSync('python3', ['-c', `
import csv, sys
w = csv.writer(sys.stdout)
w.writerow(["Title", "Message", "Folder"])
w.writerow(["Quote", 'He said "yes", then left', "Notes"])
w.writerow(["Multi", "line one\\nline two", ""])
`], { encoding: 'utf8' });
  assert.equal(py.status, 0, py.stderr);
  const cases = [
    ['python.csv', py.stdout, [['Quote', 'He said "yes", then left'], ['Multi', 'line one\nline two']]],
    // A spreadsheet's export: BOM, CRLF, a quoted cell with a line break.
    ['Sheet.CSV', '\uFEFFTitle,Message\r\nGreeting,"Hi,\r\nthere"\r\n', [['Greeting', 'Hi,\nthere']]],
    ['replies.tsv', 'Title\tMessage\nT\tTab, separated; text\n', [['T', 'Tab, separated; text']]],
    ['euro.csv', 'Title;Message\r\nBonjour;Ça va, merci\r\n', [['Bonjour', 'Ça va, merci']]],
    ['notes.txt', 'First paragraph\r\n \t \r\nSecond\n\n\nThird, with a comma', [['First paragraph', 'First paragraph'], ['Second', 'Second'], ['Third, with a comma', 'Third, with a comma']]],
  ];
  for (const [name, content, want] of cases) {
    const app = makeApp();
    chosen = new File([content], name);
    const result = await readImportFile(app);
    assert.equal(result, `Imported ${want.length} item${want.length === 1 ? '' : 's'}`, name);
    assert.deepEqual(app.lib.replies.map((r) => [r.title, r.text]), want, name);
  }
  chosen = null;
  assert.equal(await readImportFile(makeApp()), 'Nothing imported');

  // An empty text file still leaves the "Imported" folder behind.
  const empty = makeApp();
  assert.equal(await importParagraphs(empty, '\n \n'), 'Nothing to import in that file');
  assert.deepEqual(empty.lib.folders.map((f) => f.name), ['Imported']);
  assert.equal(empty.saves, 1);
});

test('backup, reset, import brings back every reply and picture', async () => {
  store.set('a.png', 'QUFB');
  store.set('b.gif', 'QkJC');
  const app = makeApp({
    folders: [{ id: 'f1', name: 'Work', color: 'sky' }, { id: 'f2', name: 'Empty', color: 'rose' }],
    replies: [
      text('t1', 'Hello', 'Hi', { shortcut: 'hi', starter: 'shop' }),
      pic('p1', 'a.png'),
      pic('p2', 'a.png'), // shares its picture: one entry in the backup
      pic('p3', 'b.gif', { kind: 'gif', title: 'GIF' }),
    ],
  });
  assert.equal(await backUpEverything(app), 'Backed up 4 items in 2 folders');
  assert.equal(saved.length, 1);
  assert.equal(saved[0].name, `lorvi-backup-${localDateStamp()}.json`);
  assert.equal(saved[0].mime, 'application/json');
  const backup = JSON.parse(saved[0].text);
  assert.deepEqual(Object.keys(backup), ['app', 'kind', 'version', 'exportedAt', 'library', 'media']);
  assert.deepEqual([backup.app, backup.kind, backup.version], ['Lorvi', 'backup', 1]);
  assert.deepEqual(backup.media, { 'a.png': 'QUFB', 'b.gif': 'QkJC' });

  // Into the library that made it: everything is a duplicate, folders match by id.
  assert.equal(await importText(app, 'lorvi-backup.json', saved[0].text), 'Nothing new: 4 duplicates skipped');
  assert.equal(app.lib.folders.length, 2);

  // Reset, then import: untitled pictures are each kept, each stored anew.
  const fresh = makeApp();
  assert.equal(await importText(fresh, 'lorvi-backup.json', saved[0].text), 'Imported 4 items');
  assert.deepEqual(fresh.lib.folders, backup.library.folders);
  assert.deepEqual(fresh.lib.replies.map((r) => r.id), ['t1', 'p1', 'p2', 'p3']);
  assert.deepEqual(fresh.lib.replies[0], backup.library.replies[0]);
  const files = fresh.lib.replies.slice(1).map((r) => r.media.file);
  assert.equal(new Set(files).size, 3);
  assert.deepEqual(files.map((f) => store.get(f)), ['QUFB', 'QUFB', 'QkJC']);

  // A picture gone from storage: the backup says so and lacks the entry.
  store.delete('b.gif');
  saved = [];
  assert.equal(await backUpEverything(app), 'Backed up 4 items in 2 folders; 1 file couldn’t be read');
  const partial = makeApp();
  assert.equal(await importText(partial, 'x.json', saved[0].text), 'Imported 3 items, 1 picture missing from the file');
});

test('backup import: folders by id or name, unknown folders, shortcuts, missing pictures', async () => {
  const app = makeApp({
    folders: [{ id: 'local', name: 'work', color: 'kopi' }],
    replies: [text('mine', 'Mine', 'mine', { folderId: 'local', shortcut: 'dup' })],
  });
  const file = {
    library: {
      folders: [{ id: 'theirs', name: 'Work', color: 'sky', extra: 1 }, { id: 'n', name: 'New', color: 'teal', extra: 2 }],
      replies: [
        text('r1', 'A', 'a', { folderId: 'theirs', shortcut: 'DUP' }),
        text('r2', 'B', 'b', { folderId: 'nowhere' }),
        text('r3', 'C', 'c', { folderId: 'n' }),
      ],
    },
  };
  assert.equal(await importText(app, 'b.json', JSON.stringify(file)), 'Imported 3 items');
  assert.deepEqual(app.lib.folders, [{ id: 'local', name: 'work', color: 'kopi' }, { id: 'n', name: 'New', color: 'teal' }, app.lib.folders[2]]);
  assert.equal(app.lib.folders[2].name, 'Imported');
  const [r1, r2, r3] = app.lib.replies.slice(1);
  assert.deepEqual([r1.folderId, r2.folderId, r3.folderId], ['local', app.lib.folders[2].id, 'n']);
  assert.equal(r1.shortcut, undefined, 'a shortcut taken in another case is dropped');

  const onlyMissing = makeApp();
  const noMedia = { library: { folders: [], replies: [pic('p', 'gone.png')] }, media: {} };
  assert.equal(await importText(onlyMissing, 'b.json', JSON.stringify(noMedia)), 'Imported 0 items, 1 picture missing from the file');
  const broken = { library: { folders: [], replies: [pic('p', 'x.png')] }, media: { 'x.png': 'BROKEN' } };
  assert.equal(await importText(makeApp(), 'b.json', JSON.stringify(broken)), 'Imported 0 items, 1 picture missing from the file');

  assert.equal(importSummary(0, 0), 'Nothing to import in that file');
  assert.equal(importSummary(2, 1, 2), 'Imported 2 items, skipped 1 duplicate, 2 pictures missing from the file');
  assert.equal(dedupKey('  Hi There ', ' Text '), 'hi there\u0000Text');
});

test('broken and hostile files lose nothing and pollute nothing', async () => {
  const app = makeApp({ replies: [text('keep', 'Keep', 'me')] });
  for (const [name, content] of [['x.json', '{not json'], ['x.json', '[1,2]'], ['x.json', '{}'], ['x.txt', '  {"library": null}'],
    ['x.json', '{"library":{"replies":{},"folders":[]}}'], ['x.json', 'null']]) {
    assert.equal(await importText(app, name, content), 'That file isn’t a Lorvi backup', content);
  }
  assert.deepEqual(app.lib.replies.map((r) => r.id), ['keep']);

  // A bare library file is accepted; records carry only their own keys.
  const hostile = '{"version":2,"folders":[{"id":"f","name":"F","__proto__":{"polluted":1}}],"replies":['
    + '{"id":"h","folderId":"f","title":"T","text":"x","kind":"text","__proto__":{"polluted":true},"constructor":{"x":1}},'
    + '{"id":"bad","title":7,"text":"y"},'
    + '{"id":"bad2","text":"z","more":"not a list"},'
    + '{"id":"bad3","text":"w","media":{"file":5}},'
    + '"not a record",'
    + '{"id":"ok","text":"fine","title":"Fine","folderId":"f"},'
    + '{"id":"p1","kind":"image","text":"","title":"Picture","media":{"file":"constructor"}},'
    + '{"id":"p2","kind":"image","text":"","title":"Picture","media":{"file":"__proto__"}}'
    + '],"media":{"__proto__":"QUFB"}}';
  const target = makeApp();
  // Odd members are brought to their types ("bad", "bad2"), a picture that is no
  // entry of the file is missing ("bad3", "p1"), and what is no record is no duplicate.
  assert.equal(await importText(target, 'library.json', hostile), 'Imported 5 items, 2 pictures missing from the file');
  const h = target.lib.replies[0];
  assert.equal(Object.getPrototypeOf(h), Object.prototype);
  assert.equal(h.polluted, undefined);
  assert.equal(Object.hasOwn(h, 'constructor'), false);
  assert.equal({}.polluted, undefined);
  // "constructor" is no picture of the file; "__proto__" is one of its own entries.
  assert.deepEqual(target.lib.replies.map((r) => r.id), ['h', 'bad', 'bad2', 'ok', 'p2']);
  assert.equal(target.lib.folders[0].polluted, undefined);
});

test('a backup’s odd members are brought to the library’s types; only duplicates count as duplicates', async () => {
  const app = makeApp({ replies: [text('mine', 'Mine', 'mine')] });
  const base = (id, extra) => ({ id, folderId: 'f1', title: 'T ' + id, text: 'Text ' + id, kind: 'text', createdAt: 5, updatedAt: 6, ...extra });
  // [record members, what the reply holds]
  const cases = [
    [{ title: null, text: 'Call me back' }, { title: 'Call me back' }],
    [{ title: 42, text: 'Numbered title' }, { title: 'Numbered title' }],
    [{ title: '  ', text: 'Blank title' }, { title: 'Blank title' }],
    [{ shortcut: null }, { shortcut: undefined }],
    [{ starter: null }, { starter: undefined }],
    [{ media: null }, { media: undefined, kind: 'text' }],
    [{ media: 'not a picture' }, { media: undefined, kind: 'text' }],
    [{ pinned: 'true' }, { pinned: undefined }],
    [{ pinned: true }, { pinned: true }],
    [{ createdAt: '2024-01-01' }, { createdAt: 'now', updatedAt: 6 }],
    [{ updatedAt: null }, { createdAt: 5, updatedAt: 'now' }],
    [{ more: [1, '', 'Then this', null] }, { more: ['Then this'] }],
    [{ more: 'not a list' }, { more: undefined }],
    [{ kind: 7 }, { kind: 'text' }],
    [{ kind: null, title: undefined }, { kind: 'text', title: 'Text r14' }],
  ];
  const records = cases.map(([members], i) => base('r' + i, members));
  records.push(base('mine', {}), null, 'text', { id: 'notext', title: 'No text' }, base('r0', {}));
  const before = Date.now();
  const result = await importText(app, 'b.json', JSON.stringify({ library: { folders: [{ id: 'f1', name: 'F' }], replies: records } }));
  const after = Date.now();
  assert.equal(result, `Imported ${cases.length} items, skipped 2 duplicates`);
  cases.forEach(([members, want], i) => {
    const r = app.lib.replies.find((x) => x.id === 'r' + i);
    for (const [k, v] of Object.entries(want)) {
      if (v === 'now') assert.ok(r[k] >= before && r[k] <= after, `${JSON.stringify(members)}: ${k}`);
      else assert.deepEqual(r[k], v, `${JSON.stringify(members)}: ${k}`);
    }
    assert.equal(typeof r.title, 'string');
  });
});

test('spreadsheet “Unicode Text” (UTF-16 with either byte order) imports; a file that is not text imports nothing', async () => {
  const content = 'Title\tMessage\r\nGreeting\tHi there, ça va?\r\nEmoji\tThanks 🙂\r\n';
  const utf16 = (s, bigEndian) => {
    const out = [...(bigEndian ? [0xfe, 0xff] : [0xff, 0xfe])];
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      out.push(...(bigEndian ? [c >> 8, c & 0xff] : [c & 0xff, c >> 8]));
    }
    return new Uint8Array(out);
  };
  for (const bigEndian of [false, true]) {
    const app = makeApp();
    chosen = new File([utf16(content, bigEndian)], 'Replies.txt');
    assert.equal(await readImportFile(app), 'Imported 2 items', bigEndian ? 'big-endian' : 'little-endian');
    assert.deepEqual(app.lib.replies.map((r) => [r.title, r.text]), [['Greeting', 'Hi there, ça va?'], ['Emoji', 'Thanks 🙂']]);
  }
  // UTF-16 without its mark, and a picture renamed .csv: NULs where text should be.
  const markless = utf16(content, false).slice(2);
  for (const bytes of [markless, new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 0x49, 0x48, 0x44, 0x52])]) {
    const app = makeApp({ replies: [text('keep', 'Keep', 'me')] });
    chosen = new File([bytes], 'replies.csv');
    assert.equal(await readImportFile(app), 'That file isn’t text, so nothing was imported');
    assert.deepEqual([app.lib.replies.length, app.lib.folders.length, app.saves], [1, 0, 0]);
  }
});

test('an import that cannot be saved leaves the library as it was, so trying again adds nothing twice', async () => {
  const backup = JSON.stringify({ library: { folders: [{ id: 'nf', name: 'New' }], replies: [text('b1', 'B', 'b', { folderId: 'nf' }), text('b2', 'C', 'c', { folderId: 'elsewhere' })] } });
  const imports = [
    ['CSV', (app) => importRows(app, parseDelimited('Title,Message,Folder\nA,a,Fresh\nB,b,\n'))],
    ['text', (app) => importParagraphs(app, 'one\n\ntwo')],
    ['backup', (app) => importText(app, 'b.json', backup)],
  ];
  for (const [name, run] of imports) {
    const app = makeApp({ folders: [{ id: 'f1', name: 'Work', color: 'sky' }], replies: [text('keep', 'Keep', 'me')], updatedAt: 7 });
    const replies = app.lib.replies;
    const want = JSON.stringify(app.lib);
    let fail = true;
    app.saveLibrary = async () => {
      app.lib.updatedAt = 99; // as the real write does before it fails
      if (fail) throw Object.assign(new Error('full'), { name: 'QuotaExceededError' });
    };
    await assert.rejects(run(app), { name: 'QuotaExceededError' }, name);
    assert.equal(JSON.stringify(app.lib), want, name);
    assert.equal(app.lib.replies, replies, `${name}: the same list, changed in place`);
    fail = false;
    assert.match(await run(app), /^Imported 2 items$/, name);
    assert.equal(app.lib.replies.length, 3, name);
  }
});
