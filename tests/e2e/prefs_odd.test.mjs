// prefs.json that is not a file, in the real program: a directory in its place
// used to end start-up (an uncaught exception) and a FIFO to hang it before
// the tray. Both now start on the defaults, pausing from the tray still works
// (the save fails silently), and what stood there is left as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launch, freshHome, waitFor, trayBusName, trayMenu, clickTray, run, stopApp } from './harness.mjs';
import settings from '../../config/build-settings.json' with { type: 'json' };

for (const kind of ['directory', 'FIFO']) {
  test(`prefs.json that is a ${kind}: start-up on the defaults, pausing still works`, async (t) => {
    const home = freshHome();
    const dir = join(home.env.XDG_CONFIG_HOME, settings.identifier);
    const prefs = join(dir, 'prefs.json');
    mkdirSync(dir, { recursive: true });
    if (kind === 'directory') mkdirSync(join(prefs, 'inner'), { recursive: true });
    else assert.equal(run('mkfifo', [prefs]).status, 0);
    const app = launch(home, ['--hidden']);
    t.after(async () => { await stopApp(app); await home.cleanup(); });

    const bus = await waitFor(() => trayBusName(app.child.pid), { what: 'tray menu on D-Bus' });
    const item = (label) => trayMenu(bus).find((m) => m.label === label);
    assert.equal(item('Pause Saving Clips')?.toggleState, 0, 'not paused: the defaults');
    clickTray(bus, item('Pause Saving Clips').id);
    await waitFor(() => item('Pause Saving Clips')?.toggleState === 1, { what: 'the tray pauses saving' });
    assert.equal(app.child.exitCode, null, 'still running');
    const st = statSync(prefs);
    assert.ok(kind === 'directory' ? st.isDirectory() : st.isFIFO(), `prefs.json is still a ${kind}`);
  });
}
