// The real program under an Xvfb of its own, with the load-test data (2,000
// replies and 500 clips): start to tray menu answering over D-Bus (min, median,
// max of --runs starts), then, in one more run left idle, the PSS summed over
// every process of the program and the X server's wake-ups over --idle seconds.
// Usage: node scripts/bench-idle.mjs [--runs 10] [--idle 60] [--settle 10] [--shown]
//        [--peer copyq]   (the same figures for another clipboard program, for comparison)
import { spawn } from 'node:child_process';
import {
  inOwnSessionBus, startXvfb, seededHome, copyOfHome, launch, stopProgram, waitForTrayMenu, contextSwitches,
  pss, sleep, figures, freshHome,
} from './bench-program.mjs';

inOwnSessionBus(import.meta.url);

const args = process.argv.slice(2);
const opt = (name, def) => (args.includes(name) ? args[args.indexOf(name) + 1] : def);
const runs = Number(opt('--runs', 10));
const idleS = Number(opt('--idle', 60));
const settleS = Number(opt('--settle', 10));
const shown = args.includes('--shown');
const peer = opt('--peer', null);

const xvfb = await startXvfb();
try {
  // The X server's own rate with no client, for reference.
  const base0 = contextSwitches(xvfb.pid);
  await sleep(5000);
  const serverAlone = (contextSwitches(xvfb.pid) - base0) / 5;

  let start;
  if (peer) {
    // A peer program: no tray reading, just memory and wake-ups.
    const home = freshHome();
    start = () => {
      const child = spawn(peer, [], { env: { ...process.env, ...home.env }, stdio: 'ignore' });
      const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
      return { child, exited };
    };
  } else {
    const seeded = await seededHome();
    start = () => launch(copyOfHome(seeded), shown ? [] : ['--hidden']);
    const times = [];
    for (let i = 0; i < runs; i++) {
      const t0 = process.hrtime.bigint();
      const app = start();
      const answered = await waitForTrayMenu(app.child.pid);
      times.push(Number(answered - t0) / 1e6);
      await sleep(1500);  // let the pages finish booting before the next start
      await stopProgram(app);
    }
    console.log(figures('start to tray menu answering', times));
  }

  const app = start();
  await sleep(settleS * 1000);
  const before = contextSwitches(xvfb.pid);
  await sleep(idleS * 1000);
  const wakes = contextSwitches(xvfb.pid) - before;
  const mem = pss(app.child.pid);
  await stopProgram(app);

  const who = peer || 'lorvi';
  console.log(`X server wake-ups over ${idleS} idle s with ${who} running${peer ? '' : shown ? ' (main shown)' : ' (hidden)'}: ` +
    `${wakes} (${(wakes / idleS).toFixed(2)}/s; the server alone: ${serverAlone.toFixed(2)}/s)`);
  const mib = (k) => `${(k / 1024).toFixed(1)} MiB`;
  console.log(`PSS of ${who}, all processes, after ${settleS + idleS} s: ${mib(mem.total)} ` +
    `(USS ${mib(mem.uss)}, of it private dirty ${mib(mem.dirty)})`);
  for (const p of mem.parts) console.log(`  ${p.name} (${p.pid}): PSS ${mib(p.kib)}, USS ${mib(p.uss)}, private dirty ${mib(p.dirty)}`);
} finally {
  xvfb.stop();
}
