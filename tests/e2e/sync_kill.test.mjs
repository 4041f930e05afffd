// Two real programs and the stand-in on localhost:8787: A holds 2,000 replies
// and syncs them; B joins and is killed (SIGKILL) at several moments of its
// first pull, then started again over what it left on disk. Every time both
// end with all 2,000 replies and the service holds no tombstone. Then the
// service goes for good and A turns sync off all the same.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, sleep, freshHome } from './harness.mjs';
import { clipboard } from './page.mjs';
import { waitInPage } from './inspector.mjs';
import { syncStandIn, startProgram, syncUrl, toastIs } from './programs.mjs';

const replyCount = (p) => p.main.eval('(JSON.parse(localStorage.getItem("lorvi.file.library.json") || "{}").replies || []).length');

test('a joining program killed during its first pull ends with every reply, and so does the other', async (t) => {
  const server = await syncStandIn({ waitMs: 60000 });
  t.after(() => server.close());
  const a = await startProgram(t, 0);

  // A: 2,000 test replies, the test server, sync on.
  await a.click('[data-act="later"]');
  await a.click('[data-tab="settings"]');
  await a.click('[data-act="lab"]');
  await a.click('[data-act="load-test"]');
  await waitInPage(a.main, '(JSON.parse(localStorage.getItem("lorvi.file.library.json")).replies || []).length >= 2000', '2,000 replies on A');
  await a.focusType('#sync-url', syncUrl);
  await a.click('[data-act="sync-url"]');
  await toastIs(a, 'Sync server set');
  await a.click('[data-act="back"]');
  await a.click('[data-sync="on"]');
  await a.click('dialog[open] [data-act="go"]');
  await waitInPage(a.main, 'document.querySelector("[data-kit-code]")', 'the recovery kit');
  await a.click('dialog[open] [data-act="close"]');
  await waitInPage(a.main, '/Synced/.test(document.querySelector("[data-sync-status]")?.textContent || "")', 'A synced', 60000);
  const account = [...server.accounts.values()][0];
  const live = () => account.log.filter((e) => !e.deleted && e.lane === 'library').length;
  const replies = await replyCount(a);
  assert.ok(replies >= 2000);
  assert.equal(live(), replies + 1, 'every reply and its folder');

  // Killed right after a page was asked for, a while into applying it, and after the last one.
  const moments = [[1, 0], [2, 150], [3, 400], [4, 60], [5, 700]];
  for (const [page, ms] of moments) {
    const why = `killed ${ms} ms after its log request ${page}`;
    const home = freshHome();
    t.after(() => home.cleanup());
    let b = await startProgram(t, 700, { home });
    await b.main.eval(`localStorage.setItem('lorvi.syncUrl', ${JSON.stringify(syncUrl)})`);
    await b.click('[data-act="link"]');
    await waitInPage(b.main, 'document.querySelector(\'dialog[open][aria-label="Join From Another Device"]\')', 'join sheet');
    await b.click('dialog[open] [data-act="copy"]');
    const code = await waitFor(() => (clipboard().startsWith('lorvi:link:') ? clipboard() : null), { what: 'link code copied' });
    const known = new Set(account.devices.keys());

    await a.click('[data-sync="link"]');
    await a.focusType('dialog[open] input[name="code"]', code);
    await a.click('dialog[open] [data-act="check"]');
    await waitInPage(a.main, 'document.querySelector(\'dialog[open] [data-act="link"]\')', 'confirm link');
    await a.click('dialog[open] [data-act="link"]');
    const bId = await waitFor(() => [...account.devices.keys()].find((id) => !known.has(id)), { what: 'B listed' });
    const asked = () => server.requests.filter((r) => r.device === bId && r.method === 'GET' && r.path.startsWith('/v1/log?')).length;
    await waitFor(() => asked() >= page, { interval: 5, timeout: 30000, what: `B's log request ${page}` });
    await sleep(ms);
    const got = await replyCount(b).catch(() => null);
    await b.app.kill();
    console.log(`# ${why}: B's page held ${got} replies when it was killed`);
    await toastIs(a, 'Lorvi on Linux is linked').catch(() => {});

    b = await startProgram(t, 700, { home });
    await waitInPage(b.main, `(JSON.parse(localStorage.getItem("lorvi.file.library.json") || "{}").replies || []).length === ${replies}`, `${why}: all replies on B`, 60000);
    await waitInPage(b.main, '/Synced/.test(document.querySelector("[data-sync-status]")?.textContent || "") || !document.querySelector("[data-sync-status]")', 'B settled', 30000);
    assert.equal(account.log.filter((e) => e.deleted).length, 0, `${why}: no tombstone`);
    assert.equal(live(), replies + 1, why);
    assert.equal(await replyCount(a), replies, `${why}: A keeps them all`);
    await b.app.stop();
  }

  // The service gone for good: A turns sync off all the same, and is told it stays listed.
  await server.close();
  await a.click('[data-sync="off"]');
  await a.click('dialog[open] [data-act="off"]');
  await waitInPage(a.main, 'document.querySelector(\'dialog[open][aria-label="Sync Is Off on This Device"]\')', 'turned off without the service', 30000);
  await a.click('dialog[open][aria-label="Sync Is Off on This Device"] [data-act="close"]');
  await waitInPage(a.main, 'document.querySelector(\'[data-sync="on"]\') && !document.querySelector("dialog[open]")', 'sync off on A');
  assert.equal(await replyCount(a), replies, 'the library stays');
});
