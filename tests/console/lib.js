// Ground for the console's browser table: the console served by the same command that
// scripts/run-demo.sh runs (vite preview over web/dist), Debian's chromium, and the service from
// the interop tests' harness.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const consoleDir = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(consoleDir, '../..');
export const webDir = path.join(repoRoot, 'web');
export const screenshotDir = path.join(consoleDir, 'screenshots');
export const demoServer = process.env.MHB_DEMO_SERVER
  || path.join(repoRoot, 'build', 'release', 'mcp-server', 'velloran-coordinator-mcp');
export const everythingServer = path.join(consoleDir, 'node_modules', '.bin', 'mcp-server-everything');

export const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// `vite preview` on 127.0.0.1:<port>, in its own process group; resolves once it listens.
export async function startConsole(port) {
  if (!fs.existsSync(path.join(webDir, 'dist', 'index.html'))) {
    throw new Error('console: web/dist is missing (scripts/web-build.sh builds it)');
  }
  const child = spawn(path.join(webDir, 'node_modules', '.bin', 'vite'),
    ['preview', '--strictPort', '--logLevel', 'warn', '--port', String(port)],
    { cwd: webDir, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  const exited = once(child, 'exit');
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
      await exited;
    }
  };
  const deadline = Date.now() + 20000;
  while (!output.includes(`Console: http://localhost:${port}/`)) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error(`console: vite preview did not start on 127.0.0.1:${port}\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { origin: `http://localhost:${port}`, output: () => output, stop };
}
export const hostileServer = path.join(consoleDir, 'hostile-server.js');
