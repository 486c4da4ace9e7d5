// Debian's Prometheus scrapes a live instance's admin listener every second while a scripted mix
// of calls runs against the fake MCP server: answers, isError results, MCP errors, an unknown
// tool, bad bodies, a preflight, a 404, a time-out and finally a killed MCP server. Prometheus's
// own query API must then give every request count the access log shows, the tool calls by
// outcome, and the calls of known length in their duration bucket. The one-second bounds are
// polled directly every 50 ms: "MCP server not answering" right after a hung server's time-out,
// and mcp_server_up 0 with /ready 503 within a second of the MCP server's death.
// Runs on the dev build (its fake MCP server); scripts/prometheus-test.sh starts it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Instance, eventually, freePort, repoRoot, request, sleep, tempDir } from './lib.js';

const fakeServer = process.env.MHB_FAKE_SERVER || path.join(repoRoot, 'build', 'dev', 'tests', 'fake-mcp-server', 'fake-mcp-server');
let dir;
let bridge;
let adminPort;
let prometheus;
let promPort;

before(async () => {
  dir = tempDir('prometheus');
  adminPort = await freePort();
  bridge = new Instance('bridge', await freePort(), dir, fakeServer);
  await bridge.start({ BRIDGE_ADMIN_ADDRESS: `127.0.0.1:${adminPort}`, FAKE_MCP_PID_FILE: path.join(dir, 'mcp.pid') });

  promPort = await freePort();
  fs.writeFileSync(path.join(dir, 'prometheus.yml'), `global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: bridge
    static_configs:
      - targets: ["127.0.0.1:${adminPort}"]
`);
  prometheus = spawn('prometheus', [
    `--config.file=${path.join(dir, 'prometheus.yml')}`, `--storage.tsdb.path=${path.join(dir, 'tsdb')}`,
    `--web.listen-address=127.0.0.1:${promPort}`, '--log.level=warn',
  ], { stdio: ['ignore', 'ignore', fs.openSync(path.join(dir, 'prometheus.log'), 'a')] });
  const up = await eventually(async () => (await query('up{job="bridge"}'))[0]?.value === 1, 20000, 200);
  assert.ok(up, `Prometheus does not scrape the admin listener:\n${fs.readFileSync(path.join(dir, 'prometheus.log'), 'utf8')}`);
});

after(async () => {
  prometheus?.kill('SIGKILL');
  await bridge?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// An instant query: [{metric, value}], the value as a number.
async function query(expr) {
  const r = await request(promPort, 'GET', `/api/v1/query?query=${encodeURIComponent(expr)}`, { timeoutMs: 5000 });
  if (r.status !== 200) return [];
  return JSON.parse(r.text).data.result.map(({ metric, value }) => ({ metric, value: Number(value[1]) }));
}

const call = (name, args, headers = {}) =>
  request(bridge.port, 'POST', '/api/mcp/tools/call', { body: JSON.stringify({ name, arguments: args }), headers });
const admin = (target) => request(adminPort, 'GET', target, { timeoutMs: 2000 });

// Polls every 50 ms until pred holds; the time it took, or null after timeoutMs.
async function within(pred, timeoutMs) {
  const started = Date.now();
  return (await eventually(pred, timeoutMs, 50)) ? Date.now() - started : null;
}

// The route label of an access-log path, as the service labels it.
function routeOf(method, pathAndQuery, status) {
  const p = pathAndQuery.split('?')[0];
  const routes = { GET: ['/health', '/api/mcp/tools', '/api/mcp/resources', '/api/mcp/resources/read'], POST: ['/api/mcp/tools/call'] };
  if ((routes[method] || []).includes(p)) return p;
  return method === 'OPTIONS' && status === '204' ? 'preflight' : 'other';
}

test('prometheus: the scraped counts are the access log\'s, and the one-second bounds hold', async () => {
  const mcpPid = Number(fs.readFileSync(path.join(dir, 'mcp.pid'), 'utf8'));

  // The mix. The tools are listed first, so they get labels of their own.
  assert.equal((await request(bridge.port, 'GET', '/api/mcp/tools')).status, 200);
  for (let i = 0; i < 5; i++) assert.equal((await call('echo', { i })).status, 200);
  for (let i = 0; i < 2; i++) assert.equal((await call('result', { result: { content: [], isError: true } })).status, 200);
  for (let i = 0; i < 3; i++) assert.equal((await call('error', { code: -32000, message: 'no' })).status, 500);
  assert.equal((await call('no-such-tool', {})).status, 500);
  for (const body of ['', '{"name":', '[1]']) {
    assert.equal((await request(bridge.port, 'POST', '/api/mcp/tools/call', { body })).status, 400);
  }
  assert.equal((await request(bridge.port, 'GET', '/api/mcp/resources/read')).status, 400);
  assert.equal((await request(bridge.port, 'GET', '/health')).status, 200);
  assert.equal((await request(bridge.port, 'GET', '/nothing')).status, 404);
  assert.equal((await request(bridge.port, 'OPTIONS', '/api/mcp/tools', {
    headers: { Origin: 'http://localhost:3000', 'Access-Control-Request-Method': 'GET' } })).status, 204);
  // Calls of known length: 300 ms lands in the (0.25, 0.5] bucket.
  for (let i = 0; i < 2; i++) assert.equal((await call('sleep', { ms: 300 })).status, 200);

  // A hung call: nothing is read from the MCP server for its whole 10 s. /ready turns within a
  // second of its time-out, and the next answer clears it.
  assert.equal((await call('never', {})).status, 500);
  const notAnswering = await within(async () => (await admin('/ready')).text === 'MCP server not answering\n', 1000);
  assert.ok(notAnswering !== null, 'not answering after the time-out');
  assert.equal((await admin('/ready')).status, 503);
  assert.equal((await call('echo', {})).status, 200);
  assert.equal((await admin('/ready')).text, 'ready\n');

  // The MCP server is killed: within a second mcp_server_up is 0 and /ready says why.
  process.kill(mcpPid, 'SIGKILL');
  const down = await within(async () => {
    const [metrics, ready] = await Promise.all([admin('/metrics'), admin('/ready')]);
    return metrics.text.includes('\nmcp_http_bridge_mcp_server_up 0\n') && ready.status === 503 && ready.text === 'MCP server exited\n';
  }, 1000);
  assert.ok(down !== null, 'mcp_server_up 0 and /ready 503 within a second');
  assert.equal((await call('echo', {})).status, 500); // the write fails

  // The scrape passes promtool's checks.
  const scrape = (await admin('/metrics')).text;
  fs.writeFileSync(path.join(dir, 'scrape.txt'), scrape);
  assert.equal(execFileSync('sh', ['-c', `promtool check metrics < ${path.join(dir, 'scrape.txt')} 2>&1`]).toString(), '');

  // Two scrape intervals on, Prometheus holds the final counts.
  await sleep(2500);
  const want = new Map();
  for (const line of bridge.stdout().split('\n').filter((l) => l.startsWith('['))) {
    const m = line.match(/\| (\d{3}) \|.*\| (\S+)\s+"(.*)"$/);
    assert.ok(m, line);
    const key = `${routeOf(m[2], m[3], m[1])} ${m[2]} ${m[1]}`;
    want.set(key, (want.get(key) || 0) + 1);
  }
  const got = new Map();
  for (const { metric, value } of await query('mcp_http_bridge_http_requests_total{job="bridge"}')) {
    got.set(`${metric.route} ${metric.method} ${metric.code}`, value);
  }
  assert.deepEqual(Object.fromEntries([...got].sort()), Object.fromEntries([...want].sort()));

  const tools = Object.fromEntries((await query('mcp_http_bridge_tool_calls_total{job="bridge"}'))
    .map(({ metric, value }) => [`${metric.tool} ${metric.outcome}`, value]).sort());
  assert.deepEqual(tools, {
    'echo result': 6, 'echo write_failed': 1, 'error mcp_error': 3, 'never timeout': 1, 'other mcp_error': 1,
    'result is_error': 2, 'sleep result': 2,
  });

  const bucket = async (le) => (await query(
    `mcp_http_bridge_mcp_request_duration_seconds_bucket{job="bridge",method="tools/call",le="${le}"}`))[0]?.value;
  // Every tools/call but the sleeps and the hung one took under 250 ms; the sleeps under 500 ms.
  assert.equal((await bucket('0.5')) - (await bucket('0.25')), 2);
  assert.equal((await bucket('30')) - (await bucket('10')), 1);
  const up = await query('mcp_http_bridge_mcp_server_up{job="bridge"}');
  assert.equal(up[0]?.value, 0);
});
