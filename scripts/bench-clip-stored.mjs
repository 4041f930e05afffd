// Copy to clip stored: the real program under an Xvfb of its own, its history
// full (500 clips); each copy is a new text put on the clipboard by xclip, and
// two times run, as a crash right then would find the disk: until the text is
// in the capture journal (the page's IndexedDB files, from which a start takes
// it back), and until it is in history.json in the page's local storage
// (WebKit's SQLite file).
// Usage: node scripts/bench-clip-stored.mjs [--copies 30] [--clips 500]
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import {
  inOwnSessionBus, startXvfb, seededHome, launch, stopProgram, waitForTrayMenu, sleep, figures, storagePath,
} from './bench-program.mjs';

inOwnSessionBus(import.meta.url);

const args = process.argv.slice(2);
const opt = (name, def) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : def);
const copies = opt('--copies', 30);
const clips = opt('--clips', 500);

// Watches the storage files: given a text on stdin, answers with two monotonic
// times (ns, the clock of process.hrtime): when the journal first held it, and
// when history.json first held it.
const watchScript = `
import glob, os, sqlite3, sys, time
path, idb_root = sys.argv[1], sys.argv[2]
def history():
    try:
        con = sqlite3.connect('file:' + path + '?mode=ro', uri=True, timeout=0.05)
        try:
            row = con.execute("select value from ItemTable where key = 'lorvi.file.history.json'").fetchone()
        finally:
            con.close()
        return row[0].decode('utf-16-le') if row else ''
    except sqlite3.Error:
        return ''
def journal_has(want):
    needle = want.encode('latin-1', 'ignore')
    for f in glob.glob(os.path.join(idb_root, '**', 'IndexedDB.sqlite3'), recursive=True):
        try:
            con = sqlite3.connect('file:' + f + '?mode=ro', uri=True, timeout=0.05)
            try:
                for (value,) in con.execute('select value from Records'):
                    if value and needle in bytes(value):
                        return True
            finally:
                con.close()
        except sqlite3.Error:
            pass
    return False
for line in sys.stdin:
    want = line.rstrip('\\n')
    until = time.monotonic() + 10
    journalled = None
    while time.monotonic() < until:
        if journalled is None and journal_has(want):
            journalled = time.monotonic_ns()
        if want in history():
            print(journalled or 'none', time.monotonic_ns(), flush=True)
            break
        time.sleep(0.002)
    else:
        print('timeout', flush=True)
`;

const xvfb = await startXvfb();
let app;
try {
  const home = await seededHome({ replies: 0, clips });
  app = launch(home, ['--hidden']);
  await waitForTrayMenu(app.child.pid);
  await sleep(4000);  // the page in main boots and starts listening for clips

  const watcher = spawn('python3', ['-c', watchScript, storagePath(home), join(home.env.XDG_DATA_HOME, 'app.lorvi.desktop')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = createInterface({ input: watcher.stdout })[Symbol.asyncIterator]();
  const times = [];
  const journalled = [];
  for (let i = 0; i < copies; i++) {
    const text = `bench copy ${i} ${Math.random().toString(36).slice(2)}`;
    watcher.stdin.write(text + '\n');
    const t0 = process.hrtime.bigint();
    const xclip = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
    xclip.stdin.end(text);
    const { value } = await answers.next();
    if (value === 'timeout') {
      console.error(`copy ${i} was not stored`);
    } else {
      const [inJournal, inHistory] = value.split(' ');
      times.push(Number(BigInt(inHistory) - t0) / 1e6);
      if (inJournal !== 'none') journalled.push(Number(BigInt(inJournal) - t0) / 1e6);
    }
    await sleep(700 + ((i * 211) % 500));
  }
  watcher.stdin.end();
  console.log(figures('copy to clip in the capture journal on disk', journalled));
  console.log(figures('copy to clip stored in history.json on disk', times));
} finally {
  if (app) await stopProgram(app);
  xvfb.stop();
}
