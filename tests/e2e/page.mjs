// Looking at the page of the real program from outside: its local storage on
// disk, its main window driven with xdotool, a target window of another
// process, and the clipboard through xclip.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  run, sleep, waitFor, windowIdByName, visibleWindows, freshHome, launch, stopApp, trayBusName,
} from './harness.mjs';
import settings from '../../config/build-settings.json' with { type: 'json' };

// WebKitGTK keeps an origin's local storage in one SQLite file (values are
// UTF-16LE blobs) under the data directory the program gives it.
export function storagePath(home) {
  return join(home.env.XDG_DATA_HOME, settings.identifier, 'localstorage', 'lorvi_localhost_0.localstorage');
}

const readScript = `
import json, sqlite3, sys
con = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
out = {}
for k, v in con.execute('select key, value from ItemTable'):
    out[k] = v.decode('utf-16-le') if isinstance(v, bytes) else v
print(json.dumps(out))
`;

// Every key of the page's local storage as text; {} while there is no file yet.
export function readStorage(home) {
  const p = storagePath(home);
  if (!existsSync(p)) return {};
  const r = run('python3', ['-c', readScript, p]);
  if (r.status !== 0) return {};  // caught mid-write; the caller polls again
  return JSON.parse(r.stdout);
}

// A data file of the page, parsed; null when it is not there (yet).
export function readDataFile(home, name) {
  const text = readStorage(home)[`lorvi.file.${name}`];
  return text === undefined ? null : JSON.parse(text);
}

export const clipTexts = (home) => (readDataFile(home, 'history.json')?.clips || []).map((c) => c.text);

export function waitForClip(home, text, timeout = 8000) {
  return waitFor(() => clipTexts(home).includes(text), { timeout, what: `clip "${text}" in history.json` });
}

// xclip owns the CLIPBOARD until someone else takes it, then ends by itself.
export function copy(text) {
  const p = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  p.stdin.end(text);
  return p;
}

// A fresh home and the program started hidden, its tray up and its page
// booted. What it started ends with the test, the xclip owners in `owners`
// too; a test that starts the program again puts the new run in `s.app`.
export async function startHidden(t) {
  const s = { home: freshHome(), owners: [], app: null };
  s.app = launch(s.home, ['--hidden']);
  t.after(async () => {
    for (const o of s.owners) o.kill('SIGTERM');
    await stopApp(s.app);
    await s.home.cleanup();
  });
  await waitFor(() => trayBusName(s.app.child.pid), { what: 'tray menu on D-Bus' });
  await waitFor(() => readDataFile(s.home, 'library.json'), { what: 'page booted' });
  return s;
}

// The page listens for copies once it has booted: copies go on until one is
// in the stored history. Each xclip that owns the clipboard joins `owners`.
export async function firstCapture(home, owners, tag) {
  let n = 0;
  await waitFor(async () => {
    n++;
    owners.push(copy(`Warming up ${n} ${tag}`));
    await sleep(1500);
    return clipTexts(home).some((x) => x.startsWith('Warming up'));
  }, { timeout: 30000, what: 'a first capture' });
  return clipTexts(home).filter((x) => x.startsWith('Warming up')).length;
}

export const clipboard = () => run('xclip', ['-selection', 'clipboard', '-o']).stdout;

// xev logs what its window receives: the application in front that we paste into.
export function startTarget(name = 'lorvi-target') {
  const child = spawn('xev', ['-name', name, '-geometry', '300x200+0+0', '-event', 'keyboard'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const id = () => waitFor(() => run('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`])
    .stdout.trim().split('\n').filter(Boolean)[0], { what: 'target window' });
  return { child, id, output: () => out, stop: () => child.kill('SIGTERM') };
}

// [{type, keysym, state}] of the key events xev logged.
export function keyEvents(text) {
  const events = [];
  for (const m of text.matchAll(/(KeyPress|KeyRelease) event[^]*?state (0x[0-9a-f]+), keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\)/g))
    events.push({ type: m[1], state: Number(m[2]), keysym: m[3] });
  return events;
}

// Waits for a Ctrl+V (Shift not held) among the events the target logged after `from`.
export async function waitForCtrlV(target, from) {
  const keys = await waitFor(() => {
    const k = keyEvents(target.output()).slice(from);
    return k.some((e) => e.type === 'KeyRelease' && e.keysym === 'v') && k;
  }, { what: 'Ctrl+V in the target window', timeout: 5000 });
  const v = keys.find((e) => e.type === 'KeyPress' && e.keysym === 'v');
  return (v.state & 0x5) === 0x4;
}

export const pickShown = (pid) => visibleWindows(pid).some((w) => w.name === 'Lorvi Quick Pick');

// The main window (460x820) and clicks at points inside it.
export async function mainWindow(pid) {
  const id = await waitFor(() => windowIdByName(pid, 'Lorvi'), { what: 'main window' });
  return {
    id,
    click(x, y) {
      run('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1']);
    },
  };
}

// Keys one at a time, each after the page has had a moment to move focus.
export async function keys(...names) {
  for (const k of names) {
    run('xdotool', ['key', k]);
    await sleep(150);
  }
}

export const typeText = (text) => run('xdotool', ['type', '--delay', '15', text]);

// Points in the main window, as the page lays them out at its fixed size.
export const at = {
  startHere: [229, 418],      // first-run screen
  add: [394, 37],             // Library header
  settingsTab: [396, 772],
  clipsTab: [173, 772],
  paste: [384, 16],             // Clips header
  saveWhatYouCopy: [228, 190],  // Settings, "This Computer"
  startAtLogin: [228, 295],
};

// From the first-run screen to the Library, then a reply made in the editor.
export async function startHere(home, main) {
  await waitFor(() => readDataFile(home, 'library.json'), { what: 'page booted' });
  main.click(...at.startHere);
  await waitFor(() => readStorage(home)['lorvi.setupDone'] === '1', { what: 'first run done' });
}

export async function addReply(home, main, text) {
  main.click(...at.add);
  await sleep(500);  // each sheet slides in before it takes clicks and keys
  await keys('Return');  // "New Reply", the sheet's first choice, has the focus
  await sleep(600);  // the editor opens with the message box focused
  typeText(text);
  // Message → Add Next Message → New Folder → Shortcut → Pin to the Top → Save
  await keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
  await waitFor(() => (readDataFile(home, 'library.json')?.replies || []).some((r) => r.text === text),
    { what: 'reply saved in library.json' });
}
