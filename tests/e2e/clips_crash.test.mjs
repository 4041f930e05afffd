// A clip copied just before the program is killed is not lost: the history in
// local storage reaches the disk only some time after a change, the capture
// journal within milliseconds, and the next start takes the clip back in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import { launch, waitFor, run, sleep } from './harness.mjs';
import { startHidden, copy, firstCapture, clipTexts, readDataFile, storagePath } from './page.mjs';

// Watches the disk from the copy on: prints "journal" once an IndexedDB file
// of the page holds the text (a committed write), with "history" after it
// when history.json in local storage held it by then.
const watchScript = `
import glob, os, sqlite3, sys, time
root, storage, want = sys.argv[1], sys.argv[2], sys.argv[3]
def rows(path, query):
    try:
        con = sqlite3.connect('file:' + path + '?mode=ro', uri=True, timeout=0.05)
        try:
            return [bytes(v) for (v,) in con.execute(query) if v]
        finally:
            con.close()
    except sqlite3.Error:
        return []
until = time.monotonic() + 10
while time.monotonic() < until:
    files = glob.glob(os.path.join(root, '**', 'IndexedDB.sqlite3'), recursive=True)
    if any(want.encode('latin-1') in v for f in files for v in rows(f, 'select value from Records')):
        history = rows(storage, "select value from ItemTable where key = 'lorvi.file.history.json'")
        print('journal', 'history' if any(want in v.decode('utf-16-le') for v in history) else '', flush=True)
        sys.exit(0)
    time.sleep(0.005)
print('timeout', flush=True)
`;

test('a clip copied right before a crash is there after the next start', async (t) => {
  const s = await startHidden(t);
  const { home, owners } = s;
  const tag = Date.now().toString(36);
  await firstCapture(home, owners, tag);

  const text = `Copied just before the crash ${tag}`;
  const dataDir = join(home.env.XDG_DATA_HOME, 'app.lorvi.desktop');
  const watcher = spawn('python3', ['-c', watchScript, dataDir, storagePath(home), text], { stdio: ['ignore', 'pipe', 'inherit'] });
  const seen = new Promise((resolve) => {
    let out = '';
    watcher.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(out.trim()); });
    watcher.on('exit', () => resolve(out.trim()));
  });
  // The WebKit processes: the program's children.
  const children = run('pgrep', ['-P', String(s.app.child.pid)]).stdout.split('\n').filter(Boolean).map(Number);
  await sleep(300);  // the watcher is up and looking
  const copiedAt = Date.now();
  owners.push(copy(text));
  const state = await seen;
  assert.match(state, /^journal/, 'the clip reached the journal on disk');
  // Everything at once, the WebKit processes first, as a power cut would:
  // none of them gets to write out what it holds.
  for (const pid of children) process.kill(pid, 'SIGKILL');
  process.kill(s.app.child.pid, 'SIGKILL');
  await s.app.exited;
  t.diagnostic(`in the journal ${Date.now() - copiedAt} ms after the copy; history.json had it then: ${state.includes('history')}`);
  const historyAtCrash = clipTexts(home).includes(text);

  s.app = launch(home, ['--hidden']);
  await waitFor(() => clipTexts(home).includes(text), { timeout: 20000, what: 'the clip after the restart' });
  const clips = readDataFile(home, 'history.json').clips;
  assert.equal(clips[0].text, text, 'back at the top');
  assert.equal(clips.filter((c) => c.text === text).length, 1, 'once');
  t.diagnostic(`history.json had the clip after the crash: ${historyAtCrash}`);
});
