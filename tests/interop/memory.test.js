// The service in front of @modelcontextprotocol/server-memory, whose knowledge graph lives in a
// file under a temp dir: writes through the service are read back through tools, the resource and
// the file itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { canonical } from './lib/canonical.js';
import { allAtOnce, assertJSONAnswer, assertServiceUnharmed, directResult, startDirect } from './lib/peer.js';
import { Service, binDir, tempDir } from './lib/service.js';

const peer = 'server-memory';
const server = path.join(binDir, 'mcp-server-memory');

const ada = { name: 'Ada Lovelace', entityType: 'person', observations: ['wrote the first program', 'born 1815 — London'] };
const engine = { name: 'Analytical Engine', entityType: 'machine', observations: [] };
const relation = { from: 'Ada Lovelace', to: 'Analytical Engine', relationType: 'programmed' };

describe(peer, () => {
  let dir;
  let svc;
  let direct;

  before(async () => {
    dir = tempDir('memory');
    [svc, direct] = await Promise.all([
      Service.start(peer, server, { MEMORY_FILE_PATH: path.join(dir, 'service-graph.jsonl') }),
      startDirect(server, { MEMORY_FILE_PATH: path.join(dir, 'direct-graph.jsonl') }),
    ]);
  });

  after(async () => {
    await direct?.close();
    await svc?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test(`${peer}: tool and resource lists are the server's own`, async () => {
    const tools = await svc.get('/api/mcp/tools');
    assertJSONAnswer(tools, 200);
    assert.equal(tools.text, canonical(await directResult(direct, 'tools', 'tools/list')));
    assert.ok(tools.json.tools.some((t) => t.name === 'create_entities'));

    const resources = await svc.get('/api/mcp/resources');
    assertJSONAnswer(resources, 200);
    assert.deepEqual(resources.json, {
      resources: [{
        uri: 'memory://knowledge-graph',
        name: 'knowledge-graph',
        title: 'Knowledge Graph',
        description: 'The full knowledge graph with all entities and relations',
        mimeType: 'application/json',
      }],
    });
  });

  test(`${peer}: create entity then read it back`, async () => {
    // Each step through the service and, on a fresh graph of its own, directly: the answers agree.
    const steps = [
      ['create_entities', { entities: [ada, engine] }],
      ['create_relations', { relations: [relation] }],
      ['open_nodes', { names: ['Ada Lovelace'] }],
      ['search_nodes', { query: 'London' }],
      ['read_graph', {}],
    ];
    const answers = {};
    for (const [name, args] of steps) {
      const res = await svc.callTool(name, args);
      assertJSONAnswer(res, 200);
      assert.equal(res.text, canonical(await directResult(direct, name, 'tools/call', { name, arguments: args })), name);
      answers[name] = res.json;
    }
    assert.deepEqual(answers.create_entities.structuredContent, { entities: [ada, engine] });
    assert.deepEqual(answers.open_nodes.structuredContent, { entities: [ada], relations: [relation] });
    assert.deepEqual(answers.search_nodes.structuredContent, { entities: [ada], relations: [relation] });
    assert.deepEqual(answers.read_graph.structuredContent, { entities: [ada, engine], relations: [relation] });

    const read = await svc.get(`/api/mcp/resources/read?uri=${encodeURIComponent('memory://knowledge-graph')}`);
    assertJSONAnswer(read, 200);
    assert.equal(read.json.contents.length, 1);
    assert.equal(read.json.contents[0].uri, 'memory://knowledge-graph');
    assert.deepEqual(JSON.parse(read.json.contents[0].text), { entities: [ada, engine], relations: [relation] });

    const onDisk = fs.readFileSync(path.join(dir, 'service-graph.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(onDisk, [{ type: 'entity', ...ada }, { type: 'entity', ...engine }, { type: 'relation', ...relation }]);
  });

  test(`${peer}: unknown tools and bad arguments are tool results flagged isError`, async () => {
    const cases = [
      ['forget_everything', {}, 'MCP error -32602: Tool forget_everything not found'],
      ['create_entities', { entities: 'x' },
        'MCP error -32602: Input validation error: Invalid arguments for tool create_entities: Invalid input: expected array, received string at entities'],
    ];
    for (const [name, args, text] of cases) {
      const res = await svc.callTool(name, args);
      assertJSONAnswer(res, 200);
      assert.deepEqual(res.json, { content: [{ type: 'text', text }], isError: true });
    }
  });

  test(`${peer}: an unknown resource is a 500 carrying the server's error`, async () => {
    const res = await svc.get('/api/mcp/resources/read?uri=memory://nope');
    assertJSONAnswer(res, 500);
    assert.equal(res.text, '{"error":"MCP error -32602: MCP error -32602: Resource memory://nope not found"}');
  });

  test(`${peer}: 100 lookups at once, some sharing an X-Request-ID, each get their own node`, async () => {
    const nodes = Array.from({ length: 20 }, (_, k) => ({ name: `node-${k}`, entityType: 'probe', observations: [`value ${k}`] }));
    assertJSONAnswer(await svc.callTool('create_entities', { entities: nodes }), 200);
    const calls = Array.from({ length: 100 }, (_, i) => () =>
      svc.callTool('open_nodes', { names: [`node-${i % 20}`] }, i % 3 === 0 ? { 'X-Request-ID': 'lookup' } : {}));
    const answers = await allAtOnce(calls);
    answers.forEach((res, i) => {
      assert.equal(res.status, 200, `call ${i}: ${res.text}`);
      assert.deepEqual(res.json.structuredContent, { entities: [nodes[i % 20]], relations: [] }, `call ${i}`);
    });
  });

  test(`${peer}: the service is still serving and logged no read errors`, async () => {
    await assertServiceUnharmed(svc);
  });
});
