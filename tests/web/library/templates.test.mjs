import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseTemplate, templateAsks, renderTemplate, previewSnippet, highlightMatches, replyMatches,
  previewTemplateHtml, previewTemplateText, setTemplateLocale,
} from '../../../web/src/library/templates.js';
import { foldQuery } from '../../../web/src/base/helpers.js';

setTemplateLocale('en-GB');

// One token alone in a text: what it parses as.
test('token grammar', () => {
  const one = (s) => {
    const t = parseTemplate(s);
    assert.equal(t.length, 1, s);
    const { raw, ...rest } = t[0];
    if (raw !== undefined) assert.equal(raw, s);
    return rest;
  };
  const cases = [
    ['{date}', { type: 'date', offset: 0 }],
    ['{ Date+1 }', { type: 'date', offset: 1 }],
    ['{Date + 7}', { type: 'date', offset: 7 }],
    ['{day-2}', { type: 'day', offset: -2 }],
    ['{date+400}', { type: 'date', offset: 365 }],
    ['{day-999}', { type: 'day', offset: -365 }],
    ['{date+1000}', { type: 'fill', label: 'date+1000' }],
    ['{date+٣}', { type: 'fill', label: 'date+٣' }],
    ['{ Time }', { type: 'time' }],
    ['{cur sor}', { type: 'cursor' }],
    ['{CLIP}', { type: 'clip' }],
    ['{Size: S | M | L}', { type: 'choice', label: 'Size', options: ['S', 'M', 'L'] }],
    ['{date: a | b}', { type: 'choice', label: 'date', options: ['a', 'b'] }],
    ['{Size: S |}', { type: 'text', value: '{Size: S |}' }],
    ['{: a | b}', { type: 'text', value: '{: a | b}' }],
    ['{Size: S}', { type: 'fill', label: 'Size: S' }],
    ['{a | b}', { type: 'fill', label: 'a | b' }],
    ['{ First  Name }', { type: 'fill', label: 'First  Name' }],
    ['{   }', { type: 'text', value: '{   }' }],
    ['{a\rb}', { type: 'fill', label: 'a\rb' }],
    ['{' + 'x'.repeat(40) + '}', { type: 'fill', label: 'x'.repeat(40) }],
    // 39 units plus one astral character (two units) is 41: no token
    ['{' + 'x'.repeat(39) + '😀}', { type: 'text', value: '{' + 'x'.repeat(39) + '😀}' }],
    ['{}', { type: 'text', value: '{}' }],
  ];
  for (const [src, want] of cases) assert.deepEqual(one(src), want, src);

  assert.deepEqual(parseTemplate('a{b\nc}d'), [{ type: 'text', value: 'a{b\nc}d' }]);
  assert.deepEqual(parseTemplate('{{name}}'), [
    { type: 'text', value: '{' }, { type: 'fill', label: 'name', raw: '{name}' }, { type: 'text', value: '}' },
  ]);
  assert.deepEqual(parseTemplate('Hi {Name}!').map((t) => t.type), ['text', 'fill', 'text']);
  assert.deepEqual(parseTemplate(''), []);
});

test('asks: first appearance wins, keyed by the lower-cased label', () => {
  assert.deepEqual(
    templateAsks(['Hi {First Name}, {Size: S | M | L}', 'Bye {first name} {FirstName} {size} {date}']),
    [{ label: 'First Name' }, { label: 'Size', options: ['S', 'M', 'L'] }, { label: 'FirstName' }],
  );
  assert.deepEqual(templateAsks(['{Colour}', '{colour: red | blue}']), [{ label: 'Colour' }]);
  assert.deepEqual(templateAsks([]), []);
});

test('rendering on a fixed clock', () => {
  const now = new Date(2026, 11, 15, 15, 7).getTime(); // Tue 15 Dec 2026 15:07 local
  const r = (s, a, o = {}) => renderTemplate(s, a, { now, ...o }).text;
  assert.equal(r('{date}'), '15 Dec 2026');
  assert.equal(r('{ Date+1 }'), '16 Dec 2026');
  assert.equal(r('{date+20}'), '4 Jan 2027');
  assert.equal(r('{date+400}'), '15 Dec 2027');
  assert.equal(r('{day} {day-1}'), 'Tuesday Monday');
  assert.equal(r('{time}'), '15:07');
  assert.equal(r('[{clip}]'), '[]');
  assert.equal(r('[{clip}]', {}, { clip: 'copied' }), '[copied]');
  assert.equal(r('Hi {Name}'), 'Hi Name');
  assert.equal(r('Hi {Name}', { name: 'Ana' }), 'Hi Ana');
  assert.equal(r('Hi {Name}.', { name: '' }), 'Hi .');
  assert.equal(r('{First Name} {Size: S | M}', { 'first name': 'Bo', size: 'M' }), 'Bo M');
  assert.equal(r('{date: a | b}', { date: 'b' }), 'b');

  assert.deepEqual(renderTemplate('ab{cursor}cd{cursor}ef', {}, { now }), { text: 'abcdef', cursorBack: 4 });
  assert.deepEqual(renderTemplate('plain', {}, { now }), { text: 'plain', cursorBack: 0 });
});

test('day offsets in a zone with daylight saving', async () => {
  // A child process with a fixed zone: in London 25 Oct 2026 has 25 hours and
  // 29 Mar 2026 has 23, so 24-hour steps would give the wrong calendar date.
  const { execFileSync } = await import('node:child_process');
  const url = new URL('../../../web/src/library/templates.js', import.meta.url).href;
  const run = (y, mo, d, h, mi) => execFileSync(process.execPath, ['--input-type=module', '-e',
    `import(${JSON.stringify(url)}).then(m => { m.setTemplateLocale('en-GB');
      const now = new Date(${y}, ${mo}, ${d}, ${h}, ${mi}).getTime();
      console.log(m.renderTemplate('{date}|{date+1}|{day+1}|{date-1}', {}, { now }).text); })`],
  { env: { ...process.env, TZ: 'Europe/London' } }).toString().trim();
  assert.equal(run(2026, 9, 25, 0, 30), '25 Oct 2026|26 Oct 2026|Monday|24 Oct 2026');
  assert.equal(run(2026, 2, 28, 23, 30), '28 Mar 2026|29 Mar 2026|Sunday|27 Mar 2026');
  assert.equal(run(2026, 2, 30, 0, 30), '30 Mar 2026|31 Mar 2026|Tuesday|29 Mar 2026');
});

test('snippets', () => {
  assert.equal(previewSnippet('  a\n\n b\tc  '), 'a b c');
  assert.equal(previewSnippet('x'.repeat(72)), 'x'.repeat(72));
  // 80 characters whose 70th starts {date}: cut before the brace, then back to the last space
  const text = 'word '.repeat(13) + 'abcd' + '{date} and more text';
  assert.equal(text.indexOf('{'), 69);
  assert.equal(previewSnippet(text), 'word '.repeat(12) + 'word\u2026');
  // no space beyond the middle: plain cut
  assert.equal(previewSnippet('ab ' + 'x'.repeat(100), 10), 'ab xxxxxxx\u2026');
  assert.equal(previewSnippet('x'.repeat(20) + ' yy', 10), 'x'.repeat(10) + '\u2026');
  // never leaves half of a surrogate pair
  assert.equal(previewSnippet('x'.repeat(9) + '😀😀', 10), 'x'.repeat(9) + '\u2026');
});

test('highlighting maps hits back onto the unfolded text', () => {
  assert.equal(highlightMatches('<b>', ''), '&lt;b&gt;');
  assert.equal(highlightMatches('Café au lait', 'cafe'), '<mark>Café</mark> au lait');
  assert.equal(highlightMatches('Cafe\u0301!', 'cafe'), '<mark>Cafe\u0301</mark>!');
  assert.equal(highlightMatches('aaaa', 'aa'), '<mark>aa</mark><mark>aa</mark>');
  assert.equal(highlightMatches('A&B a&b', 'a&b'), '<mark>A&amp;B</mark> <mark>a&amp;b</mark>');
  assert.equal(highlightMatches('nothing', 'zz'), 'nothing');
});

test('previews', () => {
  const html = previewTemplateHtml('Hi {Name} <3 {clip}{cursor} {Size: a | b} {date: x} cafe', foldQuery('CAFE'));
  assert.equal(html, 'Hi <span class="var">Name</span> &lt;3 <span class="var auto">Latest Clip</span>'
    + '<span class="caret" title="Cursor"></span> <span class="var">Size</span> <span class="var">date: x</span> <mark>cafe</mark>');
  // The hour is numeric: one digit before ten in locales without a leading zero.
  assert.match(previewTemplateHtml('{time}'), /^<span class="var auto">\d{1,2}:\d{2}<\/span>$/);
  // hits are never marked inside a token
  assert.equal(previewTemplateHtml('{Name}', 'name'), '<span class="var">Name</span>');
  assert.equal(previewTemplateText('Hi {Name}{cursor}, {clip} {Size: S | M}'), 'Hi Name, Latest Clip Size');
});

test('reply matching', () => {
  const reply = { title: 'Shipping', text: 'It ships {date+1}', more: ['Crème brûlée'], shortcut: 'shp' };
  const cases = [['', true], ['shipping', true], ['SHIPS', true], ['creme', true], ['shp', true], ['tomorrow', false],
    ['shipping it', false]];
  for (const [q, want] of cases) assert.equal(replyMatches(reply, foldQuery(q)), want, q);
  assert.equal(replyMatches({ title: 't', text: '' }, 'x'), false);
});
