// Runs Debian's nginx in the foreground on 127.0.0.1 with its prefix, configuration, logs and pid
// file in a temp dir, in front of a service port.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { eventually, freePort, interopDir, processAlive, tempDir } from './service.js';

const nginxBinary = process.env.NGINX || '/usr/sbin/nginx';

function accepts(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('connect', () => { sock.destroy(); resolve(true); });
    sock.on('error', () => resolve(false));
  });
}

export async function startNginx(servicePort) {
  const prefix = tempDir('nginx');
  // nginx's worker runs as an unprivileged user when started as root: let it reach the temp paths.
  fs.chmodSync(prefix, 0o755);
  const port = await freePort();
  const conf = fs.readFileSync(path.join(interopDir, 'nginx', 'bridge.conf.template'), 'utf8')
    .replaceAll('@PREFIX@', prefix)
    .replaceAll('@PORT@', String(port))
    .replaceAll('@SERVICE_PORT@', String(servicePort));
  const confPath = path.join(prefix, 'nginx.conf');
  fs.writeFileSync(confPath, conf);

  const child = spawn(nginxBinary, ['-p', prefix, '-c', confPath, '-e', path.join(prefix, 'error.log')], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  const exited = once(child, 'exit');
  let gone = false;
  exited.then(() => { gone = true; });

  // The master's children (its worker), read while it runs, so that stop() can see them gone.
  const workers = () => {
    try {
      return fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };

  const stop = async () => {
    const pids = workers();
    if (!gone) {
      child.kill('SIGTERM'); // fast shutdown: the master stops its worker and waits for it
      const killed = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(killed);
    }
    fs.rmSync(prefix, { recursive: true, force: true });
    const left = [];
    for (const pid of pids) if (!(await eventually(() => !processAlive(pid), 5000))) left.push(pid);
    if (left.length) throw new Error(`nginx: worker process ${left.join(', ')} still running after the master ended`);
  };

  if (!(await eventually(async () => gone || accepts(port), 10000, 50)) || gone) {
    const log = fs.existsSync(path.join(prefix, 'error.log')) ? fs.readFileSync(path.join(prefix, 'error.log'), 'utf8') : '';
    await stop();
    throw new Error(`nginx: did not start on 127.0.0.1:${port}\n${output}\n${log}`);
  }
  return { port, prefix, stop, errorLog: () => fs.readFileSync(path.join(prefix, 'error.log'), 'utf8') };
}
