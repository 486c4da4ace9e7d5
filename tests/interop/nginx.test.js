// nginx (Debian's) in front of the service, which it serves under /bridge/ with the prefix cut off,
// X-Forwarded-For appended to and X-Forwarded-Prefix set: the access log names the forwarded
// client, and trailing-slash redirects point back under /bridge.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startNginx } from './lib/nginx.js';
import { Service, binDir, request } from './lib/service.js';

const peer = 'nginx';
const server = path.join(binDir, 'mcp-server-everything');

describe(peer, () => {
  let svc;
  let proxy;
  // A request through nginx; `logged` tells whether the service writes an access-log record for it,
  // so that svc.mark() waits for that record as for its own requests.
  const viaProxy = (method, target, options = {}, logged = true) => {
    if (logged) svc.requests = (svc.requests ?? 0) + 1;
    return request(proxy.port, method, target, options);
  };

  before(async () => {
    svc = await Service.start(peer, server);
    proxy = await startNginx(svc.port);
  });

  after(async () => {
    await proxy?.stop();
    await svc?.stop();
  });

  test(`${peer}: the access log shows the client that X-Forwarded-For names first`, async () => {
    const cases = [
      ['one address from the client', { 'X-Forwarded-For': '203.0.113.7' }, '203.0.113.7'],
      ['two addresses from the client', { 'X-Forwarded-For': '198.51.100.2, 203.0.113.9' }, '198.51.100.2'],
      ['an IPv6 address from the client', { 'X-Forwarded-For': '2001:db8::1' }, '2001:db8::1'],
      ['none from the client: nginx adds its peer', {}, '127.0.0.1'],
      ['an item that is no address: X-Real-IP instead', { 'X-Forwarded-For': 'unknown' }, '127.0.0.1'],
    ];
    for (const [name, headers, client] of cases) {
      const mark = await svc.mark();
      const res = await viaProxy('GET', '/bridge/health', { headers });
      assert.equal(res.status, 200, name);
      assert.equal(res.text, '{"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"}', name);
      const [rec] = await svc.recordsSince(mark, 1);
      assert.deepEqual([rec.method, rec.path, rec.status, rec.client], ['GET', '/health', 200, client], name);
    }
  });

  test(`${peer}: MCP calls under /bridge/ get the same answers as the service itself gives`, async () => {
    const uri = 'demo://resource/static/document/architecture.md';
    for (const target of ['/api/mcp/tools', '/api/mcp/resources', `/api/mcp/resources/read?uri=${encodeURIComponent(uri)}`]) {
      const proxied = await viaProxy('GET', `/bridge${target}`);
      assert.equal(proxied.status, 200, target);
      assert.equal(proxied.text, (await svc.get(target)).text, target);
    }
    const mark = await svc.mark();
    const called = await viaProxy('POST', '/bridge/api/mcp/tools/call', {
      headers: { 'Content-Type': 'application/json', 'X-Request-ID': 'via-nginx', 'X-Forwarded-For': '203.0.113.7' },
      body: { name: 'echo', arguments: { message: 'through the proxy' } },
    });
    assert.equal(called.status, 200);
    assert.equal(called.text, '{"content":[{"text":"Echo: through the proxy","type":"text"}]}');
    const [rec] = await svc.recordsSince(mark, 1);
    assert.deepEqual([rec.method, rec.path, rec.status, rec.client], ['POST', '/api/mcp/tools/call', 200, '203.0.113.7']);
  });

  test(`${peer}: a trailing-slash redirect's Location carries the /bridge prefix`, async () => {
    const cases = [
      ['GET', '/bridge/api/mcp/tools/', 301, '/bridge/api/mcp/tools'],
      ['GET', '/bridge/health/', 301, '/bridge/health'],
      ['GET', '/bridge/api/mcp/resources/read/?uri=demo%3A%2F%2Fx', 301, '/bridge/api/mcp/resources/read?uri=demo%3A%2F%2Fx'],
      ['POST', '/bridge/api/mcp/tools/call/', 307, '/bridge/api/mcp/tools/call'],
    ];
    const mark = await svc.mark();
    for (const [method, target, status, location] of cases) {
      const res = await viaProxy(method, target, method === 'POST' ? { body: '{}' } : {}, false);
      assert.deepEqual([res.status, res.headers.location], [status, location], `${method} ${target}`);
    }
    // Redirects leave no access-log record: the next record is the request after them.
    await viaProxy('GET', '/bridge/health');
    const [rec] = await svc.recordsSince(mark, 1);
    assert.deepEqual([rec.method, rec.path], ['GET', '/health']);
  });

  test(`${peer}: a preflight through the proxy gets the service's 204 and cross-origin fields`, async () => {
    const res = await viaProxy('OPTIONS', '/bridge/api/mcp/tools/call', {
      headers: { Origin: 'http://localhost:3000', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-request-id' },
    });
    assert.equal(res.status, 204);
    assert.equal(res.text, '');
    const fields = {};
    for (let i = 0; i < res.rawHeaders.length; i += 2) {
      const name = res.rawHeaders[i].toLowerCase();
      if (name.startsWith('access-control-') || name === 'vary') (fields[name] ??= []).push(res.rawHeaders[i + 1]);
    }
    assert.deepEqual(fields, {
      'access-control-allow-origin': ['http://localhost:3000'],
      'access-control-allow-credentials': ['true'],
      'access-control-allow-methods': ['GET,POST,OPTIONS'],
      'access-control-allow-headers': ['Origin,Content-Type,Accept,X-Request-Id'],
      'access-control-max-age': ['43200'],
      vary: ['Origin', 'Access-Control-Request-Method', 'Access-Control-Request-Headers'],
    });
  });

  test(`${peer}: nginx logged no upstream errors`, () => {
    assert.deepEqual(proxy.errorLog().split('\n').filter((l) => /\[(error|crit|alert|emerg)\]/.test(l)), []);
  });
});
