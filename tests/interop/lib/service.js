// Starts the built service in front of a real MCP server, captures its access log (stdout) and
// diagnostics (stderr), speaks HTTP to it over 127.0.0.1, and stops it and its MCP server again.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const interopDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const repoRoot = path.resolve(interopDir, '../..');
export const binDir = path.join(interopDir, 'node_modules', '.bin');

// scripts/interop.sh sets MHB_BINARY to the release build's binary.
export const serviceBinary =
  process.env.MHB_BINARY || path.join(repoRoot, 'build', 'release', 'mcp-http-bridge', 'mcp-http-bridge');

export function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `mhb-interop-${tag}-`));
}

// A port on 127.0.0.1 that was free a moment ago.
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// True while the process exists and has not yet been reaped or become a zombie.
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
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// One HTTP exchange on a fresh connection. Resolves with status, headers (lower-case names, values
// as node joins them), raw header lines, the body text and, when it parses, the body as JSON.
export function request(port, method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: target, headers, agent: false, timeout: 20000 },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { text += c; });
        res.on('end', () => {
          let json;
          try { json = JSON.parse(text); } catch { json = undefined; }
          resolve({ status: res.statusCode, headers: res.headers, rawHeaders: res.rawHeaders, text, json });
        });
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${method} ${target}: no answer within 20 s`)));
    req.on('error', reject);
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

// One access-log record: [TAG] YYYY/MM/DD - HH:MM:SS | status | latency | client | method "path"
const recordPattern =
  /^\[[A-Z]+\] \d{4}\/\d\d\/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \|\s*(\S+) \|\s*(\S*) \| (\S+)\s+"(.*)"$/;

export function parseRecord(line) {
  const m = recordPattern.exec(line);
  if (!m) return undefined;
  return { status: Number(m[1]), latency: m[2], client: m[3], method: m[4], path: m[5], line };
}

export class Service {
  // serverPath: the MCP server executable; env: extra environment for the service and, through
  // it, for the MCP server.
  static async start(name, serverPath, env = {}) {
    // The port is picked seconds before the service binds it (the handshake comes first), so
    // another process may take it meanwhile: then start again on another port.
    for (let attempt = 1; ; attempt++) {
      const svc = new Service(name);
      try {
        await svc.#launch(serverPath, env);
        return svc;
      } catch (err) {
        if (attempt === 3 || !svc.stderr.includes('Failed to start HTTP server')) throw err;
      }
    }
  }

  constructor(name) {
    this.name = name;
    this.stdout = '';
    this.stderr = '';
  }

  async #launch(serverPath, env) {
    if (!fs.existsSync(serviceBinary)) {
      throw new Error(`${this.name}: service binary missing at ${serviceBinary} (build it or set MHB_BINARY)`);
    }
    this.port = await freePort();
    this.child = spawn(serviceBinary, [], {
      cwd: interopDir,
      env: {
        ...process.env,
        ...env,
        MCP_SERVER_PATH: serverPath,
        PORT: String(this.port),
        BRIDGE_LISTEN_HOST: '127.0.0.1',
        TERM: 'dumb',
      },
      stdio: ['ignore', 'pipe', 'pipe'],
      // Its own process group, so that stop() also reaches the MCP server it launched.
      detached: true,
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (c) => { this.stdout += c; });
    this.child.stderr.on('data', (c) => { this.stderr += c; });
    this.exited = once(this.child, 'exit');
    let exitCode;
    this.exited.then(([code, signal]) => { exitCode = code ?? signal; });

    // The handshake with a real server takes seconds; the service listens only after it.
    const ready = await eventually(async () => {
      if (exitCode !== undefined) return true;
      if (!this.stderr.includes('HTTP bridge listening on port')) return false;
      try {
        return (await request(this.port, 'GET', '/health')).status === 200;
      } catch {
        return false;
      }
    }, 40000, 50);
    if (!ready || exitCode !== undefined) {
      const why = exitCode !== undefined ? `exited (${exitCode})` : 'did not answer /health within 40 s';
      await this.stop();
      throw new Error(`${this.name}: the service ${why}; stderr:\n${this.stderr}`);
    }
    const pid = /MCP server started with PID: (\d+)/.exec(this.stderr);
    this.mcpPid = pid ? Number(pid[1]) : undefined;
    // The probe that answered is in this service's log (and not some other process's on the port);
    // tests look only at what follows it.
    if (!(await eventually(() => this.records().length > 0, 2000))) {
      await this.stop();
      throw new Error(`${this.name}: /health answered on port ${this.port} but the service logged no request; stderr:\n${this.stderr}`);
    }
    this.logMark = this.stdout.length;
  }

  // Every request made through here gets one access-log record, written after its answer.
  request(method, target, options) {
    this.requests = (this.requests ?? 0) + 1;
    return request(this.port, method, target, options);
  }

  // The number of records so far, once every request made through request() has its record.
  async mark() {
    await eventually(() => this.records().length >= (this.requests ?? 0), 5000);
    return this.records().length;
  }

  // The `count` records written after mark.
  async recordsSince(mark, count) {
    await eventually(() => this.records().length >= mark + count, 5000);
    return this.records().slice(mark);
  }

  get(target, headers = {}) {
    return this.request('GET', target, { headers });
  }

  callTool(name, args, headers = {}) {
    const body = args === undefined ? { name } : { name, arguments: args };
    return this.request('POST', '/api/mcp/tools/call', {
      headers: { 'Content-Type': 'application/json', ...headers },
      body,
    });
  }

  // Access-log records written since start-up (the readiness probes left out).
  records() {
    return this.stdout.slice(this.logMark ?? 0).split('\n').filter(Boolean).map((line) => {
      const rec = parseRecord(line);
      if (!rec) throw new Error(`${this.name}: unexpected access-log line: ${JSON.stringify(line)}`);
      return rec;
    });
  }

  // Diagnostic lines without their date and time stamp.
  diagnostics() {
    return this.stderr.split('\n').map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));
  }

  // True once the diagnostic line is there; stderr comes on its own pipe, maybe after an answer.
  logged(line, timeoutMs = 5000) {
    return eventually(() => this.diagnostics().includes(line), timeoutMs);
  }

  // Kills the service and its MCP server (one process group), waits for the service to end and for
  // the MCP server to be gone. Throws when the MCP server outlives it.
  async stop() {
    if (!this.child) return;
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* already gone */ }
      await this.exited;
    } else {
      // The service ended by itself; its MCP server may still be in the group.
      try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* nothing left */ }
    }
    this.child = undefined;
    if (this.mcpPid !== undefined && !(await eventually(() => !processAlive(this.mcpPid), 5000))) {
      throw new Error(`${this.name}: MCP server (PID ${this.mcpPid}) still running after the service was stopped`);
    }
  }
}
