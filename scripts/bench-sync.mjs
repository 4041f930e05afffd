// Sync engine benchmark: a library of 10,000 replies (in 12 folders) and a
// history of 500 clips, against the stand-in sync service on loopback.
// Prints min / median / max in ms of
//   - the first push into an empty account (a new account each round),
//   - the first pull into a newly joined device (a new device each round),
//   - a run with no change (commit alone, which is all the run does locally
//     before it asks the service), and a whole run with no change,
// in node, in headless Chromium and, when MiniBrowser is installed and an X
// display is there, in the WebKitGTK webview (run under xvfb-run -a). In the
// browsers the state is kept in IndexedDB and the library and history files in
// local storage, as on the desktop (the files are written with every saved
// page of a pull); in node both are kept in memory as JSON text.
// Usage: node scripts/bench-sync.mjs [--replies N] [--clips N] [--rounds N] [--no-webkit]
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { build } from 'esbuild';
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { root } from './bench-browsers.mjs';

const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const webkitTimeoutMs = 900000; // a first push of 10,000 records into IndexedDB takes a while
import { startSyncServer } from '../tests/standins/sync-server.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : dflt);
const replies = opt('--replies', 10000);
const clips = opt('--clips', 500);
const rounds = opt('--rounds', 3);

// Runs unchanged in node and in the browsers.
const entry = `
import { SyncEngine } from './sync/accounts.js';
import { IdbStateStore, MemoryStore, MemoryMediaStore } from './sync/state-store.js';

const words = 'order shipping return refund tracking number parcel delivery invoice receipt thanks please hello sorry delay address payment card account password reset update weekend monday price discount coupon size colour stock available warranty repair café'.split(' ');
let seed = 7;
const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
const phrase = (n) => Array.from({ length: n }, () => words[rnd(words.length)]).join(' ');

function data(replyCount, clipCount) {
  const folders = Array.from({ length: 12 }, (_, i) => ({ id: 'f' + i, name: 'Folder ' + phrase(1), color: 'sky' }));
  const replies = Array.from({ length: replyCount }, (_, i) => ({
    id: 'r' + i.toString(36).padStart(6, '0'), folderId: 'f' + (i % 12), title: phrase(3), kind: 'text',
    text: 'Hi {Name}, ' + phrase(25) + ' {date+2} ' + phrase(10), createdAt: 1700000000000 + i, updatedAt: 1700000000000 + i,
    ...(i % 10 === 0 ? { more: [phrase(12), phrase(8)] } : {}),
  }));
  const now = Date.now();
  const clips = Array.from({ length: clipCount }, (_, i) => ({
    id: 'c' + i.toString(36).padStart(6, '0'), text: phrase(12), at: now - i * 60000, kind: 'text', source: 'desktop',
    ...(i % 25 === 0 ? { pinned: true } : {}),
  }));
  return { library: { version: 2, updatedAt: 1, folders, replies }, history: { version: 1, clips, keepDays: 30, updatedAt: 1 } };
}

let storeNo = 0;
const saveTimes = [];
// Times every state and file save, so the report can tell their share of a run.
async function timing(work) {
  const t = performance.now();
  try {
    return await work();
  } finally {
    saveTimes.push(performance.now() - t);
  }
}
function timed(store) {
  return {
    load: () => store.load(),
    clear: () => store.clear(),
    save: (v) => timing(() => store.save(v)),
    saveChanges: (v, c) => timing(() => store.saveChanges(v, c)),
  };
}
// In node the state is kept as JSON text of its changes, as a store that writes them out would.
function textStore() {
  const entries = new Map();
  let header = null;
  return {
    load: async () => null,
    save: async (v) => { header = JSON.stringify(v); },
    saveChanges: async (v, c) => {
      const { known, pending, uploaded, fileKeys, retry, sizes, ...rest } = v;
      header = JSON.stringify(rest);
      for (const [map, ids] of c.maps) for (const id of ids) entries.set(map + id, JSON.stringify(v[map][id] ?? null));
    },
    clear: async () => { header = null; entries.clear(); },
  };
}
// The library and history files, as the page writes them: JSON text with a mark, in local storage.
function filesStore(n) {
  const marks = { library: '', history: '' };
  const texts = {};
  const ls = typeof localStorage !== 'undefined' ? localStorage : null;
  return {
    mark: (name) => marks[name],
    renew: (name) => { marks[name] = Math.random().toString(36).slice(2); return marks[name]; },
    failed: () => false,
    write: (name, value) => timing(async () => {
      const text = JSON.stringify({ ...value, syncMark: marks[name] });
      if (ls) ls.setItem('bench.' + n + '.' + name, text);
      else texts[name] = text;
    }),
  };
}
function stores() {
  const idb = typeof indexedDB !== 'undefined';
  const n = storeNo++;
  return {
    identity: new MemoryStore(),
    state: timed(idb ? new IdbStateStore(indexedDB, 'bench-state-' + n) : textStore()),
    media: new MemoryMediaStore(),
    files: filesStore(n),
  };
}
const took = () => saveTimes.splice(0).reduce((a, b) => a + b, 0);

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1], n: s.length };
};

export async function run({ baseUrl, replyCount, clipCount, rounds }) {
  const opts = { baseUrl };
  const push = [];
  const pull = [];
  const commit = [];
  const idle = [];
  const pushSaves = [];
  const pullSaves = [];
  for (let r = 0; r < rounds; r++) {
    if (typeof localStorage !== 'undefined') localStorage.clear();
    const a = data(replyCount, clipCount);
    const { engine } = await SyncEngine.turnOn(opts, stores(), 'Bench', 'linux');
    took();
    let t = performance.now();
    const first = await engine.sync(a.library, a.history);
    push.push(performance.now() - t);
    pushSaves.push(took());
    if (first.pushed !== replyCount + clipCount + 13) throw new Error('pushed ' + first.pushed);
    if (typeof localStorage !== 'undefined') localStorage.clear();

    const bStores = stores();
    const handle = await SyncEngine.startLink(opts, bStores, 'Bench B', 'linux', { pollMs: 5 });
    const joined = handle.wait();
    await engine.approveLink(handle.qr);
    const b = await joined;
    const lib = { version: 2, updatedAt: 1, folders: [], replies: [] };
    const hist = { version: 1, clips: [], keepDays: 30, updatedAt: 1 };
    took();
    t = performance.now();
    await b.sync(lib, hist);
    pull.push(performance.now() - t);
    pullSaves.push(took());
    if (lib.replies.length !== replyCount || hist.clips.length !== clipCount) throw new Error('pull incomplete');

    if (r === rounds - 1) {
      // What the page does 800 ms after every save when nothing synced changed.
      for (let i = 0; i < 30; i++) {
        t = performance.now();
        const n = await engine.commit(a.library, a.history);
        commit.push(performance.now() - t);
        if (n) throw new Error('commit found changes');
      }
      for (let i = 0; i < 10; i++) {
        t = performance.now();
        await engine.sync(a.library, a.history);
        idle.push(performance.now() - t);
      }
    }
  }
  return {
    push: stats(push), pull: stats(pull), commit: stats(commit), idle: stats(idle),
    pushSaves: stats(pushSaves), pullSaves: stats(pullSaves),
  };
}
`;

const fmt = (s) => `min ${s.min.toFixed(1)}  median ${s.median.toFixed(1)}  max ${s.max.toFixed(1)}  (n=${s.n})`;
function print(where, r) {
  if (r.error) {
    console.log(`${where}: failed: ${r.error}`);
    return;
  }
  console.log(`${where} (${replies} replies, ${clips} clips), ms:`);
  console.log(`  first push to an empty account   ${fmt(r.push)}`);
  console.log(`    of which saves                 ${fmt(r.pushSaves)}`);
  console.log(`  first pull into a new device     ${fmt(r.pull)}`);
  console.log(`    of which saves (files, state)  ${fmt(r.pullSaves)}`);
  console.log(`  run with no change: commit       ${fmt(r.commit)}`);
  console.log(`  run with no change: whole run    ${fmt(r.idle)}`);
}

// Like bench-browsers.mjs, with a longer wait for the webview: serves the
// bundled entry, runs it in headless Chromium and in MiniBrowser, and prints
// what each posts back.
async function inBrowsers(source, runArgsValue, webkit) {
  const out = await build({
    stdin: { contents: source, resolveDir: join(root, 'web', 'src'), sourcefile: 'bench-entry.js' },
    bundle: true, format: 'esm', write: false, logLevel: 'warning',
  });
  const js = out.outputFiles[0].text;
  const page = `<!doctype html><html lang="en"><head><meta charset="utf-8"></head><body><script type="module">
import { run } from '/bench.js';
run(${JSON.stringify(runArgsValue)}).then((r) => fetch('/report', { method: 'POST', body: JSON.stringify(r) }),
  (e) => fetch('/report', { method: 'POST', body: JSON.stringify({ error: String(e && e.stack || e) }) }));
</script></body></html>`;
  let onReport = null;
  const http = createServer((req, res) => {
    if (req.url === '/report') {
      let text = '';
      req.on('data', (d) => { text += d; });
      req.on('end', () => { res.end('ok'); onReport?.(JSON.parse(text)); });
      return;
    }
    const f = { '/': ['text/html', page], '/bench.js': ['text/javascript', js] }[req.url];
    if (!f) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': f[0] + '; charset=utf-8' });
    res.end(f[1]);
  });
  await new Promise((ok) => http.listen(0, '127.0.0.1', ok));
  const url = `http://127.0.0.1:${http.address().port}/`;
  const report = (ms) => new Promise((ok) => {
    onReport = ok;
    setTimeout(() => ok({ error: `no answer within ${ms / 1000} s` }), ms).unref();
  });
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const tab = await browser.newPage();
  const got = report(webkitTimeoutMs);
  await tab.goto(url);
  print('Chromium', await got);
  await browser.close();
  if (webkit) {
    if (!existsSync(miniBrowser)) console.log('WebKitGTK: MiniBrowser not installed, skipped');
    else if (!process.env.DISPLAY) console.log('WebKitGTK: no X display (run under xvfb-run -a), skipped');
    else {
      const wk = report(webkitTimeoutMs);
      const child = spawn(miniBrowser, [url], { stdio: 'ignore' });
      print('WebKitGTK', await wk);
      child.kill();
    }
  }
  http.close();
}

spawnSync(process.execPath, [join(root, 'scripts', 'build-web.mjs')], { stdio: 'inherit' });
const server = await startSyncServer({ port: 0 });
const runArgs = { baseUrl: server.url, replyCount: replies, clipCount: clips, rounds };
try {
  // node: the same entry, bundled for node.
  const dir = mkdtempSync(join(tmpdir(), 'lorvi-bench-sync-'));
  const out = await build({
    stdin: { contents: entry, resolveDir: join(root, 'web', 'src'), sourcefile: 'bench-entry.js' },
    bundle: true, format: 'esm', platform: 'node', write: false, logLevel: 'warning',
  });
  const file = join(dir, 'bench.mjs');
  writeFileSync(file, out.outputFiles[0].text);
  const mod = await import(pathToFileURL(file).href);
  try {
    print('node', await mod.run(runArgs));
  } catch (e) {
    print('node', { error: String(e?.stack || e) + (e?.cause ? `\ncause: ${e.cause?.stack || e.cause}` : '') });
  }

  await inBrowsers(entry, runArgs, !args.includes('--no-webkit'));
} finally {
  await server.close();
}
