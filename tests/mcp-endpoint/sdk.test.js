// The official TypeScript SDK's client (StreamableHTTPClientTransport) through the endpoint, with
// servers/routing-server.mjs as the one MCP server behind it: many sessions at once each get only
// their own answers and progress, a cancellation reaches the MCP server, a request from the MCP
// server reaches the one session whose call it serves and comes back, and a session its client
// abandoned is ended after the idle time.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { CreateMessageRequestSchema, ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { Service, eventually, request } from '../interop/lib/service.js';
import { endpointDir, endpointEnv, mcpInitialize } from './lib/endpoint.js';

const routingServer = path.join(endpointDir, 'servers', 'routing-server.sh');

// A connected SDK client; handlers answer the MCP server's sampling and elicitation requests.
async function connect(svc, name, { onSampling, onElicit } = {}) {
  const capabilities = {};
  if (onSampling) capabilities.sampling = {};
  if (onElicit) capabilities.elicitation = {};
  const client = new Client({ name, version: '1.0.0' }, { capabilities });
  if (onSampling) client.setRequestHandler(CreateMessageRequestSchema, onSampling);
  if (onElicit) client.setRequestHandler(ElicitRequestSchema, onElicit);
  const errors = [];
  client.onerror = (err) => errors.push(err);
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${svc.port}/mcp`));
  await client.connect(transport);
  return { client, transport, errors };
}

const textOf = (result) => result.content.map((c) => c.text).join('');

// True once the MCP server holds the wait-cancel call with that key (asked through client).
const reachedServer = (client, key) => eventually(async () =>
  JSON.parse(textOf(await client.callTool({ name: 'waiting', arguments: {} }))).includes(key), 5000, 50);

describe('TypeScript SDK client through the endpoint', () => {
  let svc;
  const clients = [];

  before(async () => {
    svc = await Service.start('sdk-routing', routingServer, endpointEnv());
  });

  after(async () => {
    await Promise.allSettled(clients.map(({ client }) => client.close()));
    await svc?.stop();
  });

  const open = async (name, handlers) => {
    const c = await connect(svc, name, handlers);
    clients.push(c);
    return c;
  };

  test('32 sessions with 8 calls each in flight at once: every answer reaches its own session', async () => {
    const sessions = 32;
    const perSession = 8;
    const conns = await Promise.all(Array.from({ length: sessions }, (_, s) => open(`echo-${s}`)));
    assert.equal(new Set(conns.map((c) => c.transport.sessionId)).size, sessions, 'each client has its own session');
    const results = await Promise.all(conns.map(({ client }, s) =>
      Promise.all(Array.from({ length: perSession }, async (_, k) => {
        const value = `session-${s}-call-${k}`;
        const res = await client.callTool({ name: 'echo', arguments: { value, gather: sessions * perSession } });
        return { value, answer: JSON.parse(textOf(res)) };
      }))));
    const flat = results.flat();
    const wrong = flat.filter(({ value, answer }) => answer.value !== value);
    assert.equal(flat.length, sessions * perSession);
    assert.deepEqual(wrong, [], 'answers that reached the wrong session or call');
    assert.ok(flat.every(({ answer }) => answer.gathered === true), 'all 256 calls were held at the MCP server together');
    for (const c of conns) assert.deepEqual(c.errors, []);
  });

  test('progress reaches only the session whose call owns the token', async () => {
    // Each SDK client numbers its requests from 0 and uses the id as its token, so the tokens of
    // these sessions are equal: only the endpoint's rewriting tells them apart.
    const conns = await Promise.all(Array.from({ length: 6 }, (_, s) => open(`progress-${s}`)));
    const seen = await Promise.all(conns.map(async ({ client }, s) => {
      const value = `progress-owner-${s}`;
      const messages = [];
      const res = await client.callTool({ name: 'progress', arguments: { value, steps: 5 } }, undefined, {
        onprogress: (p) => messages.push(p.message),
      });
      assert.equal(JSON.parse(textOf(res)).value, value);
      return { value, messages };
    }));
    for (const { value, messages } of seen) assert.deepEqual(messages, Array(5).fill(value));
    for (const c of conns) assert.deepEqual(c.errors, [], 'no progress for a token the client did not send');
  });

  test('sampling and elicitation from the MCP server reach the session whose call waits, and their answers come back', async () => {
    const sampled = [];
    const elicited = [];
    const { client } = await open('asker', {
      onSampling: async (req) => {
        sampled.push(req.params.messages[0].content.text);
        return { role: 'assistant', content: { type: 'text', text: `echo of ${req.params.messages[0].content.text}` }, model: 'test-model' };
      },
      onElicit: async (req) => {
        elicited.push(req.params.message);
        return { action: 'accept', content: { answer: `answer to ${req.params.message}` } };
      },
    });
    const s = await client.callTool({ name: 'ask-sampling', arguments: { prompt: 'prompt-1' } });
    assert.equal(s.isError, undefined, textOf(s));
    assert.equal(textOf(s), 'sampled: echo of prompt-1');
    const e = await client.callTool({ name: 'ask-elicit', arguments: { message: 'question-1' } });
    assert.equal(e.isError, undefined, textOf(e));
    assert.deepEqual(JSON.parse(textOf(e)), { action: 'accept', content: { answer: 'answer to question-1' } });
    assert.deepEqual([sampled, elicited], [['prompt-1'], ['question-1']]);
  });

  test('sampling while another session has a call in flight is refused to the MCP server, to no session', async () => {
    let asked = 0;
    const handlers = { onSampling: async () => { asked++; return { role: 'assistant', content: { type: 'text', text: 'x' }, model: 'm' }; } };
    const [{ client: a }, { client: b }] = await Promise.all([open('busy-a', handlers), open('busy-b', handlers)]);
    const controller = new AbortController();
    const waiting = b.callTool({ name: 'wait-cancel', arguments: { key: 'busy-b' } }, undefined, { signal: controller.signal });
    assert.ok(await reachedServer(a, 'busy-b'), 'the waiting call never reached the MCP server');
    try {
      const s = await a.callTool({ name: 'ask-sampling', arguments: { prompt: 'two parties' } });
      assert.equal(s.isError, true);
      assert.match(textOf(s), /cannot route sampling\/createMessage: /);
      assert.equal(asked, 0);
    } finally {
      controller.abort('done');
      await waiting.catch(() => {});
    }
  });
  test('a cancelled call ends at the MCP server, and its session goes on', async () => {
    const { client } = await open('cancel');
    const controller = new AbortController();
    const call = client.callTool({ name: 'wait-cancel', arguments: { key: 'cancel-me' } }, undefined, { signal: controller.signal });
    assert.ok(await reachedServer(client, 'cancel-me'), 'the call never reached the MCP server');
    controller.abort('the test cancels');
    await assert.rejects(call);
    let recorded;
    assert.ok(await eventually(async () => {
      recorded = JSON.parse(textOf(await client.callTool({ name: 'cancelled', arguments: {} })));
      return recorded.includes('cancel-me');
    }, 5000, 100), `the MCP server saw no cancellation; it recorded ${JSON.stringify(recorded)}`);
    const res = await client.callTool({ name: 'echo', arguments: { value: 'after-cancel' } });
    assert.equal(JSON.parse(textOf(res)).value, 'after-cancel');
  });

  // The cancelled calls of the tests before (this session's and busy-b's) no longer count as in
  // flight, or the MCP server's request would be refused: "more than one party has requests in
  // flight".
  test('a cancelled call no longer counts as in flight: a request from the MCP server reaches the next caller', async () => {
    const { client } = await open('after-cancel', {
      onSampling: async () => ({ role: 'assistant', content: { type: 'text', text: 'after' }, model: 'test-model' }),
    });
    const s = await client.callTool({ name: 'ask-sampling', arguments: { prompt: 'p' } });
    assert.equal(textOf(s), 'sampled: after');
  });
});

describe('an abandoned session', () => {
  let svc;

  before(async () => {
    svc = await Service.start('sdk-idle', routingServer, endpointEnv({ BRIDGE_MCP_SESSION_IDLE: '2s' }));
  });

  after(async () => {
    await svc?.stop();
  });

  test('is ended once idle for BRIDGE_MCP_SESSION_IDLE; its id answers 404 from then on', async () => {
    const { client, transport } = await connect(svc, 'abandoned');
    assert.equal(JSON.parse(textOf(await client.callTool({ name: 'echo', arguments: { value: 'once' } }))).value, 'once');
    const sessionId = transport.sessionId;
    // Gone without DELETE, the way most clients leave: the connections close, nothing more.
    await client.close();
    const ping = (id) => request(svc.port, 'POST', '/mcp', {
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        'Mcp-Session-Id': id,
        'MCP-Protocol-Version': '2025-11-25',
      },
      body: { jsonrpc: '2.0', id: 7, method: 'ping' },
    });
    // Still there right after (well within the idle time): ping answers.
    assert.equal((await ping(sessionId)).status, 200);
    // Each ping that finds the session starts its idle time again, so look less often than 2 s.
    await new Promise((r) => setTimeout(r, 3000));
    assert.ok(await eventually(async () => (await ping(sessionId)).status === 404, 15000, 3000), 'the session was never reaped');
    // A new session starts as usual.
    const fresh = await mcpInitialize(svc.port);
    assert.equal(fresh.status, 200);
    assert.match(fresh.headers['mcp-session-id'], /^[0-9a-f]{32}$/);
  });
});
