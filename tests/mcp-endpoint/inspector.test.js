// The Inspector's command-line mode (@modelcontextprotocol/inspector --cli) through the endpoint,
// with server-everything behind it: each invocation initializes its own session over HTTP, lists or
// calls, and leaves.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { Service } from '../interop/lib/service.js';
import { binDir, endpointEnv } from './lib/endpoint.js';

const run = promisify(execFile);
const everything = path.resolve(binDir, '..', '..', '..', 'interop', 'node_modules', '.bin', 'mcp-server-everything');
const inspector = path.join(binDir, 'mcp-inspector');

describe('Inspector CLI through the endpoint', () => {
  let svc;
  let home;

  before(async () => {
    svc = await Service.start('inspector', everything, endpointEnv());
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'mhb-inspector-'));
  });

  after(async () => {
    await svc?.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  // One Inspector run against the endpoint; resolves with its JSON output.
  async function inspect(...args) {
    const url = `http://127.0.0.1:${svc.port}/mcp`;
    const { stdout } = await run(process.execPath, [inspector, '--cli', url, '--transport', 'http', ...args], {
      // Its catalog and any state it keeps go to a directory of this test's own.
      env: { ...process.env, HOME: home, MCP_CATALOG_PATH: path.join(home, 'mcp.json') },
      timeout: 60000,
    });
    return JSON.parse(stdout);
  }

  test('tools/list gives server-everything\'s tools', async () => {
    const { tools } = await inspect('--method', 'tools/list');
    const names = tools.map((t) => t.name);
    for (const n of ['echo', 'get-sum', 'get-tiny-image']) assert.ok(names.includes(n), `${n} in ${names}`);
  });

  test('tools/call runs echo and get-sum', async () => {
    assert.deepEqual(await inspect('--method', 'tools/call', '--tool-name', 'echo', '--tool-arg', 'message=through the endpoint'),
      { content: [{ type: 'text', text: 'Echo: through the endpoint' }] });
    const sum = await inspect('--method', 'tools/call', '--tool-name', 'get-sum', '--tool-arg', 'a=40', 'b=2');
    assert.equal(sum.content[0].text, 'The sum of 40 and 2 is 42.');
  });

  test('resources/list and resources/read', async () => {
    const { resources } = await inspect('--method', 'resources/list');
    assert.ok(resources.length > 0);
    const read = await inspect('--method', 'resources/read', '--uri', resources[0].uri);
    assert.equal(read.contents[0].uri, resources[0].uri);
  });

  test('prompts/list', async () => {
    const { prompts } = await inspect('--method', 'prompts/list');
    assert.ok(prompts.some((p) => p.name === 'simple-prompt'), prompts.map((p) => p.name).join(','));
  });
});
