// A real browser (Debian's chromium, driven by playwright-core) runs pages/bridge-client.html
// against the service in front of server-everything: from http://localhost:5173, an allowed
// origin, the credentialed calls pass after a real preflight; from http://localhost:5174 the browser
// refuses them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { startPageServer } from './lib/page-server.js';
import { Service, binDir, tempDir } from './lib/service.js';

const peer = 'chromium';
const server = path.join(binDir, 'mcp-server-everything');
const resourceURI = 'demo://resource/static/document/features.md';
const readPath = `/api/mcp/resources/read?uri=${encodeURIComponent(resourceURI)}`;

const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const sortRecords = (recs) => recs.map((r) => `${r.method} ${r.path} ${r.status}`).sort();

describe(peer, () => {
  let profile;
  let svc;
  let context;
  const pageServers = [];

  before(async () => {
    profile = tempDir('chromium-profile');
    pageServers.push(await startPageServer(5173), await startPageServer(5174));
    [svc, context] = await Promise.all([
      Service.start(peer, server),
      chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs }),
    ]);
  });

  after(async () => {
    await context?.close();
    await svc?.stop();
    for (const s of pageServers) await s.close();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  });

  // Opens the page from `origin` and returns what its script saw.
  async function runPage(origin) {
    const page = await context.newPage();
    try {
      await page.goto(`${origin}/bridge-client.html?api=${encodeURIComponent(`http://localhost:${svc.port}`)}`);
      await page.waitForFunction(() => window.bridgeResults !== undefined, null, { timeout: 20000 });
      return await page.evaluate(() => window.bridgeResults);
    } finally {
      await page.close();
    }
  }

  test(`${peer}: a page from http://localhost:5173 lists tools, calls one and reads a resource after preflights`, async () => {
    const tools = await svc.get('/api/mcp/tools');
    const resource = await svc.get(readPath);
    const mark = await svc.mark();
    const seen = await runPage('http://localhost:5173');

    const json = 'application/json; charset=utf-8';
    assert.deepEqual(seen.tools, { status: 200, contentType: json, body: tools.json });
    assert.deepEqual(seen.call, { status: 200, contentType: json, body: { content: [{ type: 'text', text: 'Echo: from the page' }] } });
    assert.deepEqual(seen.resource, { status: 200, contentType: json, body: resource.json });
    assert.deepEqual(seen.health, {
      status: 200, contentType: json,
      body: { service: 'velloran-coordinator-http-bridge', status: 'healthy', version: '1.0.0' },
    });

    // The page's own requests: each one with a custom header came after a 204 preflight.
    const recs = await svc.recordsSince(mark, 7);
    assert.deepEqual(sortRecords(recs), sortRecords([
      { method: 'OPTIONS', path: '/api/mcp/tools', status: 204 },
      { method: 'GET', path: '/api/mcp/tools', status: 200 },
      { method: 'OPTIONS', path: '/api/mcp/tools/call', status: 204 },
      { method: 'POST', path: '/api/mcp/tools/call', status: 200 },
      { method: 'OPTIONS', path: readPath, status: 204 },
      { method: 'GET', path: readPath, status: 200 },
      { method: 'GET', path: '/health', status: 200 },
    ]));
    assert.ok(recs.every((r) => r.client === '127.0.0.1'));
    assert.ok(await svc.logged('Sending MCP request: {"jsonrpc":"2.0","id":"page-call@5173","method":"tools/call","params":{"arguments":{"message":"from the page"},"name":"echo"}}'));
  });

  test(`${peer}: a page from http://localhost:5174 is refused and reaches no MCP call`, async () => {
    const mark = await svc.mark();
    const seen = await runPage('http://localhost:5174');

    const refused = { rejected: 'TypeError: Failed to fetch' };
    assert.deepEqual(seen, { tools: refused, call: refused, resource: refused, health: refused });
    const recs = await svc.recordsSince(mark, 4);
    assert.deepEqual(sortRecords(recs), sortRecords([
      { method: 'OPTIONS', path: '/api/mcp/tools', status: 403 },
      { method: 'OPTIONS', path: '/api/mcp/tools/call', status: 403 },
      { method: 'OPTIONS', path: readPath, status: 403 },
      { method: 'GET', path: '/health', status: 403 },
    ]));
    assert.deepEqual(svc.diagnostics().filter((l) => l.includes('@5174')), []);
  });
});
