// Measures sealing and opening of sync records: 10,000 records of 300 bytes.
// Prints records per second for node and, with --webview, for the WebKitGTK
// webview the desktop program uses (run under X, e.g. xvfb-run -a).
// Usage: node scripts/bench-sync-crypto.mjs [--webview] [--count N]
import http from 'node:http';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const ci = args.indexOf('--count');
const count = ci >= 0 ? Number(args[ci + 1]) : 10000;

// The measurement itself; runs unchanged in node and in the webview.
const benchSource = `
import { newVaultKey, openRecord, recordKey, sealRecord } from './web/src/sync/crypto.js';
export function bench(count) {
  const key = recordKey(newVaultKey());
  const data = new Uint8Array(300).map((_, i) => i & 0xff);
  const sealed = new Array(count);
  let t0 = performance.now();
  for (let i = 0; i < count; i++) sealed[i] = sealRecord(key, 'rec' + i, 'library', data);
  const sealMs = performance.now() - t0;
  t0 = performance.now();
  for (let i = 0; i < count; i++) openRecord(key, 'rec' + i, 'library', sealed[i]);
  const openMs = performance.now() - t0;
  return { count, sealPerSec: Math.round(count / (sealMs / 1000)), openPerSec: Math.round(count / (openMs / 1000)), sealMs, openMs };
}
`;

const show = (where, r) => console.log(
  `${where}: ${r.count} records of 300 bytes: seal ${r.sealPerSec} records/s (${r.sealMs.toFixed(0)} ms), ` +
  `open ${r.openPerSec} records/s (${r.openMs.toFixed(0)} ms)`);

async function bundle(format) {
  const out = await build({
    stdin: { contents: benchSource, resolveDir: root, sourcefile: 'bench.js', loader: 'js' },
    bundle: true, format, write: false, target: ['safari16', 'chrome110'], logLevel: 'warning',
    globalName: format === 'iife' ? 'syncBench' : undefined,
  });
  return out.outputFiles[0].text;
}

const nodeModule = await import('data:text/javascript;base64,' + Buffer.from(await bundle('esm')).toString('base64'));
show('node', nodeModule.bench(count));

if (args.includes('--webview')) {
  const browser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
  if (!existsSync(browser) || !process.env.DISPLAY) {
    console.log('webview: skipped (needs WebKitGTK 4.1 MiniBrowser and an X display)');
    process.exit(0);
  }
  const script = await bundle('iife');
  const page = `<!doctype html><meta charset="utf-8"><script>${script}
    const r = syncBench.bench(${count});
    fetch('/result', { method: 'POST', body: JSON.stringify(r) });</script>`;
  const result = await new Promise((resolveResult, reject) => {
    const server = http.createServer((req, res) => {
      if (req.method === 'POST' && req.url === '/result') {
        let body = '';
        req.on('data', (c) => { body += c; });
        req.on('end', () => {
          res.end('ok');
          server.close();
          resolveResult(JSON.parse(body));
        });
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page);
    });
    server.listen(0, '127.0.0.1', () => {
      const child = spawn(browser, [`http://127.0.0.1:${server.address().port}/`], { stdio: 'ignore' });
      const timer = setTimeout(() => {
        child.kill();
        reject(new Error('webview: no result within 120 s'));
      }, 120000);
      child.on('exit', () => clearTimeout(timer));
      server.on('close', () => {
        clearTimeout(timer);
        child.kill();
      });
    });
  });
  show('webview (WebKitGTK)', result);
}
