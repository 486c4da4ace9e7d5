// @modelcontextprotocol/server-everything behind the endpoint, with SDK clients in front: its
// progress, its log messages and resource updates (notifications not tied to a request), and its
// requests to the client (sampling, elicitation, roots) cross the endpoint and come back.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  CreateMessageRequestSchema,
  ElicitRequestSchema,
  ListRootsRequestSchema,
  LoggingMessageNotificationSchema,
  ResourceUpdatedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { Service, eventually } from '../interop/lib/service.js';
import { endpointEnv } from './lib/endpoint.js';

const interopBin = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'interop', 'node_modules', '.bin');
const everything = path.join(interopBin, 'mcp-server-everything');

const textOf = (result) => result.content.map((c) => c.text).join('');

describe('server-everything through the endpoint', () => {
  let svc;
  const clients = [];

  before(async () => {
    svc = await Service.start('everything-endpoint', everything, endpointEnv());
  });

  after(async () => {
    await Promise.allSettled(clients.map((c) => c.close()));
    await svc?.stop();
  });

  // A connected client that records the log messages and resource updates it receives.
  async function open(name, { capabilities = {}, handlers = [] } = {}) {
    const client = new Client({ name, version: '1.0.0' }, { capabilities });
    for (const [schema, fn] of handlers) client.setRequestHandler(schema, fn);
    client.logs = [];
    client.updates = [];
    client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => client.logs.push(n.params));
    client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => client.updates.push(n.params.uri));
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${svc.port}/mcp`)));
    clients.push(client);
    return client;
  }

  test('initialize is answered with the server\'s own serverInfo, without tasks', async () => {
    const client = await open('info');
    assert.equal(client.getServerVersion().name, 'mcp-servers/everything');
    const caps = client.getServerCapabilities();
    assert.ok(caps.tools && caps.resources?.subscribe === true && caps.logging);
    assert.equal(caps.tasks, undefined);
  });

  test('echo and get-sum answer through the endpoint', async () => {
    const client = await open('tools');
    const names = (await client.listTools()).tools.map((t) => t.name);
    for (const n of ['echo', 'get-sum', 'trigger-long-running-operation']) assert.ok(names.includes(n), n);
    assert.equal(textOf(await client.callTool({ name: 'echo', arguments: { message: 'é 漢字 😀' } })), 'Echo: é 漢字 😀');
    assert.equal(textOf(await client.callTool({ name: 'get-sum', arguments: { a: 2, b: 3 } })), 'The sum of 2 and 3 is 5.');
  });

  test('a long-running operation\'s progress reaches the caller', async () => {
    const client = await open('progress');
    const progress = [];
    const res = await client.callTool(
      { name: 'trigger-long-running-operation', arguments: { duration: 1, steps: 4 } },
      undefined,
      { onprogress: (p) => progress.push(p.progress) },
    );
    assert.match(textOf(res), /Long running operation completed/);
    assert.deepEqual(progress, [1, 2, 3, 4]);
  });

  test('simulated log messages reach every session on its stream', async () => {
    const [a, b] = [await open('log-a'), await open('log-b')];
    await a.setLoggingLevel('debug');
    await b.setLoggingLevel('debug');
    await a.callTool({ name: 'toggle-simulated-logging', arguments: {} });
    try {
      // One at once, then one every 5 s.
      assert.ok(await eventually(() => a.logs.length > 0 && b.logs.length > 0, 12000, 100),
        `log messages: a ${a.logs.length}, b ${b.logs.length}`);
      assert.ok([...a.logs, ...b.logs].every((l) => typeof l.level === 'string' && typeof l.data === 'string'));
    } finally {
      await a.callTool({ name: 'toggle-simulated-logging', arguments: {} });
    }
  });

  test('resource updates reach the session that subscribed and no other', async () => {
    const [subscriber, bystander] = [await open('sub'), await open('bystander')];
    const { resources } = await subscriber.listResources();
    const uri = resources[0].uri;
    await subscriber.subscribeResource({ uri });
    await subscriber.callTool({ name: 'toggle-subscriber-updates', arguments: {} });
    try {
      assert.ok(await eventually(() => subscriber.updates.length > 0, 12000, 100), 'no resources/updated reached the subscriber');
      assert.ok(subscriber.updates.every((u) => u === uri), JSON.stringify(subscriber.updates));
      // The next round comes 5 s later; the bystander gets none of them.
      await new Promise((r) => setTimeout(r, 5500));
      assert.deepEqual(bystander.updates, []);
      await subscriber.unsubscribeResource({ uri });
    } finally {
      await subscriber.callTool({ name: 'toggle-subscriber-updates', arguments: {} });
    }
  });

  test('sampling, elicitation and roots requests reach the calling session and their answers come back', async () => {
    const asked = [];
    const client = await open('server-requests', {
      capabilities: { sampling: {}, elicitation: {}, roots: { listChanged: true } },
      handlers: [
        [CreateMessageRequestSchema, (req) => {
          asked.push('sampling');
          return { role: 'assistant', content: { type: 'text', text: `sampled ${req.params.messages[0].content.text}` }, model: 'test-model' };
        }],
        [ElicitRequestSchema, () => {
          asked.push('elicitation');
          return { action: 'accept', content: { name: 'Ada', check: true, firstLine: 'It was', integer: 42 } };
        }],
        [ListRootsRequestSchema, () => {
          asked.push('roots');
          return { roots: [{ uri: 'file:///endpoint-test-root', name: 'endpoint-root' }] };
        }],
      ],
    });
    const tools = (await client.listTools()).tools.map((t) => t.name);
    for (const n of ['trigger-sampling-request', 'trigger-elicitation-request', 'get-roots-list']) assert.ok(tools.includes(n), n);

    const s = await client.callTool({ name: 'trigger-sampling-request', arguments: { prompt: 'hi' } });
    assert.match(textOf(s), /sampled Resource trigger-sampling-request context: hi/);
    const e = await client.callTool({ name: 'trigger-elicitation-request', arguments: {} });
    assert.match(textOf(e), /User provided the requested information/);
    assert.match(textOf(e), /Ada/);
    const r = await client.callTool({ name: 'get-roots-list', arguments: {} });
    assert.match(textOf(r), /endpoint-root\n\s+URI: file:\/\/\/endpoint-test-root/);
    assert.deepEqual(asked, ['sampling', 'elicitation', 'roots']);
  });
});
