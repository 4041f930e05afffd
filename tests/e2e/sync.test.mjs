// Two real programs with separate homes and keyrings on one display, syncing
// through the stand-in on localhost:8787 (an origin the page's policy allows):
// A points itself at the stand-in from Diagnostics and turns sync on (the kit
// sheet stays up through Escape and a backdrop click, the kit file lands 0600
// and a toast says where, the kit copy never becomes a clip, nor does a
// recovery code copied elsewhere), B joins from the welcome card with A's
// approval, a reply saved on A is pasted from B's Quick Pick within seconds,
// a clip copied on B shows in A's Clips, and B recovers from a pasted kit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import buildSettings from '../../config/build-settings.json' with { type: 'json' };
import { waitFor, sleep, run } from './harness.mjs';
import { copy, clipboard, clipTexts, readDataFile, startTarget, waitForCtrlV, keyEvents, pickShown, typeText } from './page.mjs';
import { waitInPage } from './inspector.mjs';
import { syncStandIn, startProgram, syncUrl, toastIs } from './programs.mjs';

const standIn = () => syncStandIn({ waitMs: 60000 });
const program = startProgram;

// Screenshots of the real windows, kept when LORVI_E2E_SHOTS names a folder.
const shots = process.env.LORVI_E2E_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });
const shot = (p, name) => { if (shots) run('import', ['-window', p.win, join(shots, name + '.png')]); };
const openSheets = (p) => p.main.eval('document.querySelectorAll("dialog[open]:not(.closing)").length');

test('two programs: turn on, join with approval, a reply pasted from the other, a clip carried over', async (t) => {
  const server = await standIn();
  t.after(() => server.close());
  const target = startTarget('lorvi-sync-target');
  // below the main windows, out of the way of the pointer
  run('xdotool', ['windowmove', '--sync', await target.id(), '0', '824']);
  const owners = [];
  t.after(() => {
    target.stop();
    for (const o of owners) o.kill('SIGTERM');
  });
  // B first: it holds the global hotkey, so its Quick Pick answers Ctrl+Shift+V.
  const b = await program(t, 700);
  const a = await program(t, 0);
  const tag = Date.now().toString(36);

  // A: Start Here, then the test server from Diagnostics, then Turn On Sync.
  await a.click('[data-act="later"]');
  await a.click('[data-tab="settings"]');
  await a.click('[data-act="lab"]');
  assert.equal(await a.main.eval('document.querySelector("#sync-url").placeholder'), 'http://localhost:8787');
  await a.focusType('#sync-url', syncUrl);
  await a.click('[data-act="sync-url"]');
  await toastIs(a, 'Sync server set');
  shot(a, 'diagnostics-server-set');
  assert.equal(await a.main.eval(`(() => {
    const f = document.querySelector('#sync-url').getBoundingClientRect();
    const t = document.querySelector('#toast').getBoundingClientRect();
    return t.bottom <= f.top || t.top >= f.bottom || t.right <= f.left || t.left >= f.right;
  })()`), true, 'the toast leaves the server field in view');
  assert.equal(await a.main.eval('document.querySelector("[data-server]").textContent'), syncUrl);
  await a.click('[data-act="back"]');
  await a.click('[data-sync="on"]');
  await a.click('dialog[open] [data-act="go"]');
  await waitInPage(a.main, 'document.querySelector("[data-kit-code]")', 'the recovery kit');
  const kit = await a.main.eval('({ accountId: document.querySelector("[data-kit-account]").textContent, code: document.querySelector("[data-kit-code]").textContent })');

  await t.test('the kit sheet stays through Escape and a click beside it, its buttons on one line', async () => {
    shot(a, 'kit-sheet');
    run('xdotool', ['windowfocus', '--sync', a.win]);
    run('xdotool', ['key', 'Escape']);
    run('xdotool', ['mousemove', '--window', a.win, '20', '20', 'click', '1']);
    await sleep(600);
    assert.equal(await openSheets(a), 1, 'the kit is still shown');
    assert.equal(await a.main.eval(`new Set([...document.querySelectorAll('dialog[open] .tray-actions .cap')].map((b) => Math.round(b.getBoundingClientRect().top))).size`), 1);
    assert.equal(await a.main.eval(`[...document.querySelectorAll('dialog[open] .tray-actions .cap')].every((b) => b.querySelector('.top').getClientRects().length === 1)`), true, 'no label wraps');
  });

  await t.test('the kit saved as a file is the kit text, readable by the user alone, and a toast says where', async () => {
    await a.click('dialog[open] [data-act="file"]');
    const dir = a.home.env.XDG_DOWNLOAD_DIR;
    const file = join(dir, 'lorvi-recovery-kit.txt');
    await waitFor(() => readdirSync(dir).includes('lorvi-recovery-kit.txt') && statSync(file).size > 0, { what: 'kit file' });
    await toastIs(a, 'Saved lorvi-recovery-kit.txt in downloads');
    shot(a, 'kit-saved-toast');
    assert.equal(readFileSync(file, 'utf8'), `Lorvi Recovery Kit\n\nAccount: ${kit.accountId}\nRecovery code: ${kit.code}\n\nKeep this somewhere safe, such as a password manager. With it, any new device can open your synced Library and Clips. Without it, if every linked device is lost, nobody can read them, including ${buildSettings.companyName}.\n`);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    // a second save keeps the first file and names the new one
    await a.click('dialog[open] [data-act="file"]');
    await toastIs(a, 'Saved lorvi-recovery-kit (1).txt in downloads');
  });

  await t.test('Copy Kit puts the kit on the clipboard, and it never becomes a clip', async () => {
    await a.click('dialog[open] [data-act="copy"]');
    await waitFor(() => clipboard().startsWith('Lorvi Recovery Kit'), { what: 'kit on the clipboard' });
    await sleep(2500); // longer than the watcher needs to announce a copy
    assert.ok(!clipTexts(a.home).some((c) => c.includes(kit.code)), 'the kit is not in A’s clips');
  });

  await t.test('a recovery code copied from elsewhere is not kept, an ordinary text is', async () => {
    owners.push(copy(kit.code));
    await sleep(1000);
    const plain = `Gate code changed ${tag}`;
    owners.push(copy(plain));
    await waitFor(() => clipTexts(a.home).includes(plain), { what: 'the ordinary text kept' });
    assert.ok(!clipTexts(a.home).some((c) => c.includes(kit.code)), 'the code is not among the clips');
  });
  await a.click('dialog[open] [data-act="close"]');
  await waitInPage(a.main, '/Synced/.test(document.querySelector("[data-sync-status]")?.textContent || "")', 'A synced');

  // B: the welcome card's link step opens the join sheet (its server set in its storage).
  await b.main.eval(`localStorage.setItem('lorvi.syncUrl', ${JSON.stringify(syncUrl)})`);
  await b.click('[data-act="link"]');
  await waitInPage(b.main, 'document.querySelector(\'dialog[open][aria-label="Join From Another Device"]\')', 'join sheet');
  await b.click('dialog[open] [data-act="copy"]');
  const code = await waitFor(() => (clipboard().startsWith('lorvi:link:') ? clipboard() : null), { what: 'link code copied' });
  // (A, another program on this display, keeps it as a clip; B must not.)
  await sleep(2500);
  assert.ok(!clipTexts(b.home).includes(code), 'B’s own copy of its code is not a clip there');

  await a.click('[data-sync="link"]');
  await a.focusType('dialog[open] input[name="code"]', code);
  await a.click('dialog[open] [data-act="check"]');
  await waitInPage(a.main, 'document.querySelector(\'dialog[open] [data-act="link"]\')', 'confirm link');
  await a.click('dialog[open] [data-act="link"]');
  await toastIs(a, '\u2068Lorvi on Linux\u2069 is linked'); // the name isolated from the text around it
  await toastIs(b, 'Linked. Your Library is syncing.');

  await t.test('a reply saved on A is pasted from B’s Quick Pick', async () => {
    const reply = `Back in five minutes ${tag}`;
    await a.click('[data-tab="library"]');
    await a.click('[data-act="add"]');
    await a.click('dialog[open] [data-add="new-reply"]');
    await a.focusType('dialog[open] textarea[data-msg="0"]', reply);
    await a.click('dialog[open] [data-act="save"]');
    const savedAt = Date.now();
    // (asked of B's page: WebKit writes local storage to disk a while later)
    await waitInPage(b.main, `(localStorage.getItem('lorvi.file.library.json') || '').includes(${JSON.stringify(reply)})`,
      'reply on B', 10000);
    console.log(`# reply on B ${Date.now() - savedAt} ms after it was saved on A`);

    const targetId = await target.id();
    run('xdotool', ['windowfocus', '--sync', targetId]);
    await sleep(300);
    run('xdotool', ['key', 'ctrl+shift+v']);
    await waitFor(() => pickShown(b.pid), { what: 'B’s Quick Pick' });
    await sleep(600);
    typeText(`minutes ${tag}`);
    await sleep(600);
    const before = keyEvents(target.output()).length;
    run('xdotool', ['key', 'Return']);
    assert.ok(await waitForCtrlV(target, before));
    assert.equal(clipboard(), reply);
  });

  await t.test('a clip copied on B shows in A’s Clips', async () => {
    // A sees the copy too (one display); the clip B saved keeps its id through sync.
    const clip = `Parcel ${tag} left the depot`;
    owners.push(copy(clip));
    const id = await waitInPage(b.main, `(JSON.parse(localStorage.getItem('lorvi.file.history.json')).clips.find((c) => c.text === ${JSON.stringify(clip)}) || {}).id`, 'clip on B');
    await waitInPage(a.main, `JSON.parse(localStorage.getItem('lorvi.file.history.json')).clips.some((c) => c.id === ${JSON.stringify(id)})`, 'B’s clip on A', 10000);
    await a.click('[data-tab="clips"]');
    await waitInPage(a.main, `document.body.textContent.includes(${JSON.stringify(clip)})`, 'clip shown in A’s Clips');
  });

  await t.test('Diagnostics: no server field while sync is on, and Reset warns about the linked devices', async () => {
    await a.click('[data-tab="settings"]');
    await a.click('[data-act="lab"]');
    await waitInPage(a.main, 'document.querySelector(".diagnostics")', 'Diagnostics');
    assert.equal(await a.main.eval('document.querySelector("#sync-url")'), null);
    assert.match(await a.main.eval('document.querySelector(".diagnostics").textContent'), /Turn sync off on this device to change the\s+server\./);
    await a.click('[data-act="reset"]');
    // the other device is counted, not this one
    await waitInPage(a.main, '/from the 1 linked device\\./.test(document.querySelector("dialog[open] p")?.textContent || "")', 'reset warning');
    await a.click('dialog[open] [data-act="close"]');
    await a.click('[data-act="back"]');
  });

  await t.test('devices, unlink, recover with the kit, turn off, delete', async () => {
    // B's name is lost on the service: it is offered as the unnamed device.
    await a.click('[data-sync="devices"]');
    await waitInPage(a.main, 'document.querySelectorAll("dialog[open] li.device").length === 2', 'two devices');
    const bId = await a.main.eval('document.querySelector(\'dialog[open] [data-act="unlink"]\').getAttribute("data-id")');
    await a.click('dialog[open] [data-act="close"]');
    const bRecord = [...server.accounts.get(kit.accountId).devices.values()].find((d) => d.record.id === bId).record;
    bRecord.name = '';
    await a.click('[data-sync="devices"]');
    await waitInPage(a.main, 'document.querySelectorAll("dialog[open]:not(.closing) li.device").length === 2', 'two devices again');
    await a.click('dialog[open]:not(.closing) [data-act="unlink"]');
    await waitInPage(a.main, 'document.querySelector(\'dialog[open][aria-label="Unlink the unnamed device?"]\')', 'the unnamed device asked about');
    shot(a, 'unlink-unnamed');
    await a.click('dialog[open] [data-act="unlink"]'); // the confirmation on top
    await toastIs(a, 'The unnamed device is unlinked');
    await waitInPage(b.main, 'document.querySelector(".sync-off-note")', 'B told it was unlinked');

    // B recovers from the kit text pasted into the Account field.
    await b.click('[data-sync="recover"]');
    await b.click('dialog[open] [data-act="go"]');
    await waitInPage(b.main, 'document.querySelector("[data-recover-note]")?.textContent === "Paste your recovery kit, or type its account and recovery code."', 'what is missing');
    owners.push(copy(readFileSync(join(a.home.env.XDG_DOWNLOAD_DIR, 'lorvi-recovery-kit.txt'), 'utf8')));
    run('xdotool', ['windowfocus', '--sync', b.win]);
    await b.click('dialog[open] input[name="account"]');
    run('xdotool', ['key', 'ctrl+v']);
    await waitInPage(b.main, `document.querySelector('dialog[open] input[name="account"]').value === ${JSON.stringify(kit.accountId)}`, 'account taken from the kit');
    assert.equal(await b.main.eval('document.querySelector(\'dialog[open] input[name="code"]\').value'), kit.code);
    shot(b, 'recover-pasted-kit');
    await b.click('dialog[open] [data-act="go"]');
    await toastIs(b, 'Recovered. Your Library is syncing.');
    await waitInPage(b.main, 'document.querySelector("[data-sync-status]")', 'B on again');

    await a.click('[data-sync="off"]');
    await a.click('dialog[open] [data-act="off"]');
    await toastIs(a, 'Sync is off on this device');
    await waitInPage(a.main, 'document.querySelector(\'[data-sync="on"]\')', 'A off');

    await b.click('[data-sync="delete"]');
    await b.click('dialog[open] [data-act="delete"]');
    await toastIs(b, 'Sync account deleted. Sync is off.');
    assert.equal(server.accounts.has(kit.accountId), false);
  });
});
