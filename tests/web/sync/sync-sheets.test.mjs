// The Settings Sync group for each state, the kit text and the devices list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  syncGroupHtml, kitText, devicesListHtml, qrSvg, kitFromText, recoverInput, companyName,
} from '../../../web/src/sync/sheets.js';
import buildSettings from '../../../config/build-settings.json' with { type: 'json' };

const acts = (html) => [...html.matchAll(/data-sync="([a-z]+)"/g)].map((m) => m[1]);

test('the Sync group in each state', () => {
  const on = (extra) => ({ on: true, status: 'synced', capacityLow: false, offReason: null, lastAt: 0, ...extra });
  const synced = syncGroupHtml(on(), 'Synced just now');
  assert.deepEqual(acts(synced), ['link', 'devices', 'off', 'delete']);
  assert.match(synced, /<span class="lamp on"/);
  assert.match(synced, /Sync Is On<\/span><span class="row-note">Synced just now</);
  assert.doesNotMatch(synced, /near its daily limit/);

  const busy = syncGroupHtml(on({ status: 'busy', capacityLow: true }), 'Server busy, will try again');
  assert.match(busy, /<span class="lamp"/, 'the lamp is lit only when synced');
  assert.match(busy, /The sync server is near its daily limit\. Your devices keep working and catch up&nbsp;later\./);
  assert.match(syncGroupHtml(on({ status: 'error' }), '<b>x</b>'), /&lt;b&gt;x&lt;\/b&gt;/);

  const off = (offReason) => syncGroupHtml({ on: false, status: 'off', capacityLow: false, offReason, lastAt: 0 }, 'Off');
  assert.deepEqual(acts(off(null)), ['on', 'join', 'recover']);
  assert.doesNotMatch(off(null), /role="status"/);
  assert.match(off(null), /the server stores sealed records it can’t&nbsp;open\./);
  assert.match(off('deleted'), /role="status">Sync turned off here because the sync account was deleted from another device\./);
  assert.match(off('unlinked'), /role="status">Sync turned off here because another device unlinked this one\./);
});

test('the kit text: six lines, each ended by a line feed', () => {
  const text = kitText({ accountId: 'A'.repeat(22), code: 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345' });
  const lines = text.split('\n');
  assert.equal(lines.length, 7);
  assert.equal(lines[6], '');
  assert.deepEqual(lines.slice(0, 5), ['Lorvi Recovery Kit', '', 'Account: ' + 'A'.repeat(22), 'Recovery code: ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345', '']);
  assert.equal(companyName, buildSettings.companyName);
  assert.ok(lines[5].endsWith(`nobody can read them, including ${buildSettings.companyName}.`));
});

test('a pasted kit, its QR text or its parts give the account and the code', () => {
  const account = 'AbCd-Ef_GhIjKlMnOpQrSt';
  const code = '008J-4CT4-ANK7-F24S-NAXW-SQFE-ZWN3';
  const kit = kitText({ accountId: account, code });
  const both = { accountId: account, code };
  const qr = `lorvi:recover:${account}:${code.replace(/-/g, '')}`;
  const cases = [
    // [account field, code field, what is sent]
    [kit, '', both],
    ['', kit, both],
    [kit.replace(/\n/g, ''), '', both], // a one-line field drops the line breaks
    [kit.replace(/\n/g, ' '), 'anything', both],
    [qr, '', { accountId: account, code: code.replace(/-/g, '') }],
    ['', `  ${qr}  `, { accountId: account, code: code.replace(/-/g, '') }],
    [` ${account} `, 'Recovery code: ' + code, { accountId: ` ${account} `, code }],
    [account, code.toLowerCase(), { accountId: account, code: code.toLowerCase() }],
    ['', '', { missing: 'both' }],
    [' ', code, { missing: 'account' }],
    [account, '  ', { missing: 'code' }],
    ['Account: ' + account, '', { missing: 'code' }],
  ];
  for (const [a, c, want] of cases) assert.deepEqual(recoverInput(a, c), want, JSON.stringify([a, c]));
  assert.deepEqual(kitFromText('hello'), { accountId: undefined, code: undefined });
});

test('devices: most recently seen first, this one badged without Unlink, names escaped', () => {
  const now = 10_000_000_000;
  const html = devicesListHtml([
    { id: 'p', name: 'Phone', platform: 'ios', lastSeen: now - 30 * 3600000 },
    { id: 'me', name: 'Lorvi on Linux', platform: 'linux', lastSeen: now - 10000 },
    { id: 'x', name: '<i>Tab</i>', platform: 'tv', lastSeen: now - 120000 },
  ], 'me', now);
  const names = [...html.matchAll(/class="device-name"><bdi>([^<]*)<\/bdi>/g)].map((m) => m[1].trim());
  assert.deepEqual(names, ['Lorvi on Linux', '&lt;i&gt;Tab&lt;/i&gt;', 'Phone']);
  const notes = [...html.matchAll(/class="fine device-note">([^<]*)/g)].map((m) => m[1]);
  assert.deepEqual(notes, ['Linux, last seen just now', 'tv, last seen 2 min', 'iPhone, last seen Yesterday']);
  assert.equal((html.match(/This Device/g) || []).length, 1);
  assert.deepEqual([...html.matchAll(/data-act="unlink" data-id="([^"]*)"/g)].map((m) => m[1]), ['x', 'p']);
});

test('QR markup: a square view box, 10 units a module with a 2-module border, two colours', () => {
  const svg = qrSvg('lorvi:link:abc');
  const size = Number(svg.match(/viewBox="0 0 (\d+) \1"/)[1]);
  assert.equal(size, (21 + 4) * 10, 'version 1 holds a short text');
  assert.match(svg, /<rect width="250" height="250" fill="#f4ede0"\/><path d="M20 20h10v10h-10z/);
  assert.match(svg, /fill="#1d1a16"/);
});
