// The security policy and the permission set as the real WebKitGTK page meets
// them: the policy the page receives is the one built into the program, it
// refuses inline scripts and foreign origins, and the shell refuses the
// operations the permission set does not grant, in both windows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { launch, freshHome, stopApp, waitFor } from './harness.mjs';
import { readDataFile } from './page.mjs';
import { freePort, pageOf, waitInPage } from './inspector.mjs';
import settings from '../../config/build-settings.json' with { type: 'json' };

// The program's built-in policy, as the native configuration test pins it.
const builtIn = [
  "default-src 'self'", "img-src 'self' blob: data:", "media-src 'self' blob: data:",
  "style-src 'self' 'unsafe-inline'", "font-src 'self' data:",
  `connect-src 'self' ipc: http://ipc.localhost ws://localhost:5363 https://${settings.syncHost} wss://${settings.syncHost} http://localhost:8787 ws://localhost:8787`,
].join('; ');

// Runs an async script in the page and gives back its JSON-able result.
async function runIn(page, body) {
  await page.eval(`(window.__ran = undefined, (async () => { ${body} })().then((v) => { window.__ran = { v }; }, (e) => { window.__ran = { e: String(e) }; }), 0)`);
  await waitInPage(page, 'window.__ran !== undefined', 'page script');
  const r = await page.eval('window.__ran');
  if (r.e) throw new Error(r.e);
  return r.v;
}

const probe = `
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy }));
  const foreign = await fetch('http://127.0.0.2:9/x').then(() => 'loaded', () => 'refused');
  // The local stand-in's origin is in the list: whether or not anything answers there, no violation.
  await fetch('http://localhost:8787/v1/none').catch(() => null);
  const script = document.createElement('script');
  script.textContent = 'window.__inlineRan = true';
  document.body.append(script);
  const box = document.createElement('div');
  box.setAttribute('style', 'width: 7px');
  document.body.append(box);
  const width = getComputedStyle(box).width;
  box.remove();
  script.remove();
  for (let i = 0; i < 100 && violations.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
  const answers = {};
  const ask = async (cmd) => {
    try { answers[cmd] = { ok: await window.__LORVI__.invoke(cmd, {}) }; } catch (e) { answers[cmd] = { refused: String(e) }; }
  };
  for (const cmd of ['plugin:autostart|enable', 'plugin:global-shortcut|register', 'plugin:updater|install',
    'plugin:app|version', 'plugin:window|is_visible', 'identity_load']) await ask(cmd);
  return { violations, foreign, inlineRan: window.__inlineRan === true, width, answers };
`;

test('the real page gets the built-in policy, and what the permission set does not grant is refused', async (t) => {
  const home = freshHome();
  const port = await freePort();
  const app = launch(home, ['--hidden'], { LORVI_DEVTOOLS: '1', WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` });
  t.after(async () => {
    await stopApp(app);
    await home.cleanup();
  });
  await waitFor(() => readDataFile(home, 'library.json'), { what: 'page booted', timeout: 30000 });

  for (const label of ['main', 'pick']) {
    // One inspector session at a time: a page that has one does not take another.
    const page = await pageOf(port, label);
    let r;
    try {
      r = await runIn(page, probe);
    } finally {
      page.close();
    }

    assert.equal(r.foreign, 'refused', label);
    assert.equal(r.inlineRan, false, `${label}: an inline script does not run`);
    assert.equal(r.width, '7px', `${label}: inline style attributes apply`);
    assert.ok(r.violations.length >= 2, `${label}: ${JSON.stringify(r.violations)}`);
    for (const v of r.violations) assert.equal(v.policy, builtIn, `${label}: the policy the page received`);
    assert.ok(r.violations.some((v) => v.directive === 'connect-src' && v.blocked.startsWith('http://127.0.0.2:9')), label);
    assert.ok(r.violations.some((v) => /^script-src/.test(v.directive)), label);
    assert.ok(!r.violations.some((v) => /localhost:8787/.test(v.blocked)), label);

    // Shell operations outside the permission set are refused; granted ones answer.
    assert.deepEqual(r.answers['plugin:autostart|enable'], { refused: 'autostart.enable not allowed' }, label);
    assert.deepEqual(r.answers['plugin:global-shortcut|register'], { refused: 'global-shortcut.register not allowed' }, label);
    assert.deepEqual(r.answers['plugin:updater|install'], { refused: 'updater.install not allowed' }, label);
    assert.deepEqual(r.answers['plugin:app|version'], { ok: settings.version }, label);
    assert.deepEqual(r.answers['plugin:window|is_visible'], { ok: false }, `${label}: started hidden`);
    // The sync identity is the main window's alone.
    if (label === 'pick') {
      assert.deepEqual(r.answers.identity_load, { refused: 'Command identity_load is only available to the main window' });
    } else {
      assert.ok('ok' in r.answers.identity_load, JSON.stringify(r.answers.identity_load));
    }
  }
  // The refused login item was not turned on behind the refusal.
  assert.equal(existsSync(join(home.env.XDG_CONFIG_HOME, 'autostart', `${settings.identifier}.desktop`)), false);
});
