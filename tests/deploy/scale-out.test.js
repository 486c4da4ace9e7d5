// Three instances of the service behind nginx with deploy/nginx/mcp-http-bridge-scale-out.conf
// (two nginx workers, which share the instances' state), all on 127.0.0.1, with the packaged
// BRIDGE_EXIT_WITH_MCP_SERVER=1:
//   0. a mix of ordinary calls with 1 % reads of a resource that does not exist (the service's
//      500) and 1 % bodies that are not JSON (400), for 30 s: nginx answers nothing itself (no
//      instance is left out for the clients' mistakes) and each instance serves a third;
// then, under a steady load of GET /api/mcp/tools and POST /api/mcp/tools/call:
//   1. one instance crashes: no GET fails; the POSTs that fail are those in flight on it;
//   2. it is started again: it takes traffic again;
//   3. another instance's MCP server dies: that instance answers its waiting calls 503 and exits
//      1; its GETs are tried again on the others, its failed POSTs are counted.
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
// As deploy/demo.env.in has them. With every message logged whole, the mix's 30 s would write
// more than half a gigabyte of diagnostics per instance on a fast machine.
const packaged = { BRIDGE_EXIT_WITH_MCP_SERVER: '1', BRIDGE_LOG_MESSAGES: 'summary' };
const mixSeconds = 30;
const mixLoops = 8;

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
  for (const name of ['a', 'b', 'c']) instances.push(await new Instance(name, await freePort(), dir).start(packaged));
  proxy = await startNginx('mcp-http-bridge-scale-out.conf', instances.map((i) => i.port), { workers: 2 });
  agent = new http.Agent({ keepAlive: true, maxSockets: getLoops + postLoops });
});

after(async () => {
  running = false;
  await loops?.catch(() => {});
  agent?.destroy();
  await proxy?.stop();
  for (const inst of instances ?? []) await inst.stop();
});

// Request n of the mix: every hundredth reads a resource that does not exist, every hundredth
// (50 later) sends a body that is not JSON, the rest are ordinary calls of the four kinds.
function mixRequest(n) {
  if (n % 100 === 0) {
    return { method: 'GET', target: `/api/mcp/resources/read?uri=demo%3A%2F%2Fno-such-${n}`, status: 500,
      text: `{"error":"MCP error -32602: Resource not found: demo://no-such-${n}"}` };
  }
  if (n % 100 === 50) {
    return { method: 'POST', target: '/api/mcp/tools/call', body: '{"name":"echo","arguments":', status: 400,
      text: '{"error":"invalid request body"}' };
  }
  switch (n % 10) {
    case 0: case 1: case 2: case 3:
      return { method: 'GET', target: '/api/mcp/tools', status: 200, prefix: '{"tools":[' };
    case 4: case 5: case 6:
      return { method: 'POST', target: '/api/mcp/tools/call', body: JSON.stringify({ name: 'echo', arguments: { text: `mix-${n}` } }),
        status: 200, prefix: `{"content":[{"text":"mix-${n}"` };
    case 7:
      return { method: 'GET', target: '/api/mcp/resources', status: 200, prefix: '{"resources":[' };
    default:
      return { method: 'GET', target: '/api/mcp/resources/read?uri=demo%3A%2F%2Freadme', status: 200, prefix: '{"contents":[' };
  }
}

test('scale-out: a mix with 1 % unknown resources and 1 % bad bodies is served by all three instances, none by nginx', async () => {
  const answers = [];
  let next = 0;
  const deadline = Date.now() + mixSeconds * 1000;
  await Promise.all(Array.from({ length: mixLoops }, async () => {
    while (Date.now() < deadline) {
      const n = next++;
      const want = mixRequest(n);
      const headers = { Host: allowedHost, 'X-Request-ID': `mix-${n}` };
      if (want.body !== undefined) headers['Content-Type'] = 'application/json';
      const res = await request(proxy.port, want.method, want.target, { headers, body: want.body, agent });
      answers.push({ n, want, status: res.status, text: res.text || res.error });
    }
  }));

  const wrong = answers.filter(({ want, status, text }) => status !== want.status
    || (want.text !== undefined ? text !== want.text : !text.startsWith(want.prefix)));
  assert.deepEqual(wrong.slice(0, 5).map(({ n, status, text }) => ({ n, status, text: text.slice(0, 200) })), [],
    `${wrong.length} of ${answers.length} answers are not the instances' own`);

  const log = byId();
  const entries = answers.map(({ n }) => log.get(`mix-${n}`));
  assert.equal(entries.filter((e) => e === undefined).length, 0, 'every request is in nginx\'s access log');
  // nginx's own answers: no instance answered, or the answer is not the last instance's.
  const own = entries.filter((e) => e.upstreams.length === 0 || e.upstreamStatus.split(/, | : /).at(-1) !== String(e.status)
    || e.status === 502 || e.status === 504);
  const retried = entries.filter((e) => e.upstreams.length > 1).length;
  const served = instances.map((inst) => entries.filter((e) => e.upstreams.at(-1) === addr(inst)).length);
  const share = served.map((s) => (100 * s) / answers.length);
  const count = (status) => answers.filter((a) => a.status === status).length;
  console.log(`scale-out mix (${mixLoops} loops, ${mixSeconds} s, 2 nginx workers): ${answers.length} responses `
    + `(${Math.round(answers.length / mixSeconds)}/s): ${count(200)} 200, ${count(500)} 500 (unknown resource), ${count(400)} 400 (bad body); `
    + `nginx's own ${own.length}; tried on a second instance ${retried}; `
    + `per instance ${instances.map((inst, i) => `${inst.name} ${served[i]} (${share[i].toFixed(1)} %)`).join(', ')}`);
  assert.deepEqual(own.slice(0, 5), [], `${own.length} responses came from nginx itself`);
  for (const [i, inst] of instances.entries()) {
    assert.ok(share[i] >= 30 && share[i] <= 36.7, `instance ${inst.name} served ${share[i].toFixed(1)} % of the responses`);
  }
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
  // linger in TIME-WAIT, one per request (nginx closes one after keepalive_requests, 1,000, and
  // the connections the mix closed are still there).
  const ports = instances.map((i) => `sport = :${i.port} or dport = :${i.port}`).join(' or ');
  const timeWait = () => new Set(execFileSync('ss', ['-Htn', 'state', 'time-wait', `( ${ports} )`], { encoding: 'utf8' }).split('\n').filter(Boolean));
  const closedBefore = timeWait();
  let t = mark();
  await sleep(3000);
  phases.steady = [t, mark()];
  const closedConnections = [...timeWait()].filter((c) => !closedBefore.has(c)).length;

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
  await a.start(packaged);
  const restartedAt = mark();
  const backInTraffic = await eventually(() => {
    const later = new Set(results.filter((r) => r.start >= restartedAt).map((r) => r.id));
    return proxy.log().some((e) => later.has(e.id) && e.upstreams.at(-1) === addr(a) && e.status === 200);
  }, 20000, 200);
  await sleep(1000);
  phases.restart = [t, mark()];

  // 3. Instance b's MCP server dies: b answers the calls waiting on it 503 and exits 1 (a
  // supervisor would start it again; here it stays down). Long enough for nginx to try b again
  // after fail_timeout (10 s).
  t = mark();
  const killedAt = mark();
  const mcp = b.mcpServerPid();
  process.kill(mcp, 'SIGKILL');
  const [bCode] = await b.exited;
  const bExitedAt = mark();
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
  assert.ok(closedConnections < 10 + (steady.get.ok + steady.post.ok) / 100,
    `${closedConnections} connections to the instances closed during ${steady.get.ok + steady.post.ok} requests`);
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

  // 3: b exited 1 with its line; each failed request was sent to b alone: a POST in flight there
  // answered 503 "MCP server exited" (nginx never resends a POST that reached an instance) or, on
  // a connection b's exit closed, nginx's 502; or a call that reached b in the moment between
  // the MCP server's death and b noticing it, answered 500 "failed to write request". A GET's 503
  // and the refused connections after b's exit are tried again elsewhere.
  assert.equal(bCode, 1, 'b exits 1 when its MCP server dies');
  assert.match(b.stderr(), /MCP server exited; exiting so that a fresh instance can start\n/);
  const dead = tally(...phases.deadServer);
  for (const r of dead.failures) {
    assert.deepEqual(log.get(r.id).upstreams, [addr(b)], `dead MCP server: ${r.id} tried ${log.get(r.id).upstreams}`);
    if (r.status === 503) {
      assert.deepEqual([r.kind, r.text], ['post', '{"error":"MCP server exited"}'], r.id);
    } else if (r.status === 502) {
      assert.equal(r.kind, 'post', r.id);
      assert.ok(r.start <= bExitedAt, `dead MCP server: ${r.id} started after b had exited`);
    } else {
      assert.equal(r.status, 500, `dead MCP server: ${r.id} failed with ${r.status} ${r.text}`);
      assert.match(r.text, /^\{"error":"failed to write request: /, r.id);
      assert.ok(r.start <= bExitedAt, `dead MCP server: ${r.id} started after b had exited`);
    }
  }
  assert.ok(retriedGets(b, phases.deadServer) > 0, 'GETs sent to b were tried again on another instance');
  const failedWith = (status) => dead.failures.filter((r) => r.status === status).length;
  report.push(`dead MCP server: its instance exited 1 ${bExitedAt - killedAt} ms after the kill; ${dead.get.failed} GETs and `
    + `${dead.post.failed} POSTs failed on it (${failedWith(503)} 503 MCP server exited, ${failedWith(500)} 500 failed to write, `
    + `${failedWith(502)} 502), ${retriedGets(b, phases.deadServer)} GETs tried again on another instance`);

  console.log(`scale-out counts (${getLoops} GET and ${postLoops} POST loops, POST = delay ${postDelayMs} ms):\n  ${report.join('\n  ')}`);
  const upstreamErrors = proxy.errorLog().split('\n').filter((l) => /\[(crit|alert|emerg)\]/.test(l));
  assert.deepEqual(upstreamErrors, []);
});
