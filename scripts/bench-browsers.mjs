// Shared by the page benchmarks: bundles a benchmark entry from web/src, serves
// it with the style sheet on 127.0.0.1, and runs it in headless Chromium and,
// when MiniBrowser is installed and an X display is there, in the WebKitGTK
// webview. The entry exports run(...); its result is posted back and handed to
// print(browserName, result), or { error } when it failed.
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// entry: module source; css: style sheet text; body: markup before the
// benchmark's script; runArgs: the arguments of run(), as source text.
export async function benchInBrowsers({ entry, css, body, runArgs, print, webkit = true }) {
  const bundle = await build({
    stdin: { contents: entry, resolveDir: join(root, 'web', 'src'), sourcefile: 'bench-entry.js' },
    bundle: true, format: 'esm', write: false, logLevel: 'warning',
  });
  const benchJs = bundle.outputFiles[0].text;
  const page = `<!doctype html><html lang="en"><head><meta charset="utf-8"><link rel="stylesheet" href="/style.css"></head>
<body>${body}<script type="module">
import { run } from '/bench.js';
run(${runArgs}).then((r) => fetch('/report', { method: 'POST', body: JSON.stringify(r) }),
  (e) => fetch('/report', { method: 'POST', body: JSON.stringify({ error: String(e && e.stack || e) }) }));
</script></body></html>`;

  let onReport = null;
  const server = createServer((req, res) => {
    if (req.url === '/report') {
      let text = '';
      req.on('data', (d) => { text += d; });
      req.on('end', () => { res.end('ok'); if (onReport) onReport(JSON.parse(text)); });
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

  if (webkit) {
    if (!existsSync(miniBrowser)) {
      console.log('WebKitGTK: MiniBrowser not installed, skipped');
    } else if (!process.env.DISPLAY) {
      console.log('WebKitGTK: no X display (run under xvfb-run), skipped');
    } else {
      const got = report();
      const child = spawn(miniBrowser, [url], { stdio: 'ignore' });
      let timer;
      const timeout = new Promise((ok) => { timer = setTimeout(() => ok({ error: 'no answer within 120 s' }), 120000); });
      print('WebKitGTK', await Promise.race([got, timeout]));
      // a pending time-out would keep the process alive for the full 120 s
      clearTimeout(timer);
      child.kill();
    }
  }
  server.close();
}
