// Sync from Settings in Chromium while the sync service goes away: the status
// line follows the live socket (offline once it stays down, synced again when
// the service is back, without a local change), and sync can be turned off on
// this device with the service gone for good.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeAll } from '../harness.mjs';
import { openSettings, turnOnSync, statusNote as note, waitNote } from './sync-page.mjs';
import { startSyncServer } from '../../standins/sync-server.mjs';
import { startSyncProxy } from '../../standins/sync-proxy.mjs';

const server = await startSyncServer({ port: 0 });
after(async () => {
  await closeAll();
  await server.close();
});


test('the status line follows the service going and coming back; turning off works with it gone', async () => {
  // The page reaches the service through a proxy: closing the proxy is the
  // service going away, a new one on the same port its coming back.
  let proxy = await startSyncProxy(server.url);
  const { port } = new URL(proxy.url);
  const v = await openSettings(proxy.url);
  const { page } = v;
  await turnOnSync(page);
  assert.ok(await page.$('[data-sync-status] .lamp.on'));

  // The service goes away; nothing changes here. The live socket's first
  // tries fail, and the line says so.
  await proxy.close();
  await waitNote(page, 'Offline, will sync when back');
  assert.equal(await page.$('[data-sync-status] .lamp.on'), null);

  // It comes back: the socket connects again and a run follows at once,
  // though nothing changed here.
  proxy = await startSyncProxy(server.url, { port: Number(port) });
  const runs = () => proxy.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/v1/log')).length;
  await waitNote(page, 'Synced just now', 40000);
  assert.ok(runs() >= 1);
  assert.ok(await page.$('[data-sync-status] .lamp.on'));
  await proxy.close();

  // Turned off with the service gone for good.
  await page.click('[data-sync="off"]');
  await page.click('dialog[open] [data-act="off"]');
  await page.waitForSelector('dialog[open][aria-label="Sync Is Off on This Device"]');
  const text = await page.$eval('dialog[open][aria-label="Sync Is Off on This Device"] p', (p) => p.textContent.replace(/\u00a0/g, ' '));
  assert.equal(text, 'Lorvi couldn’t reach the sync server, so this device is still listed in Devices on your other devices. Remove it there when you can.');
  await page.click('dialog[open][aria-label="Sync Is Off on This Device"] [data-act="close"]');
  await page.waitForSelector('[data-sync="on"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('__keyring')), null, 'the identity is forgotten');
  assert.equal(await note(page), '');
});
