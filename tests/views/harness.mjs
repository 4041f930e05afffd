// Shared harness for page view tests: builds the page once, serves web/ on
// 127.0.0.1 and opens it in headless Chromium, optionally with a fake desktop
// command channel (window.__LORVI__) that records every invoke.
//
//   import { openPage, closeAll } from './harness.mjs';
//   after(closeAll);
//   const v = await openPage({ label: 'main', storage: { 'lorvi.setupDone': '1' },
//                              responses: { desktop_info: { os: 'linux', hotkey: 'Control+K' } } });
//   await v.page.click('[data-tab="clips"]');
//   await v.emit('lorvi://clip', { text: 'hi' });
//   assert.deepEqual(await v.calls(), [{ cmd: 'desktop_info', args: {} }]);
//
// openPage options:
//   label      'main' | 'pick' | null (null: a plain browser, no channel)
//   storage    local storage entries set before the page loads
//   session    session storage entries set before the page loads
//   path       path and query to open, default '/' (e.g. '/?tab=settings')
//   responses  command name -> result, or { reject: 'error text' }; unknown commands resolve null
//   keyring    true: identity_load/save/clear keep the identity in the page's
//              local storage (key "__keyring"), as the system keyring would
//   colorScheme, reducedMotion   passed to the browser context
//   blank      true: open an empty page on the same origin instead of the app
// The returned object has page, context, calls(), emit(event, payload),
// respond(cmd, value), importModule(path) and close().
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFile, mkdtemp } from 'node:fs/promises';
import { existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const web = join(root, 'web');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.wav': 'audio/wav',
  '.png': 'image/png',
  '.json': 'application/json',
};

let built = false;
let server = null;
let origin = null;
let browser = null;
let modDir = null;
const modCache = new Map();
const open = new Set();

function buildOnce() {
  if (built) return;
  const r = spawnSync(process.execPath, [join(root, 'scripts', 'build-web.mjs')], { cwd: root, encoding: 'utf8' });
  if (r.status !== 0) throw new Error('page build failed:\n' + r.stderr + r.stdout);
  built = true;
}

async function serve(req, res) {
  const url = new URL(req.url, 'http://x');
  let file;
  if (url.pathname === '/__blank') {
    res.writeHead(200, { 'content-type': types['.html'] });
    res.end('<!doctype html><html lang="en"><head><meta charset="utf-8"></head><body><div id="app"></div></body></html>');
    return;
  }
  if (url.pathname.startsWith('/__mod/')) file = join(modDir, url.pathname.slice('/__mod/'.length));
  else if (url.pathname === '/' || url.pathname === '/add' || url.pathname === '/add/') file = join(web, 'index.html');
  else file = join(web, decodeURIComponent(url.pathname));
  if (!file.startsWith(web) && !(modDir && file.startsWith(modDir))) {
    res.writeHead(403).end();
    return;
  }
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
}

// The bundled modules' folder goes when the run ends, however it ends.
function removeModDir() {
  if (modDir) rmSync(modDir, { recursive: true, force: true });
  modDir = null;
  modCache.clear();
}
process.on('exit', removeModDir);

async function start() {
  buildOnce();
  if (!server) {
    modDir = await mkdtemp(join(tmpdir(), 'lorvi-views-'));
    server = createServer((req, res) => { serve(req, res); });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    origin = `http://127.0.0.1:${server.address().port}`;
  }
  if (!browser) {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  }
}

export function pageOrigin() {
  return origin;
}

// Installed before any page script: the fake command channel.
function fakeChannel({ label, responses, keyring }) {
  const calls = [];
  const handlers = new Map();
  let nextId = 1;
  window.__lorviCalls = calls;
  window.__lorviResponses = responses || {};
  window.__lorviEmit = (event, payload) => {
    let n = 0;
    for (const [, h] of handlers) if (h.event === event) { h.handler({ event, id: 0, payload }); n++; }
    return n;
  };
  window.__LORVI__ = {
    label,
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) });
      if (keyring && cmd === 'identity_load') return Promise.resolve(localStorage.getItem('__keyring'));
      if (keyring && cmd === 'identity_save') return Promise.resolve(void localStorage.setItem('__keyring', args.json));
      if (keyring && cmd === 'identity_clear') return Promise.resolve(void localStorage.removeItem('__keyring'));
      const r = window.__lorviResponses[cmd];
      if (r && typeof r === 'object' && 'reject' in r) return Promise.reject(r.reject);
      return Promise.resolve(r === undefined ? null : JSON.parse(JSON.stringify(r)));
    },
    listen(event, handler) {
      const id = nextId++;
      handlers.set(id, { event, handler });
      return Promise.resolve(() => { handlers.delete(id); });
    },
  };
}

function seedStorage({ storage, session }) {
  if (sessionStorage.getItem('__seeded')) return;
  sessionStorage.setItem('__seeded', '1');
  for (const [k, v] of Object.entries(storage || {})) localStorage.setItem(k, v);
  for (const [k, v] of Object.entries(session || {})) sessionStorage.setItem(k, v);
}

export async function openPage(opts = {}) {
  await start();
  const { label = 'main', storage, session, path = '/', responses, keyring = false, colorScheme = 'light', reducedMotion = 'no-preference', blank = false } = opts;
  const context = await browser.newContext({ colorScheme, reducedMotion, acceptDownloads: true, viewport: { width: 800, height: 700 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(seedStorage, { storage, session });
  if (label) await page.addInitScript(fakeChannel, { label, responses, keyring });
  await page.goto(origin + (blank ? '/__blank' : path));
  const view = {
    page,
    context,
    errors,
    calls: () => page.evaluate(() => window.__lorviCalls || []),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__lorviEmit(e, p), [event, payload]),
    respond: (cmd, value) => page.evaluate(([c, v]) => { window.__lorviResponses[c] = v; }, [cmd, value]),
    // Bundles a page module (path from the repository root) and imports it in
    // the page; its exports land on window.__mods[path].
    importModule: async (rel) => {
      const url = await bundleModule(rel);
      await page.evaluate(async ([u, r]) => {
        window.__mods = window.__mods || {};
        window.__mods[r] = await import(u);
      }, [url, rel]);
    },
    close: async () => {
      open.delete(view);
      await context.close();
    },
  };
  open.add(view);
  return view;
}

async function bundleModule(rel) {
  if (modCache.has(rel)) return modCache.get(rel);
  const src = join(root, rel);
  if (!existsSync(src)) throw new Error('no module ' + rel);
  const name = rel.replace(/[^a-z0-9]+/gi, '_') + '.js';
  await build({ entryPoints: [src], bundle: true, format: 'esm', outfile: join(modDir, name), logLevel: 'warning' });
  const url = '/__mod/' + name;
  modCache.set(rel, url);
  return url;
}

export async function closeAll() {
  for (const v of Array.from(open)) await v.close();
  if (browser) await browser.close();
  browser = null;
  if (server) await new Promise((ok) => server.close(ok));
  server = null;
  removeModDir();
}
