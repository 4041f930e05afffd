// Library tab benchmark: 10,000 replies. Prints the time from mounting the tab
// to its first cards laid out and to its first page of 120 filled in, and per
// search keystroke the time from the input event to the first new cards laid
// out (the 60 ms typing pause left out), in
// headless Chromium and, when MiniBrowser is installed, in the WebKitGTK
// webview (needs an X display; run under xvfb-run otherwise). With --runs N
// the page is loaded N times in each browser and min/median/max are printed
// for each figure (a busy machine spreads single runs widely). The first
// keystroke is given on its own; the later ones as min/median/p95/max.
// Usage: node scripts/bench-libtab.mjs [--replies N] [--runs N] [--no-webkit]
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { benchInBrowsers, root } from './bench-browsers.mjs';

const args = process.argv.slice(2);
const replyCount = args.includes('--replies') ? Number(args[args.indexOf('--replies') + 1]) : 10000;
const runs = args.includes('--runs') ? Math.max(1, Number(args[args.indexOf('--runs') + 1]) || 1) : 1;

spawnSync(process.execPath, [join(root, 'scripts', 'build-web.mjs')], { stdio: 'inherit' });

const entry = `
import { mountLibraryTab } from './library/libtab.js';
const words = 'order shipping return refund tracking number parcel delivery invoice receipt thanks please hello sorry delay address payment card account password reset update weekend monday price discount coupon size colour stock available warranty repair café'.split(' ');
let seed = 11;
const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
const phrase = (n) => Array.from({ length: n }, () => words[rnd(words.length)]).join(' ');
export async function run(replyCount) {
  const folders = Array.from({ length: 12 }, (_, i) => ({ id: 'f' + i, name: 'Folder ' + phrase(1), color: 'sky' }));
  const replies = Array.from({ length: replyCount }, (_, i) => ({
    id: 'r' + i, folderId: 'f' + (i % 12), title: phrase(3), kind: 'text', createdAt: 1, updatedAt: i,
    text: 'Hi {Name}, ' + phrase(25) + ' {date+2} ' + phrase(10),
    ...(i % 10 === 0 ? { more: [phrase(12), phrase(8)] } : {}), ...(i % 50 === 0 ? { pinned: true } : {}),
    ...(i % 5 === 0 ? { shortcut: 'sc' + i } : {}),
  }));
  // The search waits 60 ms after typing; the benchmark runs that step itself.
  let pending = null;
  const realTimeout = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => (ms === 60 ? ((pending = fn), 1) : realTimeout(fn, ms, ...rest));
  const app = { lib: { version: 2, updatedAt: 1, folders, replies }, usage: { items: {} }, history: { clips: [] },
    onResume: () => () => {}, saveLibrary: async () => {} };
  const el = document.getElementById('app');
  // First mount of the page (code and formatters cold), then the mounts the
  // shell makes on every return to the tab.
  // Each mount: the time to the first cards laid out, then the time until the
  // rest of the first page is in and laid out (it waits for a painted frame).
  const cardCount = () => el.querySelectorAll('.lib-grid .reply').length;
  const mount = async () => {
    const t0 = performance.now();
    const un = mountLibraryTab(el, app);
    void el.offsetHeight;
    const first = performance.now() - t0;
    const cards = cardCount();
    while (cardCount() < Math.min(120, replyCount)) await new Promise((r) => setTimeout(r, 1));
    void el.offsetHeight;
    return { first, cards, full: performance.now() - t0, un };
  };
  const open = await mount();
  const again = [];
  let un = open.un;
  for (let i = 0; i < 5; i++) {
    un();
    const m = await mount();
    again.push(m);
    un = m.un;
  }
  again.sort((a, b) => a.first - b.first);
  const cards = cardCount();
  const input = el.querySelector('[data-search]');
  const times = [];
  let firstKey = null;
  const step = (value) => {
    input.value = value;
    const s = performance.now();
    input.dispatchEvent(new Event('input', { bubbles: true }));
    if (pending) { const fn = pending; pending = null; fn(); }
    void el.offsetHeight;
    times.push(performance.now() - s);
    if (firstKey === null) firstKey = times[0];
  };
  const queries = ['please send the tracking', 'refund order', 'hello', 'xyz nothing', 'cafe', 'sc10'];
  for (const q of queries) {
    for (let i = 1; i <= q.length; i++) step(q.slice(0, i));
    for (let i = q.length - 1; i >= 0; i--) step(q.slice(0, i));
  }
  // The later keystrokes: every one but the first.
  const later = times.slice(1).sort((a, b) => a - b);
  const pct = (p) => later[Math.min(later.length - 1, Math.floor(p * later.length))];
  return { open: open.first, firstCards: open.cards, openFull: open.full, again: again[2].first, againFull: again[2].full,
    cards, keystrokes: times.length, firstKey, min: later[0], median: pct(0.5), p95: pct(0.95), max: later[later.length - 1] };
}
`;
const figures = [
  ['open, first', 'open'], ['open, again', 'again'], ['page filled, first', 'openFull'], ['page filled, again', 'againFull'],
  ['first keystroke', 'firstKey'], ['later keystrokes min', 'min'], ['later keystrokes median', 'median'],
  ['later keystrokes p95', 'p95'], ['later keystrokes max', 'max'],
];
const results = new Map();
for (let run = 0; run < runs; run++) {
  await benchInBrowsers({
    entry,
    css: readFileSync(join(root, 'web', 'src', 'style.css')),
    body: '<main id="app" class="screen" style="width:760px"></main>',
    runArgs: String(replyCount),
    print: (name, r) => {
      if (r.error) { console.log(`${name}: failed: ${r.error}`); return; }
      if (!results.has(name)) results.set(name, []);
      results.get(name).push(r);
      console.log(`${name}: ${replyCount} replies: open to the first ${r.firstCards} cards ${r.open.toFixed(1)} ms first, `
        + `${r.again.toFixed(1)} ms again (median); page of ${r.cards} filled ${r.openFull.toFixed(1)} ms first, ${r.againFull.toFixed(1)} ms again; `
        + `${r.keystrokes} search keystrokes to the first cards: first ${r.firstKey.toFixed(2)} ms; the later ones min ${r.min.toFixed(2)} ms, `
        + `median ${r.median.toFixed(2)} ms, p95 ${r.p95.toFixed(2)} ms, max ${r.max.toFixed(2)} ms`);
    },
    webkit: !args.includes('--no-webkit'),
  });
}
if (runs > 1) {
  for (const [name, list] of results) {
    console.log(`${name}, ${list.length} runs (min / median / max, ms):`);
    for (const [label, key] of figures) {
      const v = list.map((r) => r[key]).sort((a, b) => a - b);
      console.log(`  ${label}: ${v[0].toFixed(1)} / ${v[Math.floor(v.length / 2)].toFixed(1)} / ${v[v.length - 1].toFixed(1)}`);
    }
  }
}
