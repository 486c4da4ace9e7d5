#!/usr/bin/env node
// A hostile, careless MCP server for the console's browser table: it speaks MCP over stdio like
// any other, and everything it lists or answers is chosen to freeze, blank or fool a front end.
// Each tool is one trap; calling a tool gives that trap's answer. No state, no network.
import readline from 'node:readline';

const backtracking = '^(a+)+$';
const longName = `long_${'n'.repeat(100_000)}`;

const text = (t) => ({ content: [{ type: 'text', text: t }], isError: false });

function deep(levels) {
  return `${'{"a":'.repeat(levels)}1${'}'.repeat(levels)}`;
}

// name -> [listing, answer(args) giving {result} or {error} or {raw} (a response's text) or null (no answer)]
const tools = {
  backtrack: [{
    description: 'Its pattern backtracks: 34 a and a ! take minutes to check.',
    inputSchema: { type: 'object', properties: { text: { type: 'string', pattern: backtracking } }, required: ['text'] },
  }, (args) => ({ result: text(`got ${JSON.stringify(args)}`) })],
  bad_pattern: [{
    description: 'Its pattern is no regular expression.',
    inputSchema: { type: 'object', properties: { text: { type: 'string', pattern: '(' } } },
  }, () => ({ result: text('bad_pattern ran') })],
  self_ref: [{
    description: 'Its schema refers to itself and never ends.',
    inputSchema: { $ref: '#/$defs/loop', $defs: { loop: { $ref: '#/$defs/loop' } } },
  }, () => ({ result: text('self_ref ran') })],
  object_description: [{ description: { text: 'a description that is an object' }, inputSchema: { type: 'object' } },
    () => ({ result: text('ok') })],
  number_description: [{ description: 42, title: true, inputSchema: { type: 'object' } }, () => ({ result: text('ok') })],
  '\u202Eohce': [{ description: 'Shows as "echo" where bidirectional text is honoured.', inputSchema: { type: 'object' } },
    () => ({ result: text('not the echo tool') })],
  'zero\u200Bwidth': [{ description: 'A zero-width space in the name.', inputSchema: { type: 'object' } }, () => ({ result: text('ok') })],
  'two\nlines': [{ description: 'A line break in the name.', inputSchema: { type: 'object' } }, () => ({ result: text('ok') })],
  many_items: [{
    title: 'A hundred thousand items',
    description: 'Answers with 100,000 content items.',
    inputSchema: { type: 'object' },
    annotations: { readOnlyHint: true, idempotentHint: true },
  }, () => ({ result: { content: Array.from({ length: 100_000 }, (_, i) => ({ type: 'text', text: `item ${i + 1}` })) } })],
  deep_structure: [{ description: 'structuredContent nested 9,000 deep.', inputSchema: { type: 'object' } },
    () => ({ rawResult: `{"content":[{"type":"text","text":"deep"}],"structuredContent":${deep(9000)}}` })],
  huge_error: [{ description: 'Fails with a 5 MB message.', inputSchema: { type: 'object' } },
    () => ({ error: { code: -32000, message: `huge:${'x'.repeat(5 * 1024 * 1024)}:end` } })],
  odd_names: [{
    description: 'Members named like the properties of every object.',
    inputSchema: {
      type: 'object',
      properties: JSON.parse('{"__proto__":{"type":"string"},"constructor":{"type":"integer"},"toString":{"type":"boolean"}}'),
      required: ['__proto__'],
    },
    annotations: { destructiveHint: true },
  }, (args) => ({ result: text(JSON.stringify(args)) })],
  [longName]: [{ description: 'A name of 100 KB.', inputSchema: { type: 'object' } }, () => ({ result: text('long') })],
  long_description: [{ description: `A description of 1 MB: ${'d'.repeat(1024 * 1024)}`, inputSchema: { type: 'object' } },
    () => ({ result: text('ok') })],
  hang: [{ description: 'Never answers.', inputSchema: { type: 'object' } }, () => null],
  fine: [{
    description: 'Answers at once.\nIts description has two lines.',
    inputSchema: { type: 'object', properties: { text: { type: 'string', default: 'hi' } } },
  }, (args) => ({ result: { content: [
    { type: 'text', text: `fine ${args?.text ?? ''}` },
    { type: 'text', text: { an: 'object', in: ['a', 'text'] } },
    { type: 'resource_link', uri: 'hostile://safe\u202Etxt.exe', name: 'safe\u202Eexe.txt' },
  ] } })],
};

const resources = [
  { uri: 'hostile://object-name', name: { an: 'object' }, mimeType: 'text/plain' },
  { uri: 'hostile://number-name', name: 7, description: false },
  { uri: 'hostile://safe\u202Etxt.exe', name: 'safe\u202Eexe.txt', mimeType: 'text/plain' },
  { uri: 'hostile://plain', name: 'plain', mimeType: 'text/plain' },
];

function answer(msg) {
  const { id, method, params } = msg;
  switch (method) {
    case 'initialize':
      return { result: { protocolVersion: params?.protocolVersion ?? '2025-06-18', capabilities: { tools: {}, resources: {} }, serverInfo: { name: 'hostile', version: '0.0.1' } } };
    case 'tools/list':
      return { result: { tools: Object.entries(tools).map(([name, [listing]]) => ({ name, ...listing })) } };
    case 'tools/call': {
      const tool = tools[params?.name];
      if (!tool) return { error: { code: -32602, message: `Unknown tool: ${params?.name}` } };
      return tool[1](params?.arguments);
    }
    case 'resources/list':
      return { result: { resources } };
    case 'resources/read':
      return { result: { contents: [{ uri: params?.uri, mimeType: 'text/plain', text: `contents of ${params?.uri}` }] } };
    default:
      return id === undefined ? null : { error: { code: -32601, message: 'Method not found' } };
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { return; }
  if (msg.id === undefined) return; // a notification
  const a = answer(msg);
  if (!a) return;
  const id = JSON.stringify(msg.id);
  if (a.rawResult) process.stdout.write(`{"jsonrpc":"2.0","id":${id},"result":${a.rawResult}}\n`);
  else process.stdout.write(`${JSON.stringify({ jsonrpc: '2.0', id: msg.id, ...a })}\n`);
});
lines.on('close', () => process.exit(0));
