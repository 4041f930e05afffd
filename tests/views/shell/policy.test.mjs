// The page under the program's content security policy: the bundle runs, an
// inline script does not, and the page cannot reach origins outside the list.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { chromium } from 'playwright-core';
import { root } from '../harness.mjs';
import settings from '../../../config/build-settings.json' with { type: 'json' };

// The same policy the native shell sends with index.html (checked there byte for byte).
const policy = [
  "default-src 'self'", "img-src 'self' blob: data:", "media-src 'self' blob: data:",
  "style-src 'self' 'unsafe-inline'", "font-src 'self' data:",
  `connect-src 'self' ipc: http://ipc.localhost ws://localhost:5363 https://${settings.syncHost} wss://${settings.syncHost} http://localhost:8787 ws://localhost:8787`,
].join('; ');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

let browser;
let server;
after(async () => {
  await browser?.close();
  server?.close();
});

test('the page runs under the policy; inline scripts and foreign origins are refused', async () => {
  const web = join(root, 'web');
  server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    try {
      let body = await readFile(join(web, path === '/' ? 'index.html' : path));
      if (path === '/') {
        // An inline script slipped into the start file must not run.
        body = Buffer.from(body.toString().replace('</body>', '<script>window.inlineRan = true</script></body>'));
      }
      res.writeHead(200, {
        'Content-Type': types[extname(path || '.html')] || 'text/html',
        ...(path === '/' ? { 'Content-Security-Policy': policy } : {}),
      });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  const violations = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  await page.goto(origin + '/');
  await page.waitForFunction(() => document.getElementById('app').children.length > 0);
  assert.equal(await page.evaluate(() => window.inlineRan), undefined);
  const blocked = await page.evaluate(() => fetch('http://127.0.0.2:9/x').then(() => false, () => true));
  assert.equal(blocked, true);
  const styled = await page.evaluate(() => {
    const d = document.createElement('div');
    d.setAttribute('style', 'width: 7px');
    document.body.append(d);
    return getComputedStyle(d).width;
  });
  assert.equal(styled, '7px', 'inline style attributes still apply');
  assert.ok(violations.some((v) => /inline/i.test(v) || /script/i.test(v)), violations.join('\n'));
});
