// Paste in the real program's Clips tab and the Library's "Paste From
// Clipboard" take text that another program offers only as UTF8_STRING, as
// xclip and many X programs do.
import { test } from 'node:test';
import { spawn } from 'node:child_process';
import {
  launch, freshHome, waitFor, trayBusName, trayMenu, clickTray, startWindowManager, stopApp, sleep,
} from './harness.mjs';
import { mainWindow, startHere, readDataFile, at } from './page.mjs';
import { freePort, pageOf, clickOn } from './inspector.mjs';

test('Paste in the Clips and Library tabs takes text offered only as UTF8_STRING', async (t) => {
  const wm = startWindowManager();
  const home = freshHome();
  const port = await freePort();
  const app = launch(home, [], { LORVI_DEVTOOLS: '1', WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` });
  const owners = [];
  t.after(async () => {
    for (const o of owners) o.kill('SIGTERM');
    await stopApp(app);
    wm.stop();
    await home.cleanup();
  });
  const bus = await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu on D-Bus' });
  const main = await mainWindow(app.child.pid);
  await startHere(home, main);

  // Saving is paused, so the text can only come in through Paste.
  const pause = () => trayMenu(bus).find((m) => m.label === 'Pause Saving Clips');
  clickTray(bus, pause().id);
  await waitFor(() => pause().toggleState === 1, { what: 'saving paused' });

  const text = `Only UTF8_STRING ${Date.now().toString(36)}`;
  const owner = spawn('xclip', ['-selection', 'clipboard', '-t', 'UTF8_STRING', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(text);
  owners.push(owner);
  await sleep(300);

  main.click(...at.clipsTab);
  await sleep(600);
  main.click(...at.paste);
  await waitFor(() => (readDataFile(home, 'history.json')?.clips || []).some((c) => c.text === text && c.source === 'app'),
    { what: 'the pasted text in history.json' });

  // The Library: Add, "Paste From Clipboard", and the editor opens with the text.
  const page = await pageOf(port, 'main');
  t.after(() => page.close());
  await clickOn(page, main.id, '[data-tab="library"]');
  await clickOn(page, main.id, '[data-act="add"]');
  await clickOn(page, main.id, '[data-add="paste"]');
  await waitFor(() => page.eval(`[...document.querySelectorAll('textarea')].some((e) => e.value === ${JSON.stringify(text)})`),
    { what: 'the editor holding the pasted text' });
});
