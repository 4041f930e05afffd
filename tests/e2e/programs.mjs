// Real programs side by side on one display, each with its own home, D-Bus
// session and keyring, driven through their pages' inspector, and the sync
// stand-in on localhost:8787 (the origin the page's policy lets it reach).
import { freshHome, launchIsolated, waitFor, sleep, run, windowIdByName } from './harness.mjs';
import { readDataFile, typeText } from './page.mjs';
import { freePort, pageOf, clickOn, waitInPage } from './inspector.mjs';
import { startSyncServer } from '../standins/sync-server.mjs';

export const syncUrl = 'http://localhost:8787';

/** The stand-in on the port the page may reach; another run may hold it for a while. */
export async function syncStandIn({ waitMs = 180000 } = {}) {
  const until = Date.now() + waitMs;
  for (;;) {
    try {
      return await startSyncServer({ port: 8787 });
    } catch (err) {
      if (err.code !== 'EADDRINUSE' || Date.now() > until) throw err;
      await sleep(1000);
    }
  }
}

/**
 * Starts a program whose main window sits at x, 0 (so each pointer click lands
 * on its own window) and opens its page: click, focusType, run (an async script
 * in the page, giving its JSON-able result) and reload (boots the page again).
 */
export async function startProgram(t, x, { home: given } = {}) {
  // A home given by the caller outlives this program (it is started again over it).
  const home = given ?? freshHome();
  const port = await freePort();
  const app = launchIsolated(home, [], { inspectorPort: port });
  t.after(async () => {
    await app.stop();
    if (process.env.LORVI_E2E_CONSOLE) console.log(app.output().split('\n').map((l) => '# ' + l).join('\n'));
    if (!given) await home.cleanup();
  });
  const pid = await app.pid();
  const win = await waitFor(() => windowIdByName(pid, 'Lorvi'), { what: 'main window' });
  await waitFor(() => readDataFile(home, 'library.json'), { what: 'page booted' });
  await waitFor(() => {
    run('xdotool', ['windowmove', '--sync', win, String(x), '0']);
    return run('xdotool', ['getwindowgeometry', win]).stdout.includes(`Position: ${x},0`);
  }, { what: 'window moved' });
  let main = await pageOf(port, 'main');
  t.after(() => main.close());
  const p = {
    home, app, pid, win,
    get main() { return main; },
    click: (sel) => clickOn(main, win, sel),
    async focusType(sel, text) {
      run('xdotool', ['windowfocus', '--sync', win]); // keys go to the window with the input focus
      await p.click(sel);
      typeText(text);
      await waitInPage(main, `document.querySelector(${JSON.stringify(sel)}).value === ${JSON.stringify(text)}`, `typed into ${sel}`);
    },
    async run(body) {
      await main.eval(`(window.__ran = undefined, (async () => { ${body} })().then((v) => { window.__ran = { v }; }, (e) => { window.__ran = { e: String(e) }; }), 0)`);
      await waitInPage(main, 'window.__ran !== undefined', 'page script');
      const r = await main.eval('window.__ran');
      if (r.e) throw new Error(r.e);
      return r.v;
    },
    async reload() {
      await main.eval('(location.reload(), 0)');
      await sleep(1500);
      main.close();
      main = await pageOf(port, 'main');
      await waitInPage(main, 'document.querySelector(".library, .settings")', 'page drawn again');
    },
  };
  return p;
}

export const toastIs = (p, text) => waitInPage(p.main, `document.querySelector('#toast.show span')?.textContent === ${JSON.stringify(text)}`, `toast "${text}"`);
