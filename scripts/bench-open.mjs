// Opening the window as a user does: the real program started hidden (as at
// login) with the Library of --replies replies and 500 clips, left to settle,
// then "Open Lorvi" from the tray. The page times, from the moment it becomes
// visible, its first two frames (the second one is on screen), and counts the
// Library's cards laid out by then. Needs the inspector, so it runs the
// program with developer extras on.
// With --shown, the program is started with its window up instead (as when a
// user starts it by hand), and the figure is from the launch to the page's
// first contentful paint, with the moment its page began loading beside it.
// Usage: node scripts/bench-open.mjs [--runs 5] [--replies 10000] [--settle 5] [--shown]
import { spawn } from 'node:child_process';
import {
  inOwnSessionBus, startXvfb, seededHome, copyOfHome, launch, stopProgram, waitForTrayMenu, sleep, figures,
} from './bench-program.mjs';
import { trayBusName, trayMenu, clickTray } from '../tests/e2e/harness.mjs';
import { freePort, pageOf } from '../tests/e2e/inspector.mjs';

inOwnSessionBus(import.meta.url);

const args = process.argv.slice(2);
const opt = (name, def) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : def);
const runs = opt('--runs', 5);
const replies = opt('--replies', 10000);
const settleS = opt('--settle', 5);
const shown = process.argv.includes('--shown');

const watchFrames = `(() => {
  window.__open = {};
  document.addEventListener('visibilitychange', () => {
    const t = window.__open;
    if (document.visibilityState !== 'visible' || t.shown) return;
    t.shown = performance.now();
    requestAnimationFrame(() => {
      t.first = performance.now() - t.shown;
      requestAnimationFrame(() => {
        t.second = performance.now() - t.shown;
        t.cards = document.querySelectorAll('.lib-grid > *').length;
      });
    });
  });
  return true;
})()`;

// One run: the program started with `args` and the inspector, left to settle,
// then `measure(app, page)` on its main page; everything ends with the run.
async function inspectedRun(seeded, args, measure) {
  const port = await freePort();
  const launchedAt = Date.now();
  const app = launch(copyOfHome(seeded), args, { LORVI_DEVTOOLS: '1', WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` });
  try {
    await waitForTrayMenu(app.child.pid);
    await sleep(settleS * 1000);
    const page = await pageOf(port, 'main');
    try {
      return await measure(app, page, launchedAt);
    } finally {
      page.close();
    }
  } finally {
    await stopProgram(app);
  }
}

// Started with the window up: launch to the page loading and to its first paint.
async function shownStart(seeded) {
  const painted = [];
  const loading = [];
  for (let i = 0; i < runs; i++) {
    const r = await inspectedRun(seeded, [], async (app, page, launchedAt) => ({
      launchedAt,
      ...(await page.eval(`({ origin: performance.timeOrigin,
        fcp: (performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint') || {}).startTime })`)),
    }));
    if (r && typeof r.fcp === 'number') {
      loading.push(r.origin - r.launchedAt);
      painted.push(r.origin + r.fcp - r.launchedAt);
    } else {
      console.error(`run ${i}: no first contentful paint`);
    }
  }
  console.log(`A start with the window shown, ${replies} replies:`);
  console.log(figures('  launch to the page loading', loading));
  console.log(figures('  launch to its first contentful paint', painted));
}

// Started hidden, then "Open Lorvi" from the tray: the page's first two frames.
async function openFromTray(seeded) {
  const first = [];
  const second = [];
  let cards = 0;
  for (let i = 0; i < runs; i++) {
    const t = await inspectedRun(seeded, ['--hidden'], async (app, page) => {
      await page.eval(watchFrames);
      const bus = trayBusName(app.child.pid);
      clickTray(bus, trayMenu(bus).find((m) => m.label === 'Open Lorvi').id);
      let seen = null;
      for (let k = 0; k < 100 && !(seen && seen.second !== undefined); k++) {
        await sleep(100);
        seen = await page.eval('window.__open');
      }
      return seen;
    });
    if (t && t.second !== undefined) {
      first.push(t.first);
      second.push(t.second);
      cards = t.cards;
    } else {
      console.error(`run ${i}: the page never drew after Open Lorvi`);
    }
  }
  console.log(`Open Lorvi after a hidden start, ${replies} replies (${cards} cards laid out):`);
  console.log(figures('  to the first frame', first));
  console.log(figures('  to the second frame (the first on screen)', second));
}

const xvfb = await startXvfb();
const wm = spawn('openbox', [], { stdio: 'ignore' });
try {
  const seeded = await seededHome({ replies, clips: 500 });
  await (shown ? shownStart(seeded) : openFromTray(seeded));
} finally {
  wm.kill();
  await sleep(200);
  xvfb.stop();
}
