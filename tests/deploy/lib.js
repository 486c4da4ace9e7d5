// Helpers of the deployment tests: instances of the built service on 127.0.0.1, Debian's nginx
// in a temp prefix running one of the shipped examples from deploy/nginx/, and HTTP requests.
// Node's built-in modules only.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const release = path.join(repoRoot, 'build', 'release');
export const serviceBinary = process.env.MHB_BINARY || path.join(release, 'mcp-http-bridge', 'mcp-http-bridge');
export const demoServer = process.env.MHB_DEMO_SERVER || path.join(release, 'mcp-server', 'velloran-coordinator-mcp');
export const allowedHost = 'bridge.example.org'; // the server_name of the shipped nginx examples

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fresh directory, removed when the test file's process exits (after its after() hooks have
// stopped what ran in it).
export function tempDir(tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `mhb-deploy-${tag}-`));
  fs.chmodSync(dir, 0o755); // nginx's worker runs unprivileged when the test runs as root
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

export async function eventually(pred, timeoutMs = 5000, stepMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return true;
    if (Date.now() > deadline) return false;
    await sleep(stepMs);
  }
}

// The children of every thread of the process (the service starts its MCP server from an I/O
// thread).
export function childrenOf(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
  } catch {
    return [];
  }
}

// One HTTP exchange. `agent` false: a fresh connection. Resolves with status, headers, body
// text; a connection that ends without an answer resolves with status 0 and the error.
export function request(port, method, target, { headers = {}, body, agent = false, timeoutMs = 30000 } = {}) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', (error) => resolve({ status: 0, error: error.message, text: '' }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on('error', (error) => resolve({ status: 0, error: error.message, text: '' }));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// An instance of the service on 127.0.0.1:port in front of the demo MCP server (or `server`),
// in a process group of its own; its access log and diagnostics go to files in `dir`.
export class Instance {
  constructor(name, port, dir, server = demoServer) {
    Object.assign(this, { name, port, dir, server, child: null, exited: null });
  }

  get stdoutPath() { return path.join(this.dir, `${this.name}.stdout`); }
  get stderrPath() { return path.join(this.dir, `${this.name}.stderr`); }
  stdout() { return fs.readFileSync(this.stdoutPath, 'utf8'); }
  stderr() { return fs.readFileSync(this.stderrPath, 'utf8'); }
  // The MCP server's process id (the service's only child).
  mcpServerPid() { return childrenOf(this.child.pid)[0]; }

  async start(env = {}) {
    const out = fs.openSync(this.stdoutPath, 'a');
    const err = fs.openSync(this.stderrPath, 'a');
    this.child = spawn(serviceBinary, [], {
      cwd: this.dir,
      detached: true,
      stdio: ['ignore', out, err],
      env: { ...process.env, MCP_SERVER_PATH: this.server, PORT: String(this.port), BRIDGE_LISTEN_HOST: '127.0.0.1', ...env },
    });
    fs.closeSync(out);
    fs.closeSync(err);
    this.exited = once(this.child, 'exit');
    const ready = await eventually(async () => this.child.exitCode === null && (await request(this.port, 'GET', '/health')).status === 200, 10000, 50);
    if (!ready) throw new Error(`instance ${this.name} did not start on 127.0.0.1:${this.port}:\n${this.stderr()}`);
    return this;
  }

  // A crash: SIGKILL to the service alone; its MCP server sees its input end and exits.
  async crash() {
    const mcp = this.mcpServerPid();
    this.child.kill('SIGKILL');
    await this.exited;
    if (mcp && !(await eventually(() => !processAlive(mcp), 5000))) throw new Error(`MCP server ${mcp} outlived its service`);
  }

  // Every process below the service: its MCP server and whatever that started.
  descendants() {
    const out = [];
    for (let next = childrenOf(this.child.pid); next.length > 0;) {
      out.push(...next);
      next = next.flatMap(childrenOf);
    }
    return out;
  }

  // What a supervisor's stop does: SIGTERM to the service alone. Resolves with its exit code
  // (null when a signal ended it) and signal once it has exited.
  async terminate() {
    const exited = this.exited;
    this.child.kill('SIGTERM');
    const [code, signal] = await exited;
    return { code, signal };
  }

  // Stops the service and everything in its process group.
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    const pid = this.child.pid;
    const mcp = this.mcpServerPid();
    try { process.kill(-pid, 'SIGKILL'); } catch { /* gone already */ }
    await this.exited;
    if (mcp) await eventually(() => !processAlive(mcp), 5000);
  }
}

// Runs Debian's nginx in the foreground with one of deploy/nginx/*.conf as its site, listening on
// 127.0.0.1:<free port> instead of port 80 and, when `instancePorts` is given, with the upstream
// instances' ports 8095, 8096, ... replaced by these, with `workers` worker processes. Its access
// log names each request's X-Request-ID, the upstreams tried and their statuses.
export async function startNginx(example, instancePorts, { workers = 1 } = {}) {
  const prefix = tempDir('nginx');
  const port = await freePort();
  let site = fs.readFileSync(path.join(repoRoot, 'deploy', 'nginx', example), 'utf8');
  const replace = (from, to) => {
    if (!site.includes(from)) throw new Error(`${example} no longer holds "${from}": update the test`);
    site = site.replaceAll(from, to);
  };
  replace('listen 80', `listen 127.0.0.1:${port}`);
  instancePorts.forEach((p, i) => replace(`127.0.0.1:${8095 + i}`, `127.0.0.1:${p}`));
  fs.writeFileSync(path.join(prefix, 'site.conf'), site);
  fs.writeFileSync(path.join(prefix, 'nginx.conf'), `
daemon off;
master_process on;
worker_processes ${workers};
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log info;
events { worker_connections 1024; }
http {
    log_format deploy_test '$http_x_request_id $status "$upstream_addr" "$upstream_status" $request_time';
    access_log ${prefix}/access.log deploy_test;
    client_body_temp_path ${prefix}/client_body;
    proxy_temp_path ${prefix}/proxy;
    fastcgi_temp_path ${prefix}/fastcgi;
    uwsgi_temp_path ${prefix}/uwsgi;
    scgi_temp_path ${prefix}/scgi;
    include ${prefix}/site.conf;
}
`);
  const child = spawn(process.env.NGINX || '/usr/sbin/nginx', ['-p', prefix, '-c', path.join(prefix, 'nginx.conf'), '-e', path.join(prefix, 'error.log')], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (c) => { output += c; });
  const exited = once(child, 'exit');
  const accepts = () => new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('connect', () => { sock.destroy(); resolve(true); });
    sock.on('error', () => resolve(false));
  });

  const stop = async () => {
    const workers = childrenOf(child.pid);
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const killed = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(killed);
    }
    for (const pid of workers) await eventually(() => !processAlive(pid), 5000);
    fs.rmSync(prefix, { recursive: true, force: true });
  };

  if (!(await eventually(async () => child.exitCode !== null || accepts(), 10000, 50)) || child.exitCode !== null) {
    await stop();
    throw new Error(`nginx did not start with ${example}:\n${output}`);
  }
  // One access-log line per request: id, status, upstreams tried, their statuses. Read on from
  // where the last call stopped, since a load test's log grows to hundreds of thousands of lines.
  const entries = [];
  let readBytes = 0;
  let partial = '';
  const log = () => {
    const fd = fs.openSync(path.join(prefix, 'access.log'), 'r');
    try {
      const size = fs.fstatSync(fd).size;
      if (size > readBytes) {
        const chunk = Buffer.alloc(size - readBytes);
        fs.readSync(fd, chunk, 0, chunk.length, readBytes);
        readBytes = size;
        const lines = (partial + chunk.toString('utf8')).split('\n');
        partial = lines.pop();
        for (const line of lines.filter(Boolean)) {
          const m = /^(\S+) (\d+) "([^"]*)" "([^"]*)" /.exec(line);
          entries.push({ id: m[1], status: Number(m[2]), upstreams: m[3] === '-' ? [] : m[3].split(/, | : /), upstreamStatus: m[4] });
        }
      }
    } finally {
      fs.closeSync(fd);
    }
    return entries;
  };
  const errorLog = () => fs.readFileSync(path.join(prefix, 'error.log'), 'utf8');
  return { port, stop, log, errorLog };
}
