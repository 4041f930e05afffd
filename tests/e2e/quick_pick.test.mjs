// Quick Pick over another application: a copied text becomes a clip, Quick Pick
// opens over a window of another process, Enter pastes the clip back into that
// window (Ctrl+V arrives there) and the clipboard holds the text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  launch, freshHome, visibleWindows, waitFor, sleep, trayBusName, trayMenu, clickTray, run, startWindowManager, stopApp,
} from './harness.mjs';

// xev logs what its window receives: our stand-in for the application in front.
function startTarget() {
  const child = spawn('xev', ['-name', 'lorvi-target', '-geometry', '300x200+0+0', '-event', 'keyboard'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  return { child, output: () => out, stop: () => child.kill('SIGTERM') };
}

// [{type, keysym, state}] of the key events xev logged.
function keyEvents(text) {
  const events = [];
  for (const m of text.matchAll(/(KeyPress|KeyRelease) event[^]*?state (0x[0-9a-f]+), keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\)/g))
    events.push({ type: m[1], state: Number(m[2]), keysym: m[3] });
  return events;
}

function copy(text) {
  const p = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  p.stdin.end(text);
  return p;
}

const clipboard = () => run('xclip', ['-selection', 'clipboard', '-o']).stdout;

for (const withWm of [false, true]) {
  test(`Enter in Quick Pick pastes the clip into the window in front (${withWm ? 'openbox' : 'no window manager'})`,
    async (t) => {
      const wm = withWm ? startWindowManager() : null;
      const home = freshHome();
      const target = startTarget();
      const app = launch(home, ['--hidden']);
      t.after(async () => { target.stop(); await stopApp(app); wm?.stop(); await home.cleanup(); });

      const bus = await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu on D-Bus' });
      const targetId = await waitFor(() => run('xdotool', ['search', '--onlyvisible', '--name', '^lorvi-target$'])
        .stdout.trim().split('\n').filter(Boolean)[0], { what: 'target window' });
      await sleep(1500);  // main's page listens for clips once it has booted

      const text = `Thanks for waiting ${Date.now()}`;
      const owner = copy(text);
      await sleep(1500);  // captured within 400 + 120 ms, stored by the page
      owner.kill('SIGTERM');

      run('xdotool', withWm ? ['windowactivate', '--sync', targetId] : ['windowfocus', '--sync', targetId]);
      await sleep(300);
      const pickItem = trayMenu(bus).find((m) => m.label === 'Quick Pick');
      clickTray(bus, pickItem.id);
      await waitFor(() => visibleWindows(app.child.pid).some((w) => w.name === 'Lorvi Quick Pick'),
        { what: 'Quick Pick shown' });
      await sleep(800);  // the view lists the clip
      if (process.env.QP_SHOT) run('import', ['-window', 'root', process.env.QP_SHOT]);
      const before = keyEvents(target.output()).length;
      run('xdotool', ['key', 'Return']);

      await waitFor(() => !visibleWindows(app.child.pid).some((w) => w.name === 'Lorvi Quick Pick'),
        { what: 'Quick Pick hidden' });
      const keys = await waitFor(() => {
        const k = keyEvents(target.output()).slice(before);
        return k.some((e) => e.type === 'KeyRelease' && e.keysym === 'v') && k;
      }, { what: 'Ctrl+V in the target window', timeout: 5000 });
      const v = keys.find((e) => e.type === 'KeyPress' && e.keysym === 'v');
      assert.equal(v.state & 0x5, 0x4, 'V arrives with Control held and Shift not');
      assert.equal(clipboard(), text);
    });
}
