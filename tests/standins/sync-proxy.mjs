// A proxy in front of the sync stand-in, for tests only: it passes every
// request on and can, for the requests a rule matches, cut the answer (before
// or in the middle of its body), hold it back for a while or for ever, answer
// again with an earlier answer to the same request, or change its JSON.
//
//   const proxy = await startSyncProxy(server.url);   // proxy.url (a port of its own, or { port })
//   proxy.rule({ match: (r) => r.method === 'GET' && r.path.startsWith('/v1/log'), nth: 2, cut: 'mid' });
//   proxy.rule({ match: ..., mangle: (body, r) => ({ ...body, resync: true }), count: 2 });
//
// A rule: match(request) with request = {method, path, body (text)}; `nth` (the rule
// fires on the nth matching request, 1 = the first) and `count` (how many
// times it fires, 1 unless given; Infinity for always); one action:
//   cut: 'before'   the connection is dropped before any answer (a fetch error)
//   cut: 'mid'      the head and half the body are sent, then the connection drops
//   delay: ms       the answer is passed on after ms
//   hang: true      nothing is ever answered
//   repeat: true    the last earlier answer to the same method and path is sent instead
//   mangle: fn      fn(parsed JSON body, request) gives the JSON body sent instead
//   replace: {status, body}   answered by the proxy with that status and JSON body
// `seen` counts the requests the rule matched; `fired` how often it acted.
// The live and link sockets are passed through as they are.

import http from 'node:http';
import net from 'node:net';

export async function startSyncProxy(target, { port = 0 } = {}) {
  const to = new URL(target);
  const rules = [];
  const answers = new Map(); // "METHOD path" -> last answer {status, headers, body}
  const requests = [];
  const hanging = new Set();
  const piped = new Set(); // sockets passed through, closed with the proxy

  function pick(r) {
    for (const rule of rules) {
      if (!rule.match(r)) continue;
      rule.seen += 1;
      if (rule.seen < rule.nth || rule.fired >= rule.count) continue;
      rule.fired += 1;
      return rule;
    }
    return null;
  }

  function forward(req, body) {
    return new Promise((resolve, reject) => {
      const out = http.request({
        host: to.hostname === 'localhost' ? '127.0.0.1' : to.hostname,
        port: to.port,
        method: req.method,
        path: req.url,
        headers: { ...req.headers, host: to.host },
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      });
      out.on('error', reject);
      out.end(body);
    });
  }

  function send(res, answer) {
    const headers = { ...answer.headers };
    delete headers['transfer-encoding'];
    headers['content-length'] = String(answer.body.length);
    res.writeHead(answer.status, headers);
    res.end(answer.body);
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const r = { method: req.method, path: req.url, body: Buffer.concat(chunks).toString('utf8') };
      requests.push({ method: r.method, path: r.path });
      const rule = req.method === 'OPTIONS' ? null : pick(r);
      try {
        if (rule?.hang) {
          hanging.add(res);
          return;
        }
        if (rule?.cut === 'before') {
          req.socket.destroy();
          return;
        }
        if (rule?.replace) {
          const body = Buffer.from(JSON.stringify(rule.replace.body ?? {}));
          send(res, { status: rule.replace.status ?? 200, headers: { 'content-type': 'application/json' }, body });
          return;
        }
        const key = `${req.method} ${req.url}`;
        let answer;
        if (rule?.repeat && answers.has(key)) answer = answers.get(key);
        else {
          answer = await forward(req, Buffer.concat(chunks));
          answers.set(key, answer);
        }
        if (rule?.delay) await new Promise((ok) => setTimeout(ok, rule.delay));
        if (rule?.mangle) {
          const parsed = JSON.parse(answer.body.toString('utf8'));
          answer = { ...answer, body: Buffer.from(JSON.stringify(rule.mangle(parsed, r))) };
        }
        if (rule?.cut === 'mid') {
          const headers = { ...answer.headers, 'content-length': String(answer.body.length) };
          delete headers['transfer-encoding'];
          res.writeHead(answer.status, headers);
          res.write(answer.body.subarray(0, Math.max(1, answer.body.length >> 1)));
          setTimeout(() => req.socket.destroy(), 10);
          return;
        }
        send(res, answer);
      } catch {
        req.socket.destroy();
      }
    });
  });

  // Sockets go straight through.
  server.on('upgrade', (req, socket, head) => {
    const up = net.connect(Number(to.port), to.hostname === 'localhost' ? '127.0.0.1' : to.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      up.write(lines.join('\r\n') + '\r\n\r\n');
      if (head.length) up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
    piped.add(socket);
    piped.add(up);
    socket.on('close', () => { piped.delete(socket); up.destroy(); });
    up.on('close', () => { piped.delete(up); socket.destroy(); });
  });

  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(port, '127.0.0.1', ok);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    /** Adds a rule (see above); the rule object, whose seen and fired counts can be read. */
    rule(given) {
      const rule = { nth: 1, count: 1, seen: 0, fired: 0, ...given };
      rules.push(rule);
      return rule;
    },
    clear() {
      rules.length = 0;
    },
    /** Stops answering: every connection, sockets passed through included, is closed. */
    async close() {
      for (const res of hanging) res.socket?.destroy();
      for (const sock of piped) sock.destroy();
      server.closeAllConnections?.();
      await new Promise((ok) => server.close(() => ok()));
    },
  };
}
