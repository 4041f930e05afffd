// The sync client inside a real browser talking to the stand-in on another
// origin: the preflight with Authorization, the exposed service headers and the
// browser's own WebSocket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { missingPrerequisite } from '../../support/prerequisite.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const haveChromium = existsSync('/usr/bin/chromium');
let sync;
let site;
let browser;
let page;

before(async () => {
  if (!haveChromium) return;
  sync = await startSyncServer({ port: 0 });
  const bundle = await build({
    stdin: {
      contents: "export * from './web/src/sync/api.js'; export * as formats from './web/src/sync/crypto.js'; export * from './web/src/base/helpers.js';",
      resolveDir: root, loader: 'js',
    },
    bundle: true, format: 'esm', write: false, logLevel: 'warning',
  });
  const js = bundle.outputFiles[0].text;
  site = http.createServer((req, res) => {
    if (req.url === '/sync.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(js);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><meta charset="utf-8"><title>sync</title>');
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const { chromium } = await import('playwright-core');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${site.address().port}/`);
});

after(async () => {
  await browser?.close();
  await sync?.close();
  await new Promise((r) => (site ? site.close(r) : r()));
});

test('cross-origin calls, exposed headers and the live socket in the browser', async (t) => {
  if (!haveChromium) return missingPrerequisite(t, 'Chromium is not installed at /usr/bin/chromium');
  sync.faults.capacityLow = true;
  const result = await page.evaluate(async (base) => {
    const m = await import('/sync.js');
    const f = m.formats;
    const api = new m.SyncApi({ baseUrl: base, connect: m.openSocket });
    const dev = f.newDevice('Browser', 'web');
    const accountId = f.randomB64Id(16);
    const vk = f.newVaultKey();
    const secret = f.newRecoverySecret();
    const rec = f.recoveryKeyPair(secret);
    const time = Date.now();
    const sig = m.base64urlEncode(f.ed25519Sign(m.utf8Encode(f.signedText('create', accountId, dev.record.id, time)), dev.sign.seed));
    const reply = await api.createAccount({
      accountId, device: dev.record,
      recovery: { verifier: m.base64urlEncode(f.recoveryVerifier(secret)), sealKey: m.base64urlEncode(rec.publicKey) },
      keys: [f.keyEntry(1, dev.record.id, dev.record.sealKey, vk), f.keyEntry(1, 'recovery', m.base64urlEncode(rec.publicKey), vk)],
      time, sig,
    });
    api.use({ accountId, deviceId: dev.record.id, signSecret: m.base64urlEncode(dev.sign.seed) }, reply);
    const capacity = api.capacityLow;
    const frames = [];
    const url = await api.socketUrl('/live', true);
    await new Promise((resolve) => {
      const s = api.connect(url, { message: (t) => frames.push(t), close: () => frames.push('closed') });
      setTimeout(resolve, 300);
      window.liveSocket = s;
    });
    const body = m.base64urlEncode(f.sealRecord(f.recordKey(vk), 'r1', 'library', m.utf8Encode('{}')));
    await api.push([{ id: 'r1', lane: 'library', ts: '0000000000001-0000-x', kv: 1, body }]);
    await new Promise((r) => setTimeout(r, 300));
    // An expired session is renewed inside the browser as well.
    api.expires = Date.now();
    const page1 = await api.pull(0);
    window.syncApi = api;
    return { capacity, frames, envelopes: page1.envelopes.length, url };
  }, sync.url);
  assert.equal(result.capacity, true);
  assert.match(result.url, /^ws:\/\/localhost:\d+\/v1\/live\?token=/);
  assert.deepEqual(result.frames, ['{"seq":1}']);
  assert.equal(result.envelopes, 1);

  sync.faults.capacityLow = false;
  sync.faults.failNext = { status: 429, error: 'slow-down', retryAfter: '90' };
  const err = await page.evaluate(async () => {
    try {
      await window.syncApi.devices();
      return null;
    } catch (e) {
      return { name: e.name, status: e.status, code: e.code, retryAfter: e.retryAfter, low: window.syncApi.capacityLow };
    }
  });
  assert.deepEqual(err, { name: 'SyncError', status: 429, code: 'slow-down', retryAfter: 90, low: false });

  // The network failing is told apart from every other error.
  const offline = await page.evaluate(async () => {
    const m = await import('/sync.js');
    const api = new m.SyncApi({ baseUrl: 'http://127.0.0.1:9' });
    try {
      await api.pollLink('abcdefghijklmnop');
      return null;
    } catch (e) {
      return { type: e.constructor.name, network: m.isNetworkError(e) };
    }
  });
  assert.deepEqual(offline, { type: 'TypeError', network: true });
});
