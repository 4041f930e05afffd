// Runs the real program under the test's X display (scripts/test.sh starts
// Xvfb and a D-Bus session) and looks at it from outside: X windows, the tray
// menu over D-Bus, the clipboard, files on disk.
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const binary = process.env.LORVI_BINARY || join(root, 'build', 'lorvi');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 20000, ...opts });
  return { status: r.status, stdout: r.stdout || '', stderr: r.stderr || '' };
}

export async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const until = Date.now() + timeout;
  let last;
  while (Date.now() < until) {
    last = await fn();
    if (last) return last;
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A fresh home for one program: its own XDG folders and runtime directory.
export function freshHome() {
  const base = mkdtempSync(join(tmpdir(), 'lorvi-e2e-'));
  const env = {
    XDG_DATA_HOME: join(base, 'data'),
    XDG_CONFIG_HOME: join(base, 'config'),
    XDG_CACHE_HOME: join(base, 'cache'),
    XDG_RUNTIME_DIR: join(base, 'run'),
    XDG_DOWNLOAD_DIR: join(base, 'downloads'),
    HOME: base,
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  // The program's web processes can still be writing their caches for a moment
  // after it ends; a home that will not go away is left behind, not a failure.
  const cleanup = async () => {
    for (let i = 0; i < 20; i++) {
      try { rmSync(base, { recursive: true, force: true }); return; } catch { await sleep(250); }
    }
    console.error(`# left ${base} behind`);
  };
  return { base, env, cleanup };
}

// Ends a launched program: SIGTERM, then SIGKILL if it has not gone in time.
export async function stopApp(app, ms = 5000) {
  const { child } = app;
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), ms);
  const end = await app.exited;
  clearTimeout(timer);
  return end;
}

export function launch(home, args = [], extraEnv = {}) {
  const child = spawn(binary, args, {
    env: { ...process.env, ...home.env, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  return { child, exited, output: () => out };
}

// Visible top-level windows of a process, by title.
export function visibleWindows(pid) {
  const r = run('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '.']);
  const ids = r.stdout.split('\n').filter(Boolean);
  return ids.map((id) => ({ id, name: run('xdotool', ['getwindowname', id]).stdout.trim() }))
    .filter((w) => w.name === 'Lorvi' || w.name === 'Lorvi Quick Pick');
}

export function windowIdByName(pid, name) {
  const r = run('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', `^${name}$`]);
  return r.stdout.split('\n').filter(Boolean)[0] || null;
}

// ---- the tray menu, exported over D-Bus by the indicator
function busNames() {
  const r = run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames']);
  return [...r.stdout.matchAll(/'(:[0-9.]+)'/g)].map((m) => m[1]);
}

function pidOfBusName(name) {
  const r = run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name]);
  const m = r.stdout.match(/uint32 (\d+)/);
  return m ? Number(m[1]) : null;
}

const MENU_PATH = '/org/ayatana/NotificationItem/lorvi/Menu';

export function trayBusName(pid) {
  for (const n of busNames()) {
    if (pidOfBusName(n) !== pid) continue;
    const r = run('gdbus', ['introspect', '--session', '--dest', n, '--object-path', MENU_PATH]);
    if (r.status === 0 && r.stdout.includes('com.canonical.dbusmenu')) return n;
  }
  return null;
}

// [{id, label, type, toggleState}] in menu order.
export function trayMenu(bus) {
  const r = run('gdbus', ['call', '--session', '--dest', bus, '--object-path', MENU_PATH, '--method',
    'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
  const items = [];
  for (const m of r.stdout.matchAll(/<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>/g)) {
    const props = m[2];
    const label = (props.match(/'label': <'([^']*)'>/) || [])[1] ?? null;
    const type = (props.match(/'type': <'([^']*)'>/) || [])[1] ?? 'standard';
    const ts = props.match(/'toggle-state': <(\d+)>/);
    items.push({ id: Number(m[1]), label: label && label.replace(/_/g, ''), type, toggleState: ts ? Number(ts[1]) : null });
  }
  return items;
}

export function clickTray(bus, id) {
  return run('gdbus', ['call', '--session', '--dest', bus, '--object-path', MENU_PATH, '--method',
    'com.canonical.dbusmenu.Event', '--', String(id), 'clicked', '<int32 0>', '0']);
}

export function startWindowManager() {
  const wm = spawn('openbox', [], { stdio: 'ignore' });
  return { stop: () => wm.kill('SIGTERM') };
}

// ---- a program in a D-Bus session and keyring of its own
// Two copies on one display need separate homes and separate keyrings (the
// sync identity lives in the Secret Service). The page can be inspected on
// the given port (WebKit's remote inspector; see inspector.mjs).
export function launchIsolated(home, args = [], { inspectorPort } = {}) {
  const pidFile = join(home.base, 'lorvi.pid');
  const keyringPidFile = join(home.base, 'keyring.pid');
  // A home started again after a program on it was killed still holds that one's pids.
  rmSync(pidFile, { force: true });
  rmSync(keyringPidFile, { force: true });
  const script = `echo -n lorvi-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
echo $! > '${keyringPidFile}'
for i in $(seq 50); do gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break; sleep 0.1; done
echo $$ > '${pidFile}'
exec "$0" "$@"`;
  const env = { ...process.env, ...home.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.GNOME_KEYRING_CONTROL;
  if (inspectorPort) Object.assign(env, { LORVI_DEVTOOLS: '1', WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` });
  if (process.env.LORVI_E2E_CONSOLE) env.LORVI_PAGE_CONSOLE = '1';
  const child = spawn('dbus-run-session', ['--', 'bash', '-c', script, binary, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  const readPid = (f) => { try { return Number(readFileSync(f, 'utf8').trim()) || null; } catch { return null; } };
  return {
    child,
    exited,
    output: () => out,
    pid: () => waitFor(() => readPid(pidFile), { what: 'program started' }),
    /** Ends the program at once (SIGKILL), as a crash or a power cut would; then its keyring. */
    async kill() {
      const pid = readPid(pidFile);
      if (pid) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      await Promise.race([exited, sleep(5000)]);
      const kpid = readPid(keyringPidFile);
      if (kpid) try { process.kill(kpid, 'SIGTERM'); } catch { /* gone */ }
      if (child.exitCode === null) child.kill('SIGKILL');
    },
    // The program, then its keyring; the session ends with them.
    async stop(ms = 5000) {
      const pid = readPid(pidFile);
      if (pid && child.exitCode === null) try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
      const timer = setTimeout(() => { try { if (pid) process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }, ms);
      const kpid = readPid(keyringPidFile);
      const end = await Promise.race([exited, sleep(ms + 1000)]);
      clearTimeout(timer);
      if (kpid) try { process.kill(kpid, 'SIGTERM'); } catch { /* gone */ }
      if (child.exitCode === null) child.kill('SIGTERM');
      return end;
    },
  };
}
