// Smoke checks of the page in the real WebKitGTK webview, where it can differ
// from Chromium: the page renders under the program's security policy, local
// storage outlives a restart, and downloads land in the download folder
// without overwriting each other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  launch, freshHome, waitFor, sleep, trayBusName, trayMenu, clickTray, run, startWindowManager, stopApp,
} from './harness.mjs';
import { startHidden, copy, clipTexts, waitForClip, mainWindow, startHere, addReply, at, readDataFile } from './page.mjs';
import { freePort, pageOf, clickOn, waitInPage } from './inspector.mjs';

async function quit(app, bus) {
  clickTray(bus, trayMenu(bus).find((m) => m.label === 'Quit Lorvi').id);
  return app.exited;
}

test('local storage outlives quitting and starting again', async (t) => {
  const s = await startHidden(t);
  const { home, owners } = s;
  const tag = Date.now().toString(36);
  const first = `Kept across restarts ${tag}`;
  owners.push(copy(first));
  await waitForClip(home, first);
  assert.deepEqual(await quit(s.app, trayBusName(s.app.child.pid)), { code: 0, signal: null });

  s.app = launch(home, ['--hidden']);
  await waitFor(() => trayBusName(s.app.child.pid), { what: 'tray menu after the restart' });
  // Copied as soon as the tray is up, while the page still loads: the clip
  // waits for the page to listen. The page must load the stored history
  // before it adds to it: a page that started from an empty history would
  // write the new clip alone.
  const second = `Copied after the restart ${tag}`;
  owners.push(copy(second));
  await waitForClip(home, second, 15000);
  assert.deepEqual(clipTexts(home).slice(0, 2), [second, first]);
});

// [r, g, b] of one point of the screen.
function pixel(file, x, y) {
  const r = run('convert', [file, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']);
  const m = r.stdout.match(/\((\d+),(\d+),(\d+)/);
  return m.slice(1, 4).map(Number);
}

test('the page renders, and its downloads land in the download folder side by side', async (t) => {
  const wm = startWindowManager();
  const home = freshHome();
  const port = await freePort();
  const app = launch(home, [], { LORVI_DEVTOOLS: '1', WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` });
  t.after(async () => {
    await stopApp(app);
    wm.stop();
    await home.cleanup();
  });
  const tag = Date.now().toString(36);
  await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu' });
  const main = await mainWindow(app.child.pid);
  await waitFor(() => readDataFile(home, 'library.json'), { what: 'page booted' });

  await t.test('the page draws under its security policy', async () => {
    // The bundle and the style sheet load from the program's own origin under the
    // policy sent with the page; a blocked script or sheet leaves a blank view.
    const geo = run('xdotool', ['getwindowgeometry', main.id]).stdout;
    const [, x, y] = geo.match(/Position: (\d+),(\d+)/).map(Number);
    const shot = join(home.base, 'screen.png');
    await waitFor(() => {
      run('import', ['-window', 'root', shot]);
      const [r, g, b] = pixel(shot, x + at.startHere[0] - 120, y + at.startHere[1] - 59);
      return r > 200 && g > 150 && g < 200 && b < 60;  // the yellow of "Link to My Phone"
    }, { what: 'the first-run screen drawn', timeout: 10000 });
    const colours = Number(run('convert', [shot, '-crop', `460x820+${x}+${y}`, '-format', '%k', 'info:']).stdout);
    assert.ok(colours > 100, `text and artwork drawn (${colours} colours)`);
  });

  await startHere(home, main);
  const reply = `Backed up reply ${tag}`;
  await addReply(home, main, reply);
  main.click(...at.settingsTab);
  await sleep(600);

  await t.test('CSV export and two backups: three files, none overwritten', async () => {
    const dir = home.env.XDG_DOWNLOAD_DIR;
    const files = () => readdirSync(dir).filter((f) => !f.startsWith('.')).sort();
    // The rows sit below the fold: each is scrolled into view and clicked with the pointer.
    const page = await pageOf(port, 'main');
    t.after(() => page.close());
    // Each save ends with a toast naming the file as saved and its folder.
    const toastMatches = (re, what) => waitInPage(page, `${re}.test(document.querySelector('#toast.show span')?.textContent || '')`, what);
    await clickOn(page, main.id, '[data-act="csv"]');
    await waitFor(() => files().length === 1, { what: 'CSV saved' });
    await toastMatches(/^Saved lorvi-replies-\d{4}-\d{2}-\d{2}\.csv in downloads$/, 'the CSV toast');
    await clickOn(page, main.id, '[data-act="backup"]');
    await waitFor(() => files().length === 2, { what: 'first backup saved' });
    await toastMatches(/^Saved lorvi-backup-\d{4}-\d{2}-\d{2}\.json in downloads$/, 'the backup toast');
    await clickOn(page, main.id, '[data-act="backup"]');
    await waitFor(() => files().length === 3, { what: 'second backup saved' });
    await toastMatches(/^Saved lorvi-backup-\d{4}-\d{2}-\d{2} \(1\)\.json in downloads$/, 'the second backup toast, under its own name');
    if (process.env.LORVI_E2E_SHOTS) run('import', ['-window', main.id, join(process.env.LORVI_E2E_SHOTS, 'backup-saved-toast.png')]);
    await sleep(300);  // let the last write finish

    const [backup, backup2, csv] = files();
    assert.match(csv, /^lorvi-replies-\d{4}-\d{2}-\d{2}\.csv$/);
    assert.match(backup, /^lorvi-backup-(\d{4}-\d{2}-\d{2}) \(1\)\.json$/);
    assert.equal(backup2, backup.replace(' (1)', ''));
    assert.match(readFileSync(join(dir, csv), 'utf8'), new RegExp(`^\uFEFF?Title,Message,Folder,Shortcut,Next Messages,Pinned[^]*${reply}`));
    for (const f of [backup, backup2, csv]) assert.equal(statSync(join(dir, f)).mode & 0o777, 0o600, `${f} is the user's alone`);
    for (const f of [backup, backup2]) {
      const b = JSON.parse(readFileSync(join(dir, f), 'utf8'));
      assert.equal(b.kind, 'backup');
      assert.deepEqual(b.library.replies.map((r) => r.text), [reply]);
    }
  });
});
