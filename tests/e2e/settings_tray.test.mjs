// The desktop switches of Settings in the real program: each moves the tray's
// mark to match, and afterwards the tray, a second launch and the window all
// still answer (setting a mark from the page once froze the whole program).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  launch, freshHome, waitFor, trayBusName, trayMenu, clickTray, visibleWindows, windowIdByName, run,
  startWindowManager, stopApp, sleep,
} from './harness.mjs';
import { mainWindow, startHere, at } from './page.mjs';
import settings from '../../config/build-settings.json' with { type: 'json' };

test('Save What You Copy and Start at Login from Settings, then the tray and a second launch', async (t) => {
  const wm = startWindowManager();
  const home = freshHome();
  const app = launch(home, []);
  t.after(async () => { await stopApp(app); wm.stop(); await home.cleanup(); });
  const bus = await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu on D-Bus' });
  const main = await mainWindow(app.child.pid);
  await startHere(home, main);
  main.click(...at.settingsTab);
  await sleep(800);

  const item = (label) => trayMenu(bus).find((m) => m.label === label);
  const mark = (label) => item(label)?.toggleState;
  const paused = () => {
    const p = join(home.env.XDG_CONFIG_HOME, settings.identifier, 'prefs.json');
    return existsSync(p) ? JSON.parse(readFileSync(p, 'utf8')).paused : null;
  };
  const autostart = join(home.env.XDG_CONFIG_HOME, 'autostart', `${settings.identifier}.desktop`);

  // Off, on and off again: the mark follows each time and the program answers.
  for (const want of [1, 0, 1]) {
    main.click(...at.saveWhatYouCopy);
    await waitFor(() => mark('Pause Saving Clips') === want, { what: `"Pause Saving Clips" mark ${want}` });
    await waitFor(() => paused() === (want === 1), { what: 'prefs.json follows' });
    await sleep(300);  // the page re-reads the desktop state and draws the row again
  }

  main.click(...at.startAtLogin);
  await waitFor(() => mark('Start at Login') === 1, { what: '"Start at Login" mark follows the page' });
  assert.ok(existsSync(autostart), 'the login item is there');

  // The tray's own items act, each once: its mark was set, not chosen.
  clickTray(bus, item('Pause Saving Clips').id);
  await waitFor(() => mark('Pause Saving Clips') === 0 && paused() === false, { what: 'the tray resumes saving' });
  clickTray(bus, item('Start at Login').id);
  await waitFor(() => mark('Start at Login') === 0 && !existsSync(autostart), { what: 'the tray turns the login item off' });

  // Closing main only hides it; a second launch hands over and shows it.
  const mainId = windowIdByName(app.child.pid, 'Lorvi');
  run('wmctrl', ['-i', '-c', '0x' + Number(mainId).toString(16)]);
  await waitFor(() => visibleWindows(app.child.pid).length === 0, { what: 'main hidden after close' });
  const second = launch(home, ['--hidden']);
  assert.deepEqual(await second.exited, { code: 0, signal: null });
  await waitFor(() => visibleWindows(app.child.pid).some((w) => w.name === 'Lorvi'), { what: 'main shown by the second launch' });
  assert.equal(app.child.exitCode, null, 'still running');
});
