// Builds the page: bundles web/src into web/assets under the fixed names that
// web/index.html references, builds the shell's event script under a name made
// from its content, and writes the key sounds.
// Usage: node scripts/build-web.mjs [--settings build-settings.json]
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeSounds } from './make-sounds.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const web = join(root, 'web');
const out = join(web, 'assets');

const args = process.argv.slice(2);
const si = args.indexOf('--settings');
const settingsPath = si >= 0 ? resolve(args[si + 1]) : join(root, 'config', 'build-settings.json');

// Every import of config/build-settings.json takes the effective settings.
const settingsPlugin = {
  name: 'build-settings',
  setup(b) {
    b.onResolve({ filter: /build-settings\.json$/ }, () => ({ path: settingsPath }));
  },
};

mkdirSync(out, { recursive: true });
for (const f of readdirSync(out)) rmSync(join(out, f));

// The shell's event script, named after its content.
const eventSrc = readFileSync(join(web, 'src', 'shell', 'event-script.js'));
const eventName = 'event-' + createHash('sha256').update(eventSrc).digest('base64url').slice(0, 8) + '.js';
writeFileSync(join(out, eventName), eventSrc);

await build({
  entryPoints: [join(web, 'src', 'main.js')],
  bundle: true,
  format: 'esm',
  target: ['safari16', 'chrome110'],
  minify: true,
  legalComments: 'none',
  outfile: join(out, 'index-sUYSwNdM.js'),
  define: { __EVENT_SCRIPT__: JSON.stringify('./' + eventName) },
  plugins: [settingsPlugin],
  logLevel: 'warning',
});

await build({
  entryPoints: [join(web, 'src', 'style.css')],
  bundle: true,
  minify: true,
  outfile: join(out, 'index-CWwrAVTY.css'),
  logLevel: 'warning',
});

writeSounds(join(web, 'sounds'));
