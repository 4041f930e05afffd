// A stand-in for the update endpoint: serves files from a directory over https
// on 127.0.0.1 and prints its port on the first line of its output.
//   node update_server.mjs --cert server.pem --key server.key --root DIR
// Paths:
//   /__log           the requests so far (path, accept, user-agent) as JSON; not logged itself
//   /stall/...       accepted and never answered
//   /stall-body/...  answered 200 with a few bytes of a longer body, then nothing more
//   anything else    the file under DIR, or 404
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.replace(/^--/, ''), all[i + 1]]]), []),
);
const root = path.resolve(args.root);
const log = [];

const server = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname === '/__log') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(log));
      return;
    }
    log.push({ path: url.pathname, accept: req.headers.accept ?? '', userAgent: req.headers['user-agent'] ?? '' });
    if (url.pathname.startsWith('/stall/')) return;
    if (url.pathname.startsWith('/stall-body/')) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': '100000' });
      res.write(Buffer.alloc(10));
      return;
    }
    const file = path.resolve(root, '.' + decodeURIComponent(url.pathname));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const body = fs.readFileSync(file);
    res.writeHead(200, {
      'content-type': file.endsWith('.json') ? 'application/json' : 'application/octet-stream',
      'content-length': String(body.length),
    });
    res.end(body);
  },
);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
