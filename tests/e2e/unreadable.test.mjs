// A library that cannot be read, in the real program: the page says so once
// at start, saves the kept text through its download path into the download
// folder, and keeps the copy it set aside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  launch, freshHome, waitFor, sleep, trayBusName, trayMenu, clickTray, run, startWindowManager, stopApp,
} from './harness.mjs';
import { mainWindow, readStorage, readDataFile, storagePath, keys } from './page.mjs';

// Writes keys into the page's local storage while the program is not running.
function writeStorage(home, entries) {
  const py = `
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1])
for k, v in json.loads(sys.argv[2]).items():
    con.execute('insert or replace into ItemTable (key, value) values (?, ?)', (k, v.encode('utf-16-le')))
con.commit()
`;
  const r = run('python3', ['-c', py, storagePath(home), JSON.stringify(entries)]);
  assert.equal(r.status, 0, r.stderr);
}

test('an unreadable library: told at start, its kept text saved as a file, the copy kept', async (t) => {
  const wm = startWindowManager();
  const home = freshHome();
  let app = launch(home, ['--hidden']);
  t.after(async () => {
    await stopApp(app);
    wm.stop();
    await home.cleanup();
  });
  await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu' });
  await waitFor(() => readDataFile(home, 'library.json'), { what: 'page booted' });
  const bus = trayBusName(app.child.pid);
  clickTray(bus, trayMenu(bus).find((m) => m.label === 'Quit Lorvi').id);
  await app.exited;

  const broken = '{"version":2,"replies":[{"id":"a","title":"Half a reply';
  writeStorage(home, { 'lorvi.setupDone': '1', 'lorvi.file.library.json': broken });
  app = launch(home, []);
  const main = await mainWindow(app.child.pid);
  await waitFor(() => readStorage(home)['lorvi.unreadable.library.json'] === broken,
    { what: 'the unreadable library kept aside', timeout: 20000 });
  run('xdotool', ['windowactivate', '--sync', main.id]);
  await sleep(1000);  // the notice slides in with the focus on OK

  // OK has the focus; the button before it saves the kept text.
  const dir = home.env.XDG_DOWNLOAD_DIR;
  const files = () => readdirSync(dir).filter((f) => !f.startsWith('.'));
  await keys('shift+Tab', 'Return');
  await waitFor(() => files().length === 1, { what: 'the kept text saved' });
  await sleep(300);
  const [saved] = files();
  assert.match(saved, /^lorvi-library-unreadable-\d{4}-\d{2}-\d{2}\.txt$/);
  assert.equal(readFileSync(join(dir, saved), 'utf8'), broken);
  await keys('Tab', 'Return');
  await sleep(500);
  // Nothing was written over the library, and the kept copy stays.
  const stored = readStorage(home);
  assert.equal(stored['lorvi.file.library.json'], broken);
  assert.equal(stored['lorvi.unreadable.library.json'], broken);
});
