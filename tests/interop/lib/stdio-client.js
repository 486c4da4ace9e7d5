// Speaks MCP to a server directly over its stdio, the way the service does, so that results can be
// compared with what the service returns over HTTP. Records every line the server wrote, in order.
import { spawn } from 'node:child_process';
import { once } from 'node:events';

export class StdioClient {
  constructor(command, { env = {}, args = [] } = {}) {
    this.child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = []; // raw lines from the server's stdout, in arrival order
    this.stderr = '';
    this.waiters = new Map();
    let buffer = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (line.trim() === '') continue;
        this.lines.push(line);
        let msg;
        try { msg = JSON.parse(line); } catch { continue; }
        if (msg.id !== undefined && this.waiters.has(msg.id) && (msg.result !== undefined || msg.error !== undefined)) {
          this.waiters.get(msg.id)(msg);
          this.waiters.delete(msg.id);
        }
      }
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = once(this.child, 'exit');
  }

  send(message) {
    this.child.stdin.write(JSON.stringify(message) + '\n');
  }

  // Sends one request and resolves with the whole response message.
  request(id, method, params, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(id);
        reject(new Error(`no answer to ${method} (id ${JSON.stringify(id)}) within ${timeoutMs} ms; stderr: ${this.stderr}`));
      }, timeoutMs);
      this.waiters.set(id, (msg) => { clearTimeout(timer); resolve(msg); });
      const message = { jsonrpc: '2.0', id, method };
      if (params !== undefined) message.params = params;
      this.send(message);
    });
  }

  // The same two lines the service sends at start.
  async handshake() {
    const started = Date.now();
    const answer = await this.request('init', 'initialize', {
      capabilities: {},
      clientInfo: { name: 'velloran-coordinator-http-bridge', version: '1.0.0' },
      protocolVersion: '2024-11-05',
    }, 30000);
    this.initializeMs = Date.now() - started;
    this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return answer;
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}
