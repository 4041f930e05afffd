// The road of one clip in the real program: a copy in another application
// lands in the clip history; Ctrl+Shift+V over another application's window
// opens Quick Pick, a few typed letters find the reply, Enter pastes it there;
// Lorvi's own paste and a copy made while paused never become clips.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, freshHome, waitFor, sleep, trayBusName, trayMenu, clickTray, run, startWindowManager, stopApp,
} from './harness.mjs';
import {
  copy, clipboard, clipTexts, waitForClip, startTarget, keyEvents, waitForCtrlV, pickShown, mainWindow,
  startHere, addReply, typeText,
} from './page.mjs';

test('from a copy to a paste in the window in front', async (t) => {
  const wm = startWindowManager();
  const home = freshHome();
  const target = startTarget();
  const app = launch(home, []);
  const owners = [];
  t.after(async () => {
    for (const o of owners) o.kill('SIGTERM');
    await stopApp(app);
    target.stop();
    wm.stop();
    await home.cleanup();
  });
  const tag = Date.now().toString(36);
  const bus = await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu on D-Bus' });
  const main = await mainWindow(app.child.pid);
  await startHere(home, main);

  const reply = `Hello there friend ${tag}`;
  await addReply(home, main, reply);

  const clip = `Order ${tag} ships Monday`;
  await t.test('a text copied in another application lands in history.json', async () => {
    owners.push(copy(clip));
    await waitForClip(home, clip);
  });

  // Replies come before clips, so Enter with no search would paste the reply:
  // the clip arriving shows the typed search found it.
  for (const [what, query, expected] of [['the clip', `ships Monday`, clip], ['the reply', `friend ${tag}`, reply]]) {
    await t.test(`Ctrl+Shift+V, a few letters, Enter: ${what} arrives in the window in front`, async () => {
      const targetId = await target.id();
      run('xdotool', ['windowactivate', '--sync', targetId]);
      await waitFor(() => run('xdotool', ['getactivewindow']).stdout.trim() === targetId, { what: 'target in front' });
      run('xdotool', ['key', 'ctrl+shift+v']);
      await waitFor(() => pickShown(app.child.pid), { what: 'Quick Pick shown by the hotkey' });
      await sleep(300);  // the view clears its search and reloads the library and the history when it opens
      typeText(query);
      await sleep(300);
      const before = keyEvents(target.output()).length;
      run('xdotool', ['key', 'Return']);
      await waitFor(() => !pickShown(app.child.pid), { what: 'Quick Pick hidden' });
      assert.ok(await waitForCtrlV(target, before), 'V arrives with Control held and Shift not');
      assert.equal(clipboard(), expected);
    });
  }

  await t.test("Lorvi's own paste does not come back as a clip", async () => {
    // The watcher takes changes in order: once a later copy is in, the paste was seen and skipped.
    const later = `After the paste ${tag}`;
    owners.push(copy(later));
    await waitForClip(home, later);
    assert.ok(!clipTexts(home).includes(reply), 'the pasted reply is not in the history');
  });

  await t.test('a copy made while saving is paused never arrives', async () => {
    const pauseItem = () => trayMenu(bus).find((m) => m.label === 'Pause Saving Clips');
    clickTray(bus, pauseItem().id);
    await waitFor(() => pauseItem().toggleState === 1, { what: 'paused' });
    const secret = `Paused copy ${tag}`;
    owners.push(copy(secret));
    await sleep(1500);  // several watcher polls pass while paused
    clickTray(bus, pauseItem().id);
    await waitFor(() => pauseItem().toggleState === 0, { what: 'resumed' });
    const after = `Resumed copy ${tag}`;
    owners.push(copy(after));
    await waitForClip(home, after);
    assert.ok(!clipTexts(home).includes(secret), 'the copy made while paused is not in the history');
  });
});
