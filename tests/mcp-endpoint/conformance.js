// One run of the MCP conformance suite in server mode against the endpoint: starts the service
// with servers/conformance-server.mjs behind it, runs the suite installed in <suite-dir>, prints
// the scenario and check counts and each failed scenario, and exits with the suite's status (0
// when every scenario passed, or failed only as the expected-failures file says).
//
//   node conformance.js <suite-dir> <label> [--revision V] [suite options...]
//
// --revision V runs the scenarios of protocol revision V; it becomes the suite's own option for that.
//
// The suite's own output, and its results (one checks.json per scenario), stay in
// <results>/<label>/ (MHB_CONFORMANCE_RESULTS, default a temporary directory).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Service } from '../interop/lib/service.js';
import { endpointDir, endpointEnv } from './lib/endpoint.js';

const [suiteDir, label, ...given] = process.argv.slice(2);
// The suite's own name for its revision option, which this script cannot choose.
const suiteRevisionOption = '--spec-version';
const rest = given.map((a) => (a === '--revision' ? suiteRevisionOption : a));
if (!suiteDir || !label) {
  console.error('usage: node conformance.js <suite-dir> <label> [--revision V] [suite options...]');
  process.exit(2);
}
const suite = path.resolve(endpointDir, suiteDir);
const version = JSON.parse(fs.readFileSync(path.join(suite, 'node_modules', '@modelcontextprotocol', 'conformance', 'package.json'))).version;
const resultsRoot = process.env.MHB_CONFORMANCE_RESULTS || fs.mkdtempSync(path.join(os.tmpdir(), 'mhb-conformance-'));
const out = path.join(resultsRoot, label);
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });

const svc = await Service.start(`conformance-${label}`, path.join(endpointDir, 'servers', 'conformance-server.sh'), endpointEnv());
let code;
let log = '';
try {
  // localhost, not 127.0.0.1: the DNS-rebinding scenario needs a localhost URL.
  const args = [path.join(suite, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js'), 'server',
    '--url', `http://localhost:${svc.port}/mcp`, '-o', path.join(out, 'results'), ...rest];
  const child = spawn(process.execPath, args, { cwd: out, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (c) => { log += c; });
  child.stderr.on('data', (c) => { log += c; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 10 * 60 * 1000);
  [code] = await once(child, 'exit');
  clearTimeout(timer);
} finally {
  fs.writeFileSync(path.join(out, 'suite-output.txt'), log);
  fs.writeFileSync(path.join(out, 'service-stderr.txt'), svc.stderr);
  await svc.stop();
}

// The suite's summary: one line per scenario, "✓ name: 3 passed, 0 failed" (✗ when it failed).
const scenarios = [...log.matchAll(/^([✓✗]) (\S+): (\d+) passed, (\d+) failed$/gmu)]
  .map(([, mark, name, passed, failed]) => ({ name, ok: mark === '✓', passed: Number(passed), failed: Number(failed) }));
const sum = (f) => scenarios.reduce((n, s) => n + f(s), 0);
const failedNames = scenarios.filter((s) => !s.ok).map((s) => s.name);
// Worded so that no line reads as a test runner's closing line.
console.log(`conformance ${version} (${given.filter((a) => !a.startsWith('/')).join(' ') || 'every scenario'}): scenarios ${sum((s) => s.ok)} of ${scenarios.length} passed; ` +
  `checks ${sum((s) => s.passed)} passed and ${sum((s) => s.failed)} failed; suite exit status ${code}`);
for (const name of failedNames) {
  const checks = [];
  for (const dir of fs.readdirSync(path.join(out, 'results')).filter((d) => d.startsWith(`server-${name}-`))) {
    const file = path.join(out, 'results', dir, 'checks.json');
    if (!fs.existsSync(file)) continue;
    for (const c of JSON.parse(fs.readFileSync(file, 'utf8'))) {
      if (c.status === 'FAILURE') checks.push(`${c.id}: ${c.errorMessage ?? c.description}`.slice(0, 160));
    }
  }
  console.log(`  failed scenario ${name}: ${checks.join(' | ') || 'see the suite output'}`);
}
if (scenarios.length === 0) console.log(log);
// The suite's lines about the expected-failures file (stale entries, unexpected failures).
const plain = log.replace(/\x1b\[[0-9;]*m/g, '');
for (const line of plain.split('\n').filter((l) => /expected|baseline|stale/i.test(l))) console.log(`  suite: ${line}`);
console.log(`  (suite output and results: ${out})`);
process.exit(scenarios.length === 0 ? 1 : code ?? 1);
