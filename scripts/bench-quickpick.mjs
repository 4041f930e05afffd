// Quick Pick keystroke benchmark: 10,000 replies and 500 clips; for each
// keystroke, the time from the input event to the list's 60 rows laid out.
// Prints median and 95th percentile in headless Chromium and, when
// MiniBrowser is installed, in the WebKitGTK webview (needs an X display;
// run under xvfb-run otherwise).
// Usage: node scripts/bench-quickpick.mjs [--replies N] [--clips N] [--no-webkit]
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { benchInBrowsers, root } from './bench-browsers.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : def);
const replyCount = opt('--replies', 10000);
const clipCount = opt('--clips', 500);

spawnSync(process.execPath, [join(root, 'scripts', 'build-web.mjs')], { stdio: 'inherit' });

const entry = `
import { mountQuickPick } from './library/quickpick.js';
const words = 'order shipping return refund tracking number parcel delivery invoice receipt thanks please hello sorry delay address payment card account password reset update weekend monday price discount coupon size colour stock available warranty repair'.split(' ');
let seed = 7;
const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
const phrase = (n) => Array.from({ length: n }, () => words[rnd(words.length)]).join(' ');
export async function run(replyCount, clipCount) {
  const folders = Array.from({ length: 12 }, (_, i) => ({ id: 'f' + i, name: 'Folder ' + phrase(1), color: 'sky' }));
  const replies = Array.from({ length: replyCount }, (_, i) => ({
    id: 'r' + i, folderId: 'f' + (i % 12), title: phrase(3), kind: 'text', createdAt: 1, updatedAt: 1,
    text: 'Hi {Name}, ' + phrase(25) + ' {date+2} ' + phrase(10) + (i % 7 === 0 ? ' {Size: S | M | L}' : ''),
    ...(i % 10 === 0 ? { more: [phrase(12), phrase(8)] } : {}), ...(i % 50 === 0 ? { pinned: true } : {}),
    ...(i % 5 === 0 ? { shortcut: 'sc' + i } : {}),
  }));
  const clips = Array.from({ length: clipCount }, (_, i) => ({ id: 'c' + i, text: phrase(15), at: 1e12 - i }));
  localStorage.setItem('lorvi.file.library.json', JSON.stringify({ version: 2, updatedAt: 1, folders, replies }));
  localStorage.setItem('lorvi.file.history.json', JSON.stringify({ version: 1, clips, keepDays: 30, updatedAt: 1 }));
  const app = document.getElementById('app');
  mountQuickPick(app, {});
  while (!document.querySelector('#pick-list li')) await new Promise((r) => setTimeout(r, 20));
  const input = document.querySelector('[data-search]');
  const list = document.getElementById('pick-list');
  const times = [];
  const step = (value) => {
    input.value = value;
    const t0 = performance.now();
    input.dispatchEvent(new Event('input', { bubbles: true }));
    void list.offsetHeight; // style and layout of the new rows
    times.push(performance.now() - t0);
  };
  const queries = ['please send the tracking', 'refund order', 'hello', 'xyz nothing', 'folder ord', 'sc10'];
  for (let round = 0; round < 3; round++) {
    for (const q of queries) {
      for (let i = 1; i <= q.length; i++) step(q.slice(0, i));
      for (let i = q.length - 1; i >= 0; i--) step(q.slice(0, i));
    }
  }
  times.sort((a, b) => a - b);
  const pct = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  return { keystrokes: times.length, median: pct(0.5), p95: pct(0.95), max: times[times.length - 1],
    rows: document.querySelectorAll('#pick-list .pick-row').length };
}
`;
await benchInBrowsers({
  entry,
  css: readFileSync(join(root, 'web', 'assets', 'index-CWwrAVTY.css')),
  body: `<div id="app" style="width:720px;height:560px"></div><script>
window.__LORVI__ = { label: 'pick', invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) };
</script>`,
  runArgs: `${replyCount}, ${clipCount}`,
  print: (name, r) => {
    if (r.error) { console.log(`${name}: failed: ${r.error}`); return; }
    console.log(`${name}: ${r.keystrokes} keystrokes over ${replyCount} replies and ${clipCount} clips: `
      + `median ${r.median.toFixed(2)} ms, p95 ${r.p95.toFixed(2)} ms, max ${r.max.toFixed(2)} ms`);
  },
  webkit: !args.includes('--no-webkit'),
});
