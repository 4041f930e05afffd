// Library tab benchmark: 10,000 replies. Prints the time from mounting the tab
// to its first 120 cards laid out, and per search keystroke the time from the
// input event to the new cards laid out (the 60 ms typing pause left out), in
// headless Chromium and, when MiniBrowser is installed, in the WebKitGTK
// webview (needs an X display; run under xvfb-run otherwise).
// Usage: node scripts/bench-libtab.mjs [--replies N] [--no-webkit]
import { createServer } from 'node:http';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const replyCount = args.includes('--replies') ? Number(args[args.indexOf('--replies') + 1]) : 10000;
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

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
  const mount = () => {
    const t0 = performance.now();
    const un = mountLibraryTab(el, app);
    void el.offsetHeight;
    return [performance.now() - t0, un];
  };
  const [open, un1] = mount();
  const again = [];
  let un = un1;
  for (let i = 0; i < 5; i++) {
    un();
    const [t, u] = mount();
    again.push(t);
    un = u;
  }
  again.sort((a, b) => a - b);
  const cards = el.querySelectorAll('.lib-grid .reply').length;
  const input = el.querySelector('[data-search]');
  const times = [];
  const step = (value) => {
    input.value = value;
    const s = performance.now();
    input.dispatchEvent(new Event('input', { bubbles: true }));
    if (pending) { const fn = pending; pending = null; fn(); }
    void el.offsetHeight;
    times.push(performance.now() - s);
  };
  const queries = ['please send the tracking', 'refund order', 'hello', 'xyz nothing', 'cafe', 'sc10'];
  for (const q of queries) {
    for (let i = 1; i <= q.length; i++) step(q.slice(0, i));
    for (let i = q.length - 1; i >= 0; i--) step(q.slice(0, i));
  }
  times.sort((a, b) => a - b);
  const pct = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  return { open, again: again[2], cards, keystrokes: times.length, median: pct(0.5), p95: pct(0.95), max: times[times.length - 1] };
}
`;
const bundle = await build({
  stdin: { contents: entry, resolveDir: join(root, 'web', 'src'), sourcefile: 'bench-entry.js' },
  bundle: true, format: 'esm', write: false, logLevel: 'warning',
});
const benchJs = bundle.outputFiles[0].text;
const css = readFileSync(join(root, 'web', 'src', 'style.css'));
const page = `<!doctype html><html lang="en"><head><meta charset="utf-8"><link rel="stylesheet" href="/style.css"></head>
<body><main id="app" class="screen" style="width:760px"></main><script type="module">
import { run } from '/bench.js';
run(${replyCount}).then((r) => fetch('/report', { method: 'POST', body: JSON.stringify(r) }),
  (e) => fetch('/report', { method: 'POST', body: JSON.stringify({ error: String(e && e.stack || e) }) }));
</script></body></html>`;

let onReport = null;
const server = createServer((req, res) => {
  if (req.url === '/report') {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => { res.end('ok'); if (onReport) onReport(JSON.parse(body)); });
    return;
  }
  const files = { '/': ['text/html', page], '/bench.js': ['text/javascript', benchJs], '/style.css': ['text/css', css] };
  const f = files[req.url];
  if (!f) { res.writeHead(404).end(); return; }
  res.writeHead(200, { 'content-type': f[0] + '; charset=utf-8' });
  res.end(f[1]);
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const url = `http://127.0.0.1:${server.address().port}/`;
const report = () => new Promise((ok) => { onReport = ok; });

function print(name, r) {
  if (r.error) { console.log(`${name}: failed: ${r.error}`); return; }
  console.log(`${name}: ${replyCount} replies: open to ${r.cards} cards ${r.open.toFixed(1)} ms first, ${r.again.toFixed(1)} ms again (median); `
    + `${r.keystrokes} search keystrokes: median ${r.median.toFixed(2)} ms, p95 ${r.p95.toFixed(2)} ms, max ${r.max.toFixed(2)} ms`);
}

{
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const p = await browser.newPage();
  const got = report();
  await p.goto(url);
  print('Chromium', await got);
  await browser.close();
}

if (!args.includes('--no-webkit')) {
  if (!existsSync(miniBrowser)) {
    console.log('WebKitGTK: MiniBrowser not installed, skipped');
  } else if (!process.env.DISPLAY) {
    console.log('WebKitGTK: no X display (run under xvfb-run), skipped');
  } else {
    const got = report();
    const child = spawn(miniBrowser, [url], { stdio: 'ignore' });
    const timeout = new Promise((ok) => setTimeout(() => ok({ error: 'no answer within 120 s' }), 120000));
    print('WebKitGTK', await Promise.race([got, timeout]));
    child.kill();
  }
}
server.close();
