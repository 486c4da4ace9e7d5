// The service in front of @modelcontextprotocol/server-everything: tools, resources, MCP errors,
// notifications between answers, answers out of order, and many calls at once.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { canonical } from './lib/canonical.js';
import { allAtOnce, assertJSONAnswer, assertServiceUnharmed, directResult, startDirect } from './lib/peer.js';
import { Service, binDir, eventually } from './lib/service.js';

const peer = 'server-everything';
const server = path.join(binDir, 'mcp-server-everything');

const textResult = (text) => ({ content: [{ type: 'text', text }] });

describe(peer, () => {
  let svc;
  let direct;

  before(async () => {
    [svc, direct] = await Promise.all([Service.start(peer, server), startDirect(server)]);
  });

  after(async () => {
    await direct?.close();
    await svc?.stop();
  });

  test(`${peer}: tool list is the server's own, re-encoded with sorted keys`, async () => {
    const before = await svc.mark();
    const res = await svc.get('/api/mcp/tools', { 'X-Request-ID': 'tools-1' });
    assertJSONAnswer(res, 200);
    assert.equal(res.text, canonical(await directResult(direct, 'tools-1', 'tools/list')));
    assert.ok(res.json.tools.some((t) => t.name === 'echo'));
    assert.ok(await svc.logged('Sending MCP request: {"jsonrpc":"2.0","id":"tools-1","method":"tools/list"}'));
    const [rec] = await svc.recordsSince(before, 1);
    assert.deepEqual([rec.status, rec.method, rec.path, rec.client], [200, 'GET', '/api/mcp/tools', '127.0.0.1']);
  });

  test(`${peer}: echo returns each message unchanged`, async () => {
    const messages = [
      'hello',
      '',
      'é ü 漢字 😀',
      'quote " backslash \\ solidus /',
      'line one\nline two\ttab\r',
      '<b>bold</b> & more',
      'separators \u2028 \u2029',
      'controls \u0001 \u001f \u007f',
    ];
    for (const message of messages) {
      const res = await svc.callTool('echo', { message });
      assertJSONAnswer(res, 200);
      assert.equal(res.text, canonical(textResult(`Echo: ${message}`)), `message ${JSON.stringify(message)}`);
    }
  });

  test(`${peer}: get-sum adds numbers that crossed the service both ways`, async () => {
    const cases = [
      { a: 2, b: 3, text: 'The sum of 2 and 3 is 5.' },
      { a: 0.1, b: 0.2, text: 'The sum of 0.1 and 0.2 is 0.30000000000000004.' },
      { a: -7.5, b: 2.25, text: 'The sum of -7.5 and 2.25 is -5.25.' },
      { a: 1e21, b: 1, text: 'The sum of 1e+21 and 1 is 1e+21.' },
      { a: 1e-7, b: 0, text: 'The sum of 1e-7 and 0 is 1e-7.' },
    ];
    for (const { a, b, text } of cases) {
      const res = await svc.callTool('get-sum', { a, b });
      assertJSONAnswer(res, 200);
      assert.deepEqual(res.json, textResult(text));
    }
  });

  test(`${peer}: resource list and every resource read match the server's own answers`, async () => {
    const list = await svc.get('/api/mcp/resources', { 'X-Request-ID': 'res-list' });
    assertJSONAnswer(list, 200);
    assert.equal(list.text, canonical(await directResult(direct, 'res-list', 'resources/list')));
    assert.ok(list.json.resources.length >= 1);

    const before = await svc.mark();
    for (const { uri } of list.json.resources) {
      const res = await svc.get(`/api/mcp/resources/read?uri=${encodeURIComponent(uri)}`);
      assertJSONAnswer(res, 200);
      assert.equal(res.text, canonical(await directResult(direct, `read ${uri}`, 'resources/read', { uri })), uri);
    }
    const first = list.json.resources[0].uri;
    const [rec] = await svc.recordsSince(before, 1);
    assert.equal(rec.path, `/api/mcp/resources/read?uri=${encodeURIComponent(first)}`);
  });

  test(`${peer}: an unknown tool and bad arguments come back as tool results flagged isError`, async () => {
    const cases = [
      ['no-such-tool', {}, 'MCP error -32602: Tool no-such-tool not found'],
      ['get-sum', { a: 'x', b: 3 },
        'MCP error -32602: Input validation error: Invalid arguments for tool get-sum: Invalid input: expected number, received string at a'],
    ];
    for (const [name, args, text] of cases) {
      const res = await svc.callTool(name, args);
      assertJSONAnswer(res, 200);
      assert.deepEqual(res.json, { ...textResult(text), isError: true });
    }
  });

  test(`${peer}: MCP errors become 500 with the server's code and message`, async () => {
    const missing = await svc.get('/api/mcp/resources/read?uri=demo://nope');
    assertJSONAnswer(missing, 500);
    assert.equal(missing.text, '{"error":"MCP error -32602: MCP error -32602: Resource demo://nope not found"}');

    // A body without "arguments" goes out as arguments: null, which this server refuses with a
    // multi-line message; the 500 body carries it whole.
    const noArgs = await svc.callTool('get-env');
    assertJSONAnswer(noArgs, 500);
    const answer = await direct.request('no-args', 'tools/call', { name: 'get-env', arguments: null });
    assert.equal(answer.error.code, -32603);
    assert.match(answer.error.message, /expected record, received null/);
    assert.deepEqual(noArgs.json, { error: `MCP error -32603: ${answer.error.message}` });
  });

  test(`${peer}: a slow answer overtaken by a fast one reaches the right caller`, async () => {
    const before = await svc.mark();
    const slow = svc.callTool('trigger-long-running-operation', { duration: 1, steps: 1 }, { 'X-Request-ID': 'slow' });
    await new Promise((r) => setTimeout(r, 200));
    const fast = await svc.callTool('echo', { message: 'overtaking' }, { 'X-Request-ID': 'fast' });
    assert.deepEqual(fast.json, textResult('Echo: overtaking'));
    const slowRes = await slow;
    assertJSONAnswer(slowRes, 200);
    assert.deepEqual(slowRes.json, textResult('Long running operation completed. Duration: 1 seconds, Steps: 1.'));

    const recs = await svc.recordsSince(before, 2);
    assert.deepEqual(recs.map((r) => [r.status, r.method]), [[200, 'POST'], [200, 'POST']]);
    assert.ok(await svc.logged('Received MCP response for ID: slow'));
    const lines = svc.diagnostics();
    assert.ok(lines.indexOf('Received MCP response for ID: fast') < lines.indexOf('Received MCP response for ID: slow'));
  });

  test(`${peer}: a log notification sent along with a tool result is dropped and the result arrives`, async () => {
    const unknown = () => svc.diagnostics().filter((l) => l === 'Warning: received response for unknown request ID: <nil>').length;
    // The tools/list_changed notification that follows the handshake was already dropped.
    const atStart = unknown();
    assert.ok(atStart >= 1);

    const on = await svc.callTool('toggle-simulated-logging', {});
    assertJSONAnswer(on, 200);
    assert.match(on.json.content[0].text, /^Started simulated, random-leveled logging/);
    // The service's stderr reaches us on its own pipe, maybe after the HTTP answer.
    assert.ok(await eventually(() => unknown() > atStart, 5000), 'the notifications/message was not logged as unknown');
    const off = await svc.callTool('toggle-simulated-logging', {});
    assert.deepEqual(off.json, textResult('Stopped simulated logging for session undefined'));
  });

  test(`${peer}: 200 calls at once, some sharing an X-Request-ID, each get their own answer`, async () => {
    const before = await svc.mark();
    const headersFor = (i) => {
      if (i % 4 === 0) return { 'X-Request-ID': 'shared' };
      if (i % 4 === 1) return {}; // the empty id
      return { 'X-Request-ID': `call-${i}` };
    };
    const calls = Array.from({ length: 200 }, (_, i) => () => svc.callTool('echo', { message: `m-${i}` }, headersFor(i)));
    const answers = await allAtOnce(calls);
    answers.forEach((res, i) => {
      assert.equal(res.status, 200, `call ${i}: ${res.text}`);
      assert.equal(res.text, `{"content":[{"text":"Echo: m-${i}","type":"text"}]}`, `call ${i}`);
    });
    const recs = await svc.recordsSince(before, 200);
    assert.equal(recs.filter((r) => r.status === 200 && r.method === 'POST').length, 200);
  });

  test(`${peer}: an answer later than 10 s is a 500 time-out, its late arrival is dropped and the id serves again`, async () => {
    const started = Date.now();
    const res = await svc.callTool('trigger-long-running-operation', { duration: 11, steps: 1 }, { 'X-Request-ID': 'late' });
    assertJSONAnswer(res, 500);
    assert.equal(res.text, '{"error":"request timeout after 10s"}');
    assert.ok(Date.now() - started >= 10000);

    assert.ok(await svc.logged('Warning: received response for unknown request ID: late'), 'the late answer was not logged as unknown');
    const again = await svc.callTool('echo', { message: 'after the time-out' }, { 'X-Request-ID': 'late' });
    assert.deepEqual(again.json, textResult('Echo: after the time-out'));
  });

  test(`${peer}: the service is still serving and logged no read errors`, async () => {
    await assertServiceUnharmed(svc);
  });
});
