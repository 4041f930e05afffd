// Two real programs and the stand-in on localhost:8787: A turns sync on and
// adds a reply, B recovers with A's kit and gets it; A turns sync off, edits
// that reply and adds another while off, then recovers with the same kit.
// Both changes reach B, and neither is replaced on A by the log's older copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { run } from './harness.mjs';
import { typeText } from './page.mjs';
import { waitInPage } from './inspector.mjs';
import { syncStandIn, startProgram, syncUrl, toastIs } from './programs.mjs';

const shots = process.env.LORVI_E2E_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });
const shot = (p, name) => { if (shots) run('import', ['-window', p.win, join(shots, name + '.png')]); };

const pageHas = (p, text) => `(JSON.parse(localStorage.getItem('lorvi.file.library.json') || '{}').replies || []).some((r) => r.text === ${JSON.stringify(text)})`;

async function newReply(p, text) {
  await p.click('[data-tab="library"]');
  await p.click('[data-act="add"]');
  await p.click('dialog[open] [data-add="new-reply"]');
  await p.focusType('dialog[open] textarea[data-msg="0"]', text);
  await p.click('dialog[open] [data-act="save"]');
  await waitInPage(p.main, pageHas(p, text), `reply "${text}" saved`);
}

async function recoverWith(p, kit) {
  await p.click('[data-tab="settings"]');
  await p.click('[data-sync="recover"]');
  await p.focusType('dialog[open] input[name="account"]', kit.accountId);
  await p.focusType('dialog[open] input[name="code"]', kit.code);
  await p.click('dialog[open] [data-act="go"]');
  await toastIs(p, 'Recovered. Your Library is syncing.');
}

test('turn sync off, edit a reply and add one, recover with the kit: both reach the other device', async (t) => {
  const server = await syncStandIn({ waitMs: 60000 });
  t.after(() => server.close());
  const a = await startProgram(t, 0);
  const b = await startProgram(t, 700);
  const tag = Date.now().toString(36);
  const first = `Table for two at eight ${tag}`;
  const edited = `Table for four at nine ${tag}`;
  const added = `Closed on Mondays ${tag}`;

  for (const p of [a, b]) {
    await p.main.eval(`localStorage.setItem('lorvi.syncUrl', ${JSON.stringify(syncUrl)})`);
    await p.click('[data-act="later"]');
  }
  await newReply(a, first);
  await a.click('[data-tab="settings"]');
  await a.click('[data-sync="on"]');
  await a.click('dialog[open] [data-act="go"]');
  await waitInPage(a.main, 'document.querySelector("[data-kit-code]")', 'the recovery kit');
  const kit = await a.main.eval('({ accountId: document.querySelector("[data-kit-account]").textContent, code: document.querySelector("[data-kit-code]").textContent })');
  await a.click('dialog[open] [data-act="close"]');
  await waitInPage(a.main, '/Synced/.test(document.querySelector("[data-sync-status]")?.textContent || "")', 'A synced');

  await recoverWith(b, kit);
  await waitInPage(b.main, pageHas(b, first), 'the reply on B', 15000);

  // A: Turn Off Sync on This Device.
  await a.click('[data-sync="off"]');
  await a.click('dialog[open] [data-act="off"]');
  await toastIs(a, 'Sync is off on this device');
  await waitInPage(a.main, 'document.querySelector(\'[data-sync="on"]\')', 'A off');

  // While off: the reply edited in its editor, another added.
  await a.click('[data-tab="library"]');
  const id = await a.main.eval(`(JSON.parse(localStorage.getItem('lorvi.file.library.json')).replies.find((r) => r.text === ${JSON.stringify(first)}) || {}).id`);
  await a.click(`.reply[data-id="${id}"]`);
  run('xdotool', ['windowfocus', '--sync', a.win]); // keys go to the window with the input focus
  await a.click('dialog[open] textarea[data-msg="0"]');
  run('xdotool', ['key', 'ctrl+a']);
  typeText(edited);
  await waitInPage(a.main, `document.querySelector('dialog[open] textarea[data-msg="0"]').value === ${JSON.stringify(edited)}`, 'edited text typed');
  await a.click('dialog[open] [data-act="save"]');
  await waitInPage(a.main, pageHas(a, edited), 'the edit saved');
  await newReply(a, added);

  await recoverWith(a, kit);
  await waitInPage(b.main, `${pageHas(b, edited)} && ${pageHas(b, added)}`, 'both changes on B', 20000);
  await waitInPage(a.main, '/Synced/.test(document.querySelector("[data-sync-status]")?.textContent || "")', 'A synced again');
  await a.click('[data-tab="library"]');
  await waitInPage(a.main, `document.body.textContent.includes(${JSON.stringify(edited)})`, 'the edit shown on A');
  shot(a, 'sync-edits-a');
  await b.click('[data-tab="library"]');
  await waitInPage(b.main, `document.body.textContent.includes(${JSON.stringify(edited)}) && document.body.textContent.includes(${JSON.stringify(added)})`, 'both shown on B');
  shot(b, 'sync-edits-b');

  for (const p of [a, b]) {
    const texts = await p.main.eval(`JSON.parse(localStorage.getItem('lorvi.file.library.json')).replies.map((r) => r.text)`);
    assert.ok(texts.includes(edited) && texts.includes(added), `${p === a ? 'A' : 'B'}: ${texts.join(' | ')}`);
    assert.ok(!texts.includes(first), 'the older copy replaced nothing');
  }
  assert.equal(server.accounts.get(kit.accountId).log.filter((e) => e.deleted).length, 0, 'nothing deleted');
});
