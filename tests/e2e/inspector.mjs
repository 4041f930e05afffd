// Looking into the real program's pages through WebKit's remote inspector
// (LORVI_DEVTOOLS=1 and WEBKIT_INSPECTOR_HTTP_SERVER, see launchIsolated):
// evaluate a script in the page of the window `main` or `pick`, find where an
// element is, and click it with the real pointer through xdotool.
import { createServer } from 'node:net';
import WebSocket from 'ws';
import { run, sleep, waitFor } from './harness.mjs';

/** A free loopback port for the inspector's HTTP server. */
export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function targets(port) {
  const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
  return [...html.matchAll(/\/socket\/\d+\/\d+\/WebPage/g)].map((m) => m[0]);
}

class PageSession {
  constructor(ws, targetId) {
    this.ws = ws;
    this.targetId = targetId;
    this.next = 1;
    this.pending = new Map();
    ws.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.method !== 'Target.dispatchMessageFromTarget') return;
      const inner = JSON.parse(m.params.message);
      const p = this.pending.get(inner.id);
      if (p) {
        this.pending.delete(inner.id);
        p(inner);
      }
    });
  }

  send(method, params) {
    const id = this.next++;
    const message = JSON.stringify({ id, method, params });
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        fail(new Error(`no answer from the page to ${method}`));
      }, 5000);
      this.pending.set(id, (v) => { clearTimeout(timer); ok(v); });
      this.ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: this.targetId, message } }));
    });
  }

  /** The value of an expression (JSON-able), evaluated in the page; a thrown error rejects. */
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression: `JSON.stringify((() => (${expression}))() ?? null)`, returnByValue: true });
    if (r.error || r.result?.wasThrown) throw new Error(`page threw: ${JSON.stringify(r.error || r.result.result)}`);
    return JSON.parse(r.result.result.value);
  }

  close() {
    this.ws.close();
  }
}

async function connect(path, port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`);
  const created = new Promise((ok) => ws.on('message', function first(d) {
    const m = JSON.parse(d.toString());
    if (m.method === 'Target.targetCreated') {
      ws.off('message', first);
      ok(m.params.targetInfo.targetId);
    }
  }));
  await new Promise((ok, fail) => { ws.once('open', ok); ws.once('error', fail); });
  return new PageSession(ws, await created);
}

/** The page of the window with this label ("main" or "pick"). */
export async function pageOf(port, label) {
  return waitFor(async () => {
    let paths;
    try { paths = await targets(port); } catch { return null; }
    for (const p of paths) {
      const s = await connect(p, port);
      const l = await s.eval('window.__LORVI__ && window.__LORVI__.label').catch(() => null);
      if (l === label) return s;
      s.close();
    }
    return null;
  }, { timeout: 20000, interval: 500, what: `inspector page ${label}` });
}

/** Waits for an element, scrolls it to the middle and clicks its centre with the pointer. */
export async function clickOn(page, windowId, selector, { timeout = 10000 } = {}) {
  const sel = JSON.stringify(selector);
  let last = null;
  const at = await waitFor(async () => {
    if (process.env.E2E_SHOT) run('import', ['-window', 'root', process.env.E2E_SHOT]);
    const r = await page.eval(`(() => {
      const shown = [...document.querySelectorAll(${sel})].filter((e) => e.getClientRects().length && !e.disabled);
      const e = shown[shown.length - 1];
      if (!e) return null;
      e.scrollIntoView({ block: 'center' });
      const b = e.getBoundingClientRect();
      return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];
    })()`);
    // a sheet slides in: click once the element has stopped moving
    if (process.env.E2E_DEBUG) console.log("#", selector, JSON.stringify(r));
    const still = r && last && r[0] === last[0] && r[1] === last[1];
    last = r;
    return still ? r : null;
  }, { timeout, interval: 150, what: `element ${selector}` });
  run('xdotool', ['mousemove', '--window', windowId, String(at[0]), String(at[1]), 'click', '1']);
  await sleep(150);
}

export const waitInPage = (page, expression, what, timeout = 15000) =>
  waitFor(() => page.eval(expression).catch(() => null), { timeout, interval: 200, what });
