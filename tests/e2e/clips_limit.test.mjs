// The clip history keeps its 500-clip limit at every capture, also while the
// main window stays closed for the whole run (a hidden start never shows it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitFor, trayBusName, run, stopApp } from './harness.mjs';
import { startHidden, copy, firstCapture, waitForClip, readDataFile, storagePath } from './page.mjs';

const writeScript = `
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute('insert or replace into ItemTable (key, value) values (?, ?)', (sys.argv[2], sys.stdin.read().encode('utf-16-le')))
con.commit()
`;

test('captures into a full history keep 500 clips while main stays hidden', async (t) => {
  const s = await startHidden(t);
  const { home, owners } = s;
  const tag = Date.now().toString(36);
  // A first run makes the page's storage; then a full history goes in while the program is stopped.
  owners.push(copy(`First run ${tag}`));
  await waitForClip(home, `First run ${tag}`);
  await stopApp(s.app);

  const now = Date.now();
  const clips = Array.from({ length: 500 }, (_, i) => ({
    id: `seed${i}`, text: `Seeded clip ${i}`, at: now - 60000 - i * 1000, source: 'desktop', kind: 'text',
    ...(i === 499 ? { pinned: true } : {}),
  }));
  const history = JSON.stringify({ version: 1, clips, keepDays: 30, updatedAt: now });
  const w = run('python3', ['-c', writeScript, storagePath(home), 'lorvi.file.history.json'], { input: history });
  assert.equal(w.status, 0, w.stderr);

  s.app = launch(home, ['--hidden']);
  await waitFor(() => trayBusName(s.app.child.pid), { what: 'tray menu on D-Bus after the restart' });
  const caught = await firstCapture(home, owners, tag);
  const texts = [1, 2, 3].map((n) => `Copy number ${n} of ${tag}`);
  for (const text of texts) {
    owners.push(copy(text));
    await waitForClip(home, text);
  }
  const stored = readDataFile(home, 'history.json').clips;
  assert.equal(stored.length, 501, 'the limit and the pinned clip beyond it');
  assert.deepEqual(stored.slice(0, 3).map((c) => c.text), [...texts].reverse());
  assert.equal(stored.at(-1).id, 'seed499', 'the pinned clip stays');
  assert.equal(stored.at(-2).id, `seed${500 - (caught + 3) - 1}`, 'the oldest unpinned clips went');
});
