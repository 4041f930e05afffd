// Quick Pick keystroke benchmark: 10,000 replies and 500 clips; for each
// keystroke, the time from the input event to the list's 60 rows laid out.
// Prints median and 95th percentile in headless Chromium and, when
// MiniBrowser is installed, in the WebKitGTK webview (needs an X display;
// run under xvfb-run otherwise).
// Usage: node scripts/bench-quickpick.mjs [--replies N] [--clips N] [--no-webkit]
import { createServer } from 'node:http';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, def) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : def);
const replyCount = opt('--replies', 10000);
const clipCount = opt('--clips', 500);
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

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
const bundle = await build({
  stdin: { contents: entry, resolveDir: join(root, 'web', 'src'), sourcefile: 'bench-entry.js' },
  bundle: true, format: 'esm', write: false, logLevel: 'warning',
});
const benchJs = bundle.outputFiles[0].text;
const css = readFileSync(join(root, 'web', 'assets', 'index-CWwrAVTY.css'));
const page = `<!doctype html><html lang="en"><head><meta charset="utf-8"><link rel="stylesheet" href="/style.css"></head>
<body><div id="app" style="width:720px;height:560px"></div><script>
window.__LORVI__ = { label: 'pick', invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) };
</script><script type="module">
import { run } from '/bench.js';
run(${replyCount}, ${clipCount}).then((r) => fetch('/report', { method: 'POST', body: JSON.stringify(r) }),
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
  console.log(`${name}: ${r.keystrokes} keystrokes over ${replyCount} replies and ${clipCount} clips: `
    + `median ${r.median.toFixed(2)} ms, p95 ${r.p95.toFixed(2)} ms, max ${r.max.toFixed(2)} ms`);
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
