// Quick Pick over another application: a copied text becomes a clip, Quick Pick
// opens over a window of another process, Enter pastes the clip back into that
// window (Ctrl+V arrives there) and the clipboard holds the text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, freshHome, waitFor, sleep, trayBusName, trayMenu, clickTray, run, startWindowManager, stopApp,
} from './harness.mjs';
import {
  copy, clipboard, keyEvents, startTarget, waitForCtrlV, pickShown, readDataFile, waitForClip,
} from './page.mjs';

for (const withWm of [false, true]) {
  test(`Enter in Quick Pick pastes the clip into the window in front (${withWm ? 'openbox' : 'no window manager'})`,
    async (t) => {
      const wm = withWm ? startWindowManager() : null;
      const home = freshHome();
      const target = startTarget();
      const app = launch(home, ['--hidden']);
      const owners = [];
      t.after(async () => {
        for (const o of owners) o.kill('SIGTERM');
        target.stop();
        await stopApp(app);
        wm?.stop();
        await home.cleanup();
      });

      const bus = await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu on D-Bus' });
      const targetId = await target.id();
      // main's page listens for clips once it has booted
      await waitFor(() => readDataFile(home, 'library.json'), { what: 'page booted' });

      const text = `Thanks for waiting ${Date.now()}`;
      owners.push(copy(text));
      await waitForClip(home, text);

      run('xdotool', withWm ? ['windowactivate', '--sync', targetId] : ['windowfocus', '--sync', targetId]);
      await sleep(300);
      const pickItem = trayMenu(bus).find((m) => m.label === 'Quick Pick');
      clickTray(bus, pickItem.id);
      await waitFor(() => pickShown(app.child.pid), { what: 'Quick Pick shown' });
      await sleep(800);  // the view lists the clip
      if (process.env.QP_SHOT) run('import', ['-window', 'root', process.env.QP_SHOT]);
      const before = keyEvents(target.output()).length;
      run('xdotool', ['key', 'Return']);

      await waitFor(() => !pickShown(app.child.pid), { what: 'Quick Pick hidden' });
      assert.ok(await waitForCtrlV(target, before), 'V arrives with Control held and Shift not');
      assert.equal(clipboard(), text);
    });
}
