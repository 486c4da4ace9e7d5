// The watchdog's probe (deploy/watchdog.sh) against real instances on 127.0.0.1, with a stand-in
// systemctl on PATH that answers is-active and writes down every other call: an instance that
// lists its tools is left alone, one whose MCP server has died or that does not answer at all is
// restarted after the failed probes, and one that is not running is not touched. With an admin
// listener configured the probe asks its /ready instead, and sends the MCP server nothing. With
// access tokens the probe of the API shows the token file's first token.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { Instance, freePort, repoRoot, tempDir } from './lib.js';

const run = promisify(execFile);
const script = path.join(repoRoot, 'deploy', 'watchdog.sh');
let dir;
let healthy;
let deadServer;
let readyAdmin;
let deadAdmin;
let withTokens;
let tokenFile;
const adminAddress = (port) => `127.0.0.1:${port}`;

before(async () => {
  dir = tempDir('watchdog');
  fs.writeFileSync(path.join(dir, 'systemctl'), `#!/bin/sh
echo "$*" >> "${dir}/systemctl.calls"
[ "$1" != is-active ] || [ "$WATCHDOG_TEST_ACTIVE" = yes ]
`, { mode: 0o755 });
  healthy = await new Instance('healthy', await freePort(), dir).start();
  deadServer = await new Instance('dead', await freePort(), dir).start();
  process.kill(deadServer.mcpServerPid(), 'SIGKILL');
  readyAdmin = new Instance('ready-admin', await freePort(), dir);
  readyAdmin.admin = await freePort();
  await readyAdmin.start({ BRIDGE_ADMIN_ADDRESS: adminAddress(readyAdmin.admin) });
  deadAdmin = new Instance('dead-admin', await freePort(), dir);
  deadAdmin.admin = await freePort();
  await deadAdmin.start({ BRIDGE_ADMIN_ADDRESS: adminAddress(deadAdmin.admin) });
  process.kill(deadAdmin.mcpServerPid(), 'SIGKILL');
  tokenFile = path.join(dir, 'tokens');
  fs.writeFileSync(tokenFile, '\n  watchdog-token \r\nsecond\n');
  withTokens = await new Instance('tokens', await freePort(), dir).start({ BRIDGE_TOKEN_FILE: tokenFile });
});

after(async () => {
  await healthy?.stop();
  await deadServer?.stop();
  await readyAdmin?.stop();
  await deadAdmin?.stop();
  await withTokens?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('watchdog: restarts an instance only after its readiness probe failed every time', async () => {
  const closedPort = await freePort();
  const cases = [
    ['lists its tools', healthy.port, 'yes', []],
    ['its MCP server died', deadServer.port, 'yes', ['restart mcp-http-bridge@x.service']],
    ['nothing listens', closedPort, 'yes', ['restart mcp-http-bridge@x.service']],
    ['not running (stopped by the operator)', closedPort, 'no', []],
    ['admin: ready', readyAdmin.port, 'yes', [], adminAddress(readyAdmin.admin)],
    ['admin: its MCP server died', deadAdmin.port, 'yes', ['restart mcp-http-bridge@x.service'], adminAddress(deadAdmin.admin)],
    ['admin: nothing listens', closedPort, 'yes', ['restart mcp-http-bridge@x.service'], adminAddress(closedPort)],
    ['tokens: lists its tools with the first token', withTokens.port, 'yes', [], '', tokenFile],
    ['tokens: without the file, 401 every time', withTokens.port, 'yes', ['restart mcp-http-bridge@x.service']],
  ];
  for (const [name, port, active, restarts, admin = '', tokens = ''] of cases) {
    fs.rmSync(path.join(dir, 'systemctl.calls'), { force: true });
    const started = Date.now();
    await run(script, ['x'], {
      env: {
        PATH: `${dir}:${process.env.PATH}`, PORT: String(port), BRIDGE_LISTEN_HOST: '127.0.0.1',
        WATCHDOG_TRIES: '3', WATCHDOG_INTERVAL: '0.2', WATCHDOG_TIMEOUT: '5', WATCHDOG_TEST_ACTIVE: active,
        BRIDGE_ADMIN_ADDRESS: admin, BRIDGE_TOKEN_FILE: tokens,
      },
    });
    const calls = fs.readFileSync(path.join(dir, 'systemctl.calls'), 'utf8').split('\n').filter(Boolean);
    assert.deepEqual(calls, ['is-active --quiet mcp-http-bridge@x.service', ...restarts], name);
    // A failing instance is probed three times, 0.2 s apart, before the restart.
    if (restarts.length) assert.ok(Date.now() - started >= 400, `${name}: restarted after ${Date.now() - started} ms`);
  }
  // The admin probes reached no MCP server: the ready instance logged no request at all.
  assert.equal(readyAdmin.stderr().includes('"method":"tools/list"'), false);
});
