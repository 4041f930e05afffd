// Shared pieces of the benchmarks that run the real program: a display of its
// own (Xvfb), a session bus, a home seeded with the load-test data, the
// program's memory summed over its processes and the X server's wake-ups.
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, cpSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  root, binary, freshHome, launch, stopApp, sleep, waitFor, run,
} from '../tests/e2e/harness.mjs';
import { storagePath, readDataFile } from '../tests/e2e/page.mjs';

export { binary, freshHome, launch, stopApp, sleep, waitFor, storagePath, readDataFile };

// Runs the calling script again inside a session bus of its own (the tray
// menu is read over D-Bus), unless it already runs in one made for it.
export function inOwnSessionBus(scriptUrl) {
  if (process.env.LORVI_BENCH_BUS === '1') return false;
  const r = spawnSync('dbus-run-session', ['--', process.execPath, new URL(scriptUrl).pathname, ...process.argv.slice(2)],
    { stdio: 'inherit', env: { ...process.env, LORVI_BENCH_BUS: '1' } });
  process.exit(r.status ?? 1);
}

// An Xvfb on a free display; DISPLAY is set for everything started afterwards.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    xvfb.on('exit', () => reject(new Error('Xvfb did not start')));
  });
  process.env.DISPLAY = display;
  // As a desktop session does at login: services the bus starts know the
  // display. Without it every gtk_init here took ~120 ms instead of ~15,
  // which no real session shows.
  spawnSync('dbus-update-activation-environment', [`DISPLAY=${display}`], { stdio: 'ignore' });
  return { pid: xvfb.pid, display, stop: () => xvfb.kill('SIGTERM') };
}

// Context switches of every thread of a process: each time the X server wakes
// to handle a request (or anything else) and goes back to sleep counts one.
export function contextSwitches(pid) {
  let n = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const s = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      n += Number(s.match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1]);
      n += Number(s.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m)[1]);
    } catch { /* the thread ended */ }
  }
  return n;
}

// The process and everything it started (web processes, sandbox helpers).
export function processTree(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => { out.push(p); for (const c of children.get(p) || []) walk(c); };
  walk(pid);
  return out;
}

const commName = (pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; } };

// PSS in KiB of each process of the tree, and the sum; with the memory no
// other process shares (USS: private pages, clean and dirty) and, of that, the
// private dirty pages, which only the program's own use makes. PSS splits each
// shared page among the processes that map it, so another WebKit program
// running at the same time lowers it; USS does not move with others.
export function pss(pid) {
  const parts = [];
  for (const p of processTree(pid)) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
      parts.push({
        pid: p, name: commName(p), kib: field('Pss'),
        uss: field('Private_Clean') + field('Private_Dirty'), dirty: field('Private_Dirty'),
      });
    } catch { /* gone, or a kernel without smaps_rollup */ }
  }
  const sum = (k) => parts.reduce((a, b) => a + b[k], 0);
  return { parts, total: sum('kib'), uss: sum('uss'), dirty: sum('dirty') };
}

// Waits until the program's tray menu answers over D-Bus with its eight
// entries; resolves to the moment of that answer (process.hrtime's clock, ns).
// A small program of ours asks, from one bus connection, every few ms.
export function waitForTrayMenu(pid, timeoutS = 30) {
  const probe = spawn(join(root, 'build', 'tray_probe'), [String(pid), String(timeoutS)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  probe.stdout.on('data', (d) => (out += d));
  return new Promise((resolve, reject) => probe.on('exit', () => {
    const us = out.trim();
    if (/^\d+$/.test(us)) resolve(BigInt(us) * 1000n);
    else reject(new Error('the tray menu did not answer'));
  }));
}

// The load-test data of Diagnostics (2,000 replies in "Load Test") and a full
// clip history (500 clips), written into the page's local storage.
const seedScript = `
import json, sqlite3, sys, time
path, replies, clips = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
con = sqlite3.connect(path)
def get(key):
    row = con.execute('select value from ItemTable where key = ?', (key,)).fetchone()
    return json.loads(row[0].decode('utf-16-le')) if row else None
def put(key, value):
    text = value if isinstance(value, str) else json.dumps(value, separators=(',', ':'))
    con.execute('insert or replace into ItemTable (key, value) values (?, ?)', (key, text.encode('utf-16-le')))
now = int(time.time() * 1000)
lib = get('lorvi.file.library.json') or {'version': 2, 'updatedAt': now, 'folders': [], 'replies': []}
lib['folders'].append({'id': 'loadtest', 'name': 'Load Test', 'color': 'slate'})
for r in range(1, replies + 1):
    lib['replies'].append({'id': 'lt%d' % r, 'folderId': 'loadtest', 'title': 'Test Reply %d' % r,
        'text': 'This is load-test reply number %d, a sentence or two long, like a real canned message would be.' % r,
        'kind': 'text', 'createdAt': now, 'updatedAt': now})
lib['updatedAt'] = now
put('lorvi.file.library.json', lib)
hist = get('lorvi.file.history.json') or {'version': 1, 'clips': [], 'keepDays': 30, 'updatedAt': now}
hist['clips'] = [{'id': 'c%d' % i, 'text': 'Seeded clip %d: 123 Main Street, Apartment 4B, call after six' % i,
    'at': now - i * 60000, 'source': 'desktop', 'kind': 'text'} for i in range(clips)]
hist['updatedAt'] = now
put('lorvi.file.history.json', hist)
put('lorvi.setupDone', '1')
con.commit()
`;

// A home whose page has booted once and then been given the load-test data.
export async function seededHome({ replies = 2000, clips = 500 } = {}) {
  const home = freshHome();
  const app = launch(home, ['--hidden']);
  await waitFor(() => readDataFile(home, 'library.json'), { timeout: 30000, what: 'the page to boot' });
  await sleep(1500);
  await stopProgram(app);
  const r = run('python3', ['-c', seedScript, storagePath(home), String(replies), String(clips)]);
  if (r.status !== 0) throw new Error('seeding failed: ' + r.stderr);
  return home;
}

// A copy of a home, so every run starts from the same data.
export function copyOfHome(home) {
  const copy = freshHome();
  for (const d of ['data', 'config']) if (existsSync(join(home.base, d))) cpSync(join(home.base, d), join(copy.base, d), { recursive: true });
  return copy;
}

// Stops a launched program and waits until every process it started has ended
// (web processes outlive it for a moment).
export async function stopProgram(app) {
  const tree = processTree(app.child.pid);
  await stopApp(app);
  await waitFor(() => tree.every((p) => !existsSync(`/proc/${p}`)), { timeout: 10000, what: 'the program to end' })
    .catch(() => {});
}

export function figures(label, values, unit = 'ms', digits = 0) {
  if (!values.length) return `${label}: no samples`;
  const v = [...values].sort((a, b) => a - b);
  const f = (x) => x.toFixed(digits);
  return `${label} over ${v.length} runs: min ${f(v[0])} ${unit}, median ${f(v[Math.floor(v.length / 2)])} ${unit}, max ${f(v[v.length - 1])} ${unit}`;
}

export const msSince = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
