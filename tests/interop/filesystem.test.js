// The service in front of @modelcontextprotocol/server-filesystem, started through
// servers/filesystem.sh (the service passes no arguments, the server needs the directory it may
// touch): files written through the service are read back through it and from the disk, and a
// server without resources answers the resource routes with "Method not found".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { canonical } from './lib/canonical.js';
import { allAtOnce, assertJSONAnswer, assertServiceUnharmed, directResult, startDirect } from './lib/peer.js';
import { Service, interopDir, tempDir } from './lib/service.js';

const peer = 'server-filesystem';
const wrapper = path.join(interopDir, 'servers', 'filesystem.sh');

const textResult = (text) => ({ content: [{ type: 'text', text }], structuredContent: { content: text } });

describe(peer, () => {
  let root; // served through the service
  let directRoot; // served to the directly spoken server
  let svc;
  let direct;

  before(async () => {
    root = fs.realpathSync(tempDir('fs'));
    directRoot = fs.realpathSync(tempDir('fs-direct'));
    [svc, direct] = await Promise.all([
      Service.start(peer, wrapper, { INTEROP_FS_ROOT: root }),
      startDirect(wrapper, { INTEROP_FS_ROOT: directRoot }),
    ]);
  });

  after(async () => {
    await direct?.close();
    await svc?.stop();
    for (const dir of [root, directRoot]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test(`${peer}: tool list is the server's own`, async () => {
    const res = await svc.get('/api/mcp/tools');
    assertJSONAnswer(res, 200);
    assert.equal(res.text, canonical(await directResult(direct, 'tools', 'tools/list')));
    assert.ok(res.json.tools.some((t) => t.name === 'write_file'));
  });

  test(`${peer}: write a file then read it back`, async () => {
    const created = await svc.callTool('create_directory', { path: path.join(root, 'notes') });
    assert.deepEqual(created.json, textResult(`Successfully created directory ${path.join(root, 'notes')}`));

    const files = [
      ['plain.txt', 'hello\n'],
      ['mixed.txt', 'héllo wörld 漢字 😀\r\n<tag> & "quotes" \\ back\tslash\n\u2028end'],
      // Large enough to reach the service in many pipe reads.
      ['large.txt', Array.from({ length: 6000 }, (_, i) => `line ${i}: ${'x'.repeat(40)}`).join('\n')],
    ];
    for (const [name, content] of files) {
      const file = path.join(root, 'notes', name);
      const wrote = await svc.callTool('write_file', { path: file, content });
      assertJSONAnswer(wrote, 200);
      assert.deepEqual(wrote.json, textResult(`Successfully wrote to ${file}`), name);
      assert.equal(fs.readFileSync(file, 'utf8'), content, `${name} on disk`);

      const read = await svc.callTool('read_text_file', { path: file });
      assertJSONAnswer(read, 200);
      assert.equal(read.text, canonical(textResult(content)), `${name} read back`);
    }

    const listing = await svc.callTool('list_directory', { path: path.join(root, 'notes') });
    assert.deepEqual(listing.json, textResult('[FILE] large.txt\n[FILE] mixed.txt\n[FILE] plain.txt'));
  });

  test(`${peer}: a path outside the served directory is a tool result flagged isError`, async () => {
    const res = await svc.callTool('read_text_file', { path: '/etc/hostname' });
    assertJSONAnswer(res, 200);
    assert.deepEqual(res.json, {
      content: [{ type: 'text', text: `Access denied - path outside allowed directories: /etc/hostname not in ${root}` }],
      isError: true,
    });
  });

  test(`${peer}: resource routes get the server's "Method not found" as a 500`, async () => {
    for (const target of ['/api/mcp/resources', `/api/mcp/resources/read?uri=${encodeURIComponent(`file://${root}/notes/plain.txt`)}`]) {
      const res = await svc.get(target);
      assertJSONAnswer(res, 500);
      assert.equal(res.text, '{"error":"MCP error -32601: Method not found"}', target);
    }
  });

  test(`${peer}: 100 reads at once, some sharing an X-Request-ID, each get their own file`, async () => {
    const dir = path.join(root, 'many');
    fs.mkdirSync(dir);
    for (let k = 0; k < 10; k++) fs.writeFileSync(path.join(dir, `f${k}.txt`), `contents of file ${k}\n`);
    const calls = Array.from({ length: 100 }, (_, i) => () =>
      svc.callTool('read_text_file', { path: path.join(dir, `f${i % 10}.txt`) }, i % 5 === 0 ? { 'X-Request-ID': 'read' } : { 'X-Request-ID': `read-${i}` }));
    const answers = await allAtOnce(calls);
    answers.forEach((res, i) => {
      assert.equal(res.status, 200, `call ${i}: ${res.text}`);
      assert.deepEqual(res.json, textResult(`contents of file ${i % 10}\n`), `call ${i}`);
    });
  });

  test(`${peer}: the service is still serving and logged no read errors`, async () => {
    await assertServiceUnharmed(svc);
  });
});
