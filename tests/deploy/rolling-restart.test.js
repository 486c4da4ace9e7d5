// Restarts that lose nothing, with the settings the packaged environment file uses
// (BRIDGE_DRAIN_TIMEOUT, BRIDGE_EXIT_WITH_MCP_SERVER=1), all on 127.0.0.1:
//   1. three instances behind nginx with deploy/nginx/mcp-http-bridge-scale-out.conf, restarted
//      one after another (SIGTERM, the drain, started again as a supervisor would) under a steady
//      load of GET /api/mcp/tools and POST /api/mcp/tools/call, some calls lasting 1.5 s: no
//      request fails, and nginx's error log shows no reset and no premature close;
//   2. an instance whose MCP server is killed exits 1 and, started again a second later by the
//      restart loop, is ready again: the time is printed;
//   3. a Node.js MCP server started through `npx --no-install` (tests/interop's locked packages)
//      leaves no process behind when its instance drains.
// The counts and times are printed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, test } from 'node:test';
import { Instance, allowedHost, eventually, freePort, processAlive, repoRoot, request, sleep, startNginx, tempDir } from './lib.js';

const drainTimeout = '10s';
const lifecycle = { BRIDGE_DRAIN_TIMEOUT: drainTimeout, BRIDGE_EXIT_WITH_MCP_SERVER: '1' };
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

// A supervisor's restart: SIGTERM, wait for the exit, start again on the same port.
async function restart(inst, env) {
  const t0 = Date.now();
  const { code, signal } = await inst.terminate();
  const drained = Date.now();
  await inst.start(env);
  return { code, signal, drainMs: drained - t0, upMs: Date.now() - drained };
}

test('rolling restart: three instances behind nginx drain one after another and no request fails', async () => {
  const dir = tempDir('rolling');
  const instances = [];
  for (const name of ['a', 'b', 'c']) instances.push(await new Instance(name, await freePort(), dir).start(lifecycle));
  const proxy = await startNginx('mcp-http-bridge-scale-out.conf', instances.map((i) => i.port));
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  cleanups.push(async () => {
    agent.destroy();
    await proxy.stop();
    for (const inst of instances) await inst.stop();
  });

  const results = [];
  let running = true;
  const loop = async (kind, n, delayMs) => {
    for (let i = 0; running; i++) {
      const id = `${kind}-${n}-${i}`;
      const headers = { Host: allowedHost, 'X-Request-ID': id };
      let body;
      if (kind === 'post') {
        headers['Content-Type'] = 'application/json';
        body = JSON.stringify({ name: 'delay', arguments: { ms: delayMs } });
      }
      const start = Date.now();
      const res = await request(proxy.port, kind === 'get' ? 'GET' : 'POST', kind === 'get' ? '/api/mcp/tools' : '/api/mcp/tools/call',
        { headers, body, agent });
      results.push({ id, kind, start, end: Date.now(), status: res.status, text: res.text || res.error });
    }
  };
  const loops = Promise.all([
    ...[0, 1, 2, 3].map((n) => loop('get', n)),
    ...[0, 1].map((n) => loop('post', n, 100)),
    ...[2, 3].map((n) => loop('post', n, 1500)),
  ]);

  await sleep(2000);
  // One at a time, as an operator would: the next only once nginx sends traffic to the restarted
  // one again (nginx leaves an instance out for fail_timeout, 10 s, after the connection attempts
  // its closed listener refused).
  const restarts = [];
  for (const inst of instances) {
    const r = await restart(inst, lifecycle);
    const back = Date.now();
    const addr = `127.0.0.1:${inst.port}`;
    const served = await eventually(() => proxy.log().some((e) => e.upstreams.at(-1) === addr && e.status === 200
      && results.some((x) => x.id === e.id && x.start >= back)), 20000, 100);
    assert.ok(served, `instance ${inst.name} takes traffic again`);
    restarts.push({ name: inst.name, ...r, backMs: Date.now() - back });
  }
  running = false;
  await loops;

  const failed = results.filter((r) => r.status !== 200);
  const count = (kind) => results.filter((r) => r.kind === kind).length;
  const long = results.filter((r) => r.kind === 'post' && r.end - r.start >= 1500).length;
  const errorLines = proxy.errorLog().split('\n').filter((l) => /reset|prematurely/.test(l));
  const refusedTries = proxy.errorLog().split('\n').filter((l) => /Connection refused/.test(l)).length;
  console.log(`rolling restart (${drainTimeout} drain): GET ${count('get')}, POST ${count('post')} (${long} of 1.5 s), `
    + `${failed.length} failed; nginx: ${refusedTries} connection attempts refused and tried elsewhere, `
    + `${errorLines.length} resets or premature closes\n  `
    + restarts.map((r) => `${r.name}: exit ${r.code}, drained in ${r.drainMs} ms, answering ${r.upMs} ms after, back in nginx's traffic ${(r.backMs / 1000).toFixed(1)} s later`).join('\n  '));

  if (failed.length > 0) console.log([...new Set(proxy.errorLog().split("\n").map((l) => l.replace(/^.*?\[/, "[").replace(/client: .*/, "")))].slice(0, 15).join("\n"));
  assert.deepEqual(failed, [], "no request failed");
  assert.deepEqual(errorLines, [], 'nginx saw no reset and no premature close');
  for (const r of restarts) assert.deepEqual([r.code, r.signal], [0, null], `instance ${r.name} drained and exited 0`);
  for (const inst of instances) {
    const lines = inst.stderr().split('\n').map((l) => l.slice(20));
    assert.ok(lines.includes(`Draining: the service stops after the calls in flight (at most ${drainTimeout})`), inst.name);
    assert.ok(lines.includes('Drained; exiting'), inst.name);
  }
});

test('an instance whose MCP server dies exits 1 and the restart loop has it ready again', async () => {
  const dir = tempDir('exit-with');
  const admin = await freePort();
  const env = { ...lifecycle, BRIDGE_ADMIN_ADDRESS: `127.0.0.1:${admin}` };
  const inst = await new Instance('x', await freePort(), dir).start(env);
  cleanups.push(() => inst.stop());
  const ready = async () => (await request(admin, 'GET', '/ready')).status === 200;
  assert.ok(await eventually(ready, 5000, 20));

  const call = request(inst.port, 'POST', '/api/mcp/tools/call', {
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'delay', arguments: { ms: 5000 } }),
  });
  await sleep(200);
  const exited = inst.exited;
  const killedAt = Date.now();
  process.kill(inst.mcpServerPid(), 'SIGKILL');
  const answer = await call;
  const answeredMs = Date.now() - killedAt;
  const [code] = await exited;
  const exitedMs = Date.now() - killedAt;
  // The restart loop: RestartSec=1, then the start; ready once /ready answers 200.
  await sleep(1000);
  const restartedAt = Date.now();
  await inst.start(env);
  assert.ok(await eventually(ready, 10000, 10));
  const readyMs = Date.now() - killedAt;
  console.log(`exit with the MCP server: the call in flight answered ${answer.status} after ${answeredMs} ms, exit ${code} after `
    + `${exitedMs} ms; started again 1 s later, ready ${Date.now() - restartedAt} ms after its start, ${readyMs} ms after the kill`);
  assert.equal(answer.status, 503);
  assert.equal(answer.text, '{"error":"MCP server exited"}');
  assert.ok(answeredMs < 100, `${answeredMs} ms`);
  assert.equal(code, 1);
});

const interopBin = path.join(repoRoot, 'tests', 'interop', 'node_modules', '.bin');
test('a Node.js MCP server started through npx leaves nothing behind when its instance drains',
  { skip: !fs.existsSync(path.join(interopBin, 'mcp-server-memory')) && 'tests/interop has no installed packages (scripts/interop.sh installs them)' },
  async () => {
    const dir = tempDir('npx');
    const script = path.join(dir, 'memory-server.sh');
    fs.writeFileSync(script, `#!/bin/sh\ncd '${path.join(repoRoot, 'tests', 'interop')}'\nexec npx --no-install mcp-server-memory\n`);
    fs.chmodSync(script, 0o755);
    const inst = new Instance('npx', await freePort(), dir, script);
    cleanups.push(() => inst.stop());
    await inst.start({ ...lifecycle, MEMORY_FILE_PATH: path.join(dir, 'memory.jsonl') });
    const tools = await request(inst.port, 'GET', '/api/mcp/tools');
    assert.equal(tools.status, 200, tools.text);
    const tree = inst.descendants();
    assert.ok(tree.length >= 2, `npx and the server it started: ${tree}`);
    const t0 = Date.now();
    const { code } = await inst.terminate();
    const left = tree.filter(processAlive);
    console.log(`npx MCP server: ${tree.length} processes below the service; drained and exited ${code} in ${Date.now() - t0} ms; ${left.length} left`);
    assert.equal(code, 0);
    assert.deepEqual(left, []);
  });
