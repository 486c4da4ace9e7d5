// What the service exposes on its own, and what the shipped nginx examples (deploy/nginx/) put in
// front of it: claims of docs/security.md ("Security and deployment"), on a live instance on
// 127.0.0.1.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Instance, allowedHost, demoServer, eventually, freePort, request, sleep, startNginx, tempDir } from './lib.js';

let dir;
let svc;
let probe = 0;

before(async () => {
  dir = tempDir('security');
  // An MCP server that writes terminal control bytes to its standard error before it starts.
  const server = path.join(dir, 'noisy-mcp-server');
  fs.writeFileSync(server, `#!/bin/sh\nprintf 'noisy server: \\033]0;retitled\\007\\033[2J\\n' >&2\nexec '${demoServer}'\n`, { mode: 0o755 });
  svc = await new Instance('svc', await freePort(), dir, server).start();
});

after(async () => {
  await svc?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The access-log record of the request whose target holds `marker`: its client column.
async function loggedClient(marker) {
  let record;
  await eventually(() => (record = svc.stdout().split('\n').find((l) => l.includes(marker))) !== undefined, 5000);
  assert.ok(record, `no access-log record for ${marker}`);
  return record.split('|')[3].trim();
}

// Forwarded addresses, the same-host origin rule and requests without Origin are covered by the
// unit and end-to-end tests; what follows was not.
test('the service alone reads any body size at any pace and passes its MCP server\'s stderr on raw', async () => {
  let res;
  // No body limit: 64 MiB (64 times nginx's default limit) are read and answered.
  const mib = Buffer.alloc(1 << 20, 'x');
  res = await new Promise((resolve) => {
    const sock = net.connect(svc.port, '127.0.0.1', async () => {
      sock.write(`GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${64 * mib.length}\r\nConnection: close\r\n\r\n`);
      for (let i = 0; i < 64; i++) if (!sock.write(mib)) await new Promise((r) => sock.once('drain', r));
    });
    let text = '';
    sock.on('data', (c) => { text += c; });
    sock.on('close', () => resolve(text));
    sock.on('error', () => resolve(text));
  });
  assert.match(res, /^HTTP\/1\.1 200 /, '64 MiB body');

  // No time-outs: a request head sent in two parts 3 s apart is still answered.
  res = await new Promise((resolve) => {
    const sock = net.connect(svc.port, '127.0.0.1', async () => {
      sock.write('GET /health HTTP/1.1\r\nHost: loc');
      await sleep(3000);
      sock.write('alhost\r\nConnection: close\r\n\r\n');
    });
    let text = '';
    sock.on('data', (c) => { text += c; });
    sock.on('close', () => resolve(text));
  });
  assert.match(res, /^HTTP\/1\.1 200 /, 'slow request head');

  // The MCP server's standard error reaches the service's unchanged, control bytes included.
  assert.ok(svc.stderr().includes('noisy server: \x1b]0;retitled\x07\x1b[2J\n'), 'raw MCP server stderr');
});

for (const example of ['mcp-http-bridge.conf', 'mcp-http-bridge-scale-out.conf']) {
  test(`${example}: host allow-list, forwarded address set by nginx, body limit`, async () => {
    const proxy = await startNginx(example, example.includes('scale-out') ? [svc.port, svc.port, svc.port] : [svc.port]);
    try {
      const own = `${allowedHost}:${proxy.port}`;
      const echo = '{"name":"echo","arguments":{"text":"via nginx"}}';
      const echoed = '{"content":[{"text":"via nginx","type":"text"}],"isError":false}';
      const cases = [
        // name, method, headers, body, status (0: closed without an answer), body text
        ['allowed host', 'POST', { Host: allowedHost }, echo, 200, echoed],
        ['a UI on the allowed host is same-origin', 'POST', { Host: own, Origin: `http://${own}` }, echo, 200, echoed],
        ['a foreign page on the allowed host is refused by the service', 'POST', { Host: allowedHost, Origin: 'http://evil.example' }, echo, 403, ''],
        ['a rebinding page (its own name as Host)', 'POST', { Host: `evil.example:${proxy.port}`, Origin: `http://evil.example:${proxy.port}` }, echo, 0, ''],
        ['the address as Host', 'POST', { Host: `127.0.0.1:${proxy.port}` }, echo, 0, ''],
        ['a body over 1 MiB', 'POST', { Host: allowedHost }, 'x'.repeat((1 << 20) + 1), 413, undefined],
      ];
      for (const [name, method, headers, body, status, text] of cases) {
        const res = await request(proxy.port, method, '/api/mcp/tools/call', { headers: { ...headers, 'Content-Type': 'application/json' }, body });
        assert.equal(res.status, status, `${name}: ${res.status} ${res.error ?? res.text.slice(0, 200)}`);
        if (text !== undefined) assert.equal(res.text, text, name);
      }
      // nginx sets the forwarded address to its peer, whatever the client sent.
      const marker = `/health?probe=${++probe}`;
      const res = await request(proxy.port, 'GET', marker, { headers: { Host: allowedHost, 'X-Forwarded-For': '203.0.113.7', 'X-Real-IP': '203.0.113.8' } });
      assert.equal(res.status, 200);
      assert.equal(await loggedClient(marker), '127.0.0.1', 'forwarded address through nginx');
    } finally {
      await proxy.stop();
    }
  });
}
