// Three instances of the service behind nginx with deploy/nginx/mcp-http-bridge-scale-out.conf,
// all on 127.0.0.1, under a steady load of GET /api/mcp/tools and POST /api/mcp/tools/call:
//   1. one instance crashes: no GET fails; the POSTs that fail are those in flight on it;
//   2. it is started again: it takes traffic again;
//   3. another instance's MCP server dies: that instance keeps answering (its MCP server is never
//      restarted), its failing GETs are tried again on the others, its failed POSTs are counted.
// The counts are printed. Every request carries its own X-Request-ID, which nginx's access log
// pairs with the instances it tried.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { Instance, allowedHost, eventually, freePort, request, sleep, startNginx, tempDir } from './lib.js';

const getLoops = 4;
const postLoops = 4;
const postDelayMs = 100; // each POST calls the demo server's delay tool: calls are in flight most of the time

let dir;
let instances;
let proxy;
let agent;
const results = []; // { id, kind, start, end, status, text }
let running = true;
let loops;

async function loop(kind, n) {
  let i = 0;
  while (running) {
    const id = `${kind}-${n}-${i++}`;
    const headers = { Host: allowedHost, 'X-Request-ID': id };
    let body;
    if (kind === 'post') {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify({ name: 'delay', arguments: { ms: postDelayMs } });
    }
    const start = Date.now();
    const res = await request(proxy.port, kind === 'get' ? 'GET' : 'POST', kind === 'get' ? '/api/mcp/tools' : '/api/mcp/tools/call',
      { headers, body, agent });
    results.push({ id, kind, start, end: Date.now(), status: res.status, text: res.text || res.error });
    if (res.status !== 200) await sleep(20); // no tight loop against an instance that fails at once
  }
}

// Requests that ended in [from, to), once all have ended: counts per kind, and the failures. A
// request belongs to the phase it ended in: one in flight when an instance or MCP server dies
// ends after that event.
function tally(from, to) {
  const inPhase = results.filter((r) => r.end >= from && r.end < to);
  const count = (kind, ok) => inPhase.filter((r) => r.kind === kind && (r.status === 200) === ok).length;
  return {
    get: { ok: count('get', true), failed: count('get', false) },
    post: { ok: count('post', true), failed: count('post', false) },
    failures: inPhase.filter((r) => r.status !== 200),
  };
}

const byId = () => new Map(proxy.log().map((e) => [e.id, e]));
const addr = (inst) => `127.0.0.1:${inst.port}`;

before(async () => {
  dir = tempDir('scale-out');
  instances = [];
  for (const name of ['a', 'b', 'c']) instances.push(await new Instance(name, await freePort(), dir).start());
  proxy = await startNginx('mcp-http-bridge-scale-out.conf', instances.map((i) => i.port));
  agent = new http.Agent({ keepAlive: true, maxSockets: getLoops + postLoops });
});

after(async () => {
  running = false;
  await loops?.catch(() => {});
  agent?.destroy();
  await proxy?.stop();
  for (const inst of instances ?? []) await inst.stop();
});

test('scale-out: three instances behind nginx survive a crashed instance and a dead MCP server', async () => {
  const [a, b] = instances;
  loops = Promise.all([
    ...Array.from({ length: getLoops }, (_, n) => loop('get', n)),
    ...Array.from({ length: postLoops }, (_, n) => loop('post', n)),
  ]);
  const report = [];
  const phases = {};
  const mark = () => Date.now();

  // 0. All three healthy. nginx keeps its connections to the instances open: closed ones would
  // linger in TIME-WAIT, one per request.
  let t = mark();
  await sleep(3000);
  phases.steady = [t, mark()];
  const ports = instances.map((i) => `sport = :${i.port} or dport = :${i.port}`).join(' or ');
  const closedConnections = execFileSync('ss', ['-Htn', 'state', 'time-wait', `( ${ports} )`], { encoding: 'utf8' }).split('\n').filter(Boolean).length;

  // 1. Instance a crashes (SIGKILL); its MCP server ends with it.
  t = mark();
  const crashedAt = mark();
  await a.crash();
  const goneAt = mark(); // the service and its MCP server have exited
  await sleep(4000);
  phases.crash = [t, mark()];

  // 2. Instance a starts again, on its port; nginx leaves it out for up to fail_timeout (10 s)
  // after its last failure, then tries it again.
  t = mark();
  await a.start();
  const restartedAt = mark();
  const backInTraffic = await eventually(() => proxy.log().some((e) => e.upstreams.at(-1) === addr(a) && e.status === 200
    && results.some((r) => r.id === e.id && r.start >= restartedAt)), 20000, 200);
  await sleep(1000);
  phases.restart = [t, mark()];

  // 3. Instance b's MCP server dies. Calls in flight on it end with the 10 s time-out; later ones
  // fail at once. Long enough for the time-outs to come back and be tried again.
  t = mark();
  const mcp = b.mcpServerPid();
  process.kill(mcp, 'SIGKILL');
  await sleep(12000);
  phases.deadServer = [t, mark()];

  running = false;
  await loops;
  phases.deadServer[1] = Infinity; // and the requests that were still running then
  const log = byId();

  // Every request is in nginx's log; the counts per phase.
  for (const [name, [from, to]] of Object.entries(phases)) {
    const c = tally(from, to);
    report.push(`${name.padEnd(10)} GET ${c.get.ok} ok, ${c.get.failed} failed; POST ${c.post.ok} ok, ${c.post.failed} failed`);
  }

  // 0: no failure, every instance served, over kept-alive connections.
  const steady = tally(...phases.steady);
  assert.deepEqual(steady.failures, [], 'steady: no failures');
  assert.ok(closedConnections < 50, `${closedConnections} connections to the instances closed during ${steady.get.ok + steady.post.ok} requests`);
  report.push(`steady: ${closedConnections} connections to the instances closed (keep-alive)`);
  for (const inst of instances) {
    assert.ok(results.some((r) => r.start < phases.steady[1] && log.get(r.id)?.upstreams.includes(addr(inst))), `instance ${inst.name} took traffic`);
  }

  // 1: no GET fails; each failed POST was sent to a (nginx's only upstream for it), started
  // before a was gone and ended after the kill: it was in flight there. The GETs in flight on a
  // went to another instance.
  const crash = tally(...phases.crash);
  assert.equal(crash.get.failed, 0, `crash: failed GETs ${JSON.stringify(crash.failures.filter((r) => r.kind === 'get'))}`);
  for (const r of crash.failures) {
    const e = log.get(r.id);
    assert.equal(r.status, 502, `crash: ${r.id} failed with ${r.status} ${r.text}`);
    assert.deepEqual(e.upstreams, [addr(a)], `crash: ${r.id} tried ${e.upstreams}`);
    assert.ok(r.start <= goneAt && r.end >= crashedAt, `crash: ${r.id} was not in flight at the crash: ${JSON.stringify(r)}, ${JSON.stringify(e)}, killed at ${crashedAt}, gone at ${goneAt}`);
  }
  const retriedGets = (inst, [from, to]) => results.filter((r) => r.kind === 'get' && r.end >= from && r.end < to && r.status === 200
    && log.get(r.id)?.upstreams.length > 1 && log.get(r.id).upstreams[0] === addr(inst)).length;
  report.push(`crash: ${crash.post.failed} POSTs failed (in flight on the crashed instance), ${retriedGets(a, phases.crash)} GETs tried again on another instance`);

  // 2: a answers through nginx again, and nothing fails meanwhile.
  assert.ok(backInTraffic, 'the restarted instance took traffic again');
  const restart = tally(...phases.restart);
  assert.deepEqual(restart.failures, [], 'restart: no failures');
  const servedByA = results.filter((r) => r.start >= restartedAt && r.status === 200 && log.get(r.id)?.upstreams.at(-1) === addr(a));
  const firstServed = Math.min(...servedByA.map((r) => r.end));
  report.push(`restart: the restarted instance answered ${servedByA.filter((r) => r.end < phases.restart[1]).length} requests in the phase, the first ${((firstServed - restartedAt) / 1000).toFixed(1)} s after it started`);

  // 3: no GET fails; b still answers itself; each failed POST is b's own 500 for its dead MCP
  // server, passed on unchanged and not sent elsewhere.
  const dead = tally(...phases.deadServer);
  assert.equal(dead.get.failed, 0, `dead MCP server: failed GETs ${JSON.stringify(dead.failures.filter((r) => r.kind === 'get'))}`);
  for (const r of dead.failures) {
    assert.equal(r.status, 500, `dead MCP server: ${r.id} failed with ${r.status} ${r.text}`);
    assert.match(r.text, /^\{"error":"(failed to write request: |request timeout after 10s)/, r.id);
    assert.deepEqual(log.get(r.id).upstreams, [addr(b)], `dead MCP server: ${r.id} tried ${log.get(r.id).upstreams}`);
  }
  const health = await request(b.port, 'GET', '/health');
  assert.equal(health.status, 200, 'the instance whose MCP server died answers /health');
  const tools = await request(b.port, 'GET', '/api/mcp/tools');
  assert.deepEqual([tools.status, tools.text.slice(0, 34)], [500, '{"error":"failed to write request:'], 'and fails MCP calls');
  // GETs are most of the load: some reached b before nginx left it out, and went on elsewhere.
  assert.ok(retriedGets(b, phases.deadServer) > 0, 'GETs answered 500 by b were tried again on another instance');
  const timedOut = dead.failures.filter((r) => r.text.includes('request timeout after 10s')).length;
  report.push(`dead MCP server: ${dead.post.failed} POSTs failed on its instance (${timedOut} in flight: 10 s time-out; ${dead.post.failed - timedOut} at once), ${retriedGets(b, phases.deadServer)} GETs tried again on another instance`);

  console.log(`scale-out counts (${getLoops} GET and ${postLoops} POST loops, POST = delay ${postDelayMs} ms):\n  ${report.join('\n  ')}`);
  const upstreamErrors = proxy.errorLog().split('\n').filter((l) => /\[(crit|alert|emerg)\]/.test(l));
  assert.deepEqual(upstreamErrors, []);
});
