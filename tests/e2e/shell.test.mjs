// The program as a user meets it: start, tray menu, second launch, close, quit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, freshHome, visibleWindows, waitFor, sleep, trayBusName, trayMenu, clickTray, windowIdByName, run,
  startWindowManager, stopApp,
} from './harness.mjs';

test('hidden start, tray menu, second launch, close and quit', async (t) => {
  const wm = startWindowManager();
  const home = freshHome();
  const app = launch(home, ['--hidden']);
  t.after(async () => { await stopApp(app); wm.stop(); await home.cleanup(); });
  const bus = await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu on D-Bus' });
  await sleep(500);
  assert.deepEqual(visibleWindows(app.child.pid), [], 'no window after a hidden start');

  const menu = trayMenu(bus);
  assert.deepEqual(menu.map((m) => (m.type === 'separator' ? '-' : m.label)),
    ['Open Lorvi', 'Quick Pick', '-', 'Pause Saving Clips', 'Start at Login', '-', 'Check for Updates', 'Quit Lorvi']);
  const pause = menu.find((m) => m.label === 'Pause Saving Clips');
  assert.equal(pause.toggleState, 0);

  // "Pause Saving Clips" turns the mark on and saves the preference.
  clickTray(bus, pause.id);
  await waitFor(() => trayMenu(bus).find((m) => m.label === 'Pause Saving Clips').toggleState === 1,
    { what: 'pause mark' });
  clickTray(bus, pause.id);
  await waitFor(() => trayMenu(bus).find((m) => m.label === 'Pause Saving Clips').toggleState === 0,
    { what: 'pause mark off' });

  // A second launch, hidden or not, ends at once and shows main.
  const second = launch(home, ['--hidden']);
  const r = await second.exited;
  assert.equal(r.code, 0);
  await waitFor(() => visibleWindows(app.child.pid).some((w) => w.name === 'Lorvi'), { what: 'main shown' });

  // Closing main only hides it; "Open Lorvi" brings it back.
  const mainId = windowIdByName(app.child.pid, 'Lorvi');
  run('wmctrl', ['-i', '-c', '0x' + Number(mainId).toString(16)]);
  await waitFor(() => visibleWindows(app.child.pid).length === 0, { what: 'main hidden after close' });
  assert.equal(app.child.exitCode, null, 'still running');
  clickTray(bus, menu.find((m) => m.label === 'Open Lorvi').id);
  await waitFor(() => visibleWindows(app.child.pid).some((w) => w.name === 'Lorvi'), { what: 'main back' });

  // Quit ends with status 0.
  clickTray(bus, menu.find((m) => m.label === 'Quit Lorvi').id);
  const end = await app.exited;
  assert.deepEqual(end, { code: 0, signal: null });
});

test('a launch after a crash starts a new running copy', async (t) => {
  const home = freshHome();
  const first = launch(home, ['--hidden']);
  let next = null;
  t.after(async () => { await stopApp(first); if (next) await stopApp(next); await home.cleanup(); });
  await waitFor(() => trayBusName(first.child.pid), { what: 'first copy up' });
  first.child.kill('SIGKILL');
  await first.exited;

  next = launch(home, []);
  await waitFor(() => visibleWindows(next.child.pid).some((w) => w.name === 'Lorvi'), { what: 'new copy shows main' });
  assert.equal(next.child.exitCode, null);
});

test('two launches at once leave one running copy', async (t) => {
  const home = freshHome();
  const a = launch(home, ['--hidden']);
  const b = launch(home, ['--hidden']);
  t.after(async () => { await stopApp(a); await stopApp(b); await home.cleanup(); });
  // One of them hands its launch to the other, which shows main, and ends.
  const first = await Promise.race([a.exited.then((r) => ['a', r]), b.exited.then((r) => ['b', r]),
    sleep(20000).then(() => ['neither', null])]);
  assert.notEqual(first[0], 'neither', 'both copies kept running');
  assert.deepEqual(first[1], { code: 0, signal: null });
  const running = first[0] === 'a' ? b : a;
  await waitFor(() => trayBusName(running.child.pid), { what: 'the running copy' });
  await sleep(500);
  assert.equal(running.child.exitCode, null);
});
