// The contract checker against docs/openapi.yaml, on answers made up to be right and wrong: a
// checker that let wrong answers through would keep the contract test green whatever the service
// did.
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import test from 'node:test';
import { contractOf } from './contract.js';

const { problemsOf } = contractOf(readFileSync(new URL('../../docs/openapi.yaml', import.meta.url), 'utf8'));

const json = [['Content-Type', 'application/json; charset=utf-8']];
const health = '{"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"}';
const preflight = [
  ['Access-Control-Allow-Origin', 'http://localhost:5173'],
  ['Access-Control-Allow-Credentials', 'true'],
  ['Access-Control-Allow-Methods', 'GET,POST,OPTIONS'],
  ['Access-Control-Allow-Headers', 'Origin,Content-Type,Accept,X-Request-Id'],
  ['Access-Control-Max-Age', '43200'],
  ['Vary', 'Origin'],
  ['Vary', 'Access-Control-Request-Method'],
  ['Vary', 'Access-Control-Request-Headers'],
];

const unauthorized = [['Www-Authenticate', 'Bearer realm="mcp-http-bridge"']];

// [name, method, target, status, headers, body, the problem expected (a part of it), or '' for none]
const cases = [
  ['health', 'GET', '/health', 200, json, health, ''],
  ['health with another member', 'GET', '/health', 200, json, health.replace('}', ',"x":1}'), 'does not match'],
  ['a result passes through', 'GET', '/api/mcp/tools', 200, json, '{"anything":[1]}', ''],
  ['a null result', 'POST', '/api/mcp/tools/call', 200, json, 'null', ''],
  ['a result that is an array', 'GET', '/api/mcp/resources', 200, json, '[]', 'does not match'],
  ['not JSON', 'GET', '/api/mcp/tools', 200, json, '{', 'not JSON'],
  ['another content type', 'GET', '/api/mcp/tools', 200, [['Content-Type', 'text/plain']], '{}', 'not one of'],
  ['another charset', 'GET', '/api/mcp/tools', 200, [['Content-Type', 'application/json; charset=latin1']], '{}', 'not UTF-8'],
  ['error body', 'GET', '/api/mcp/resources/read?uri=', 400, json, '{"error":"uri parameter required"}', ''],
  ['error body with more', 'POST', '/api/mcp/tools/call', 500, json, '{"error":"x","code":1}', 'does not match'],
  ['fault: empty 500', 'GET', '/api/mcp/tools', 500, [], '', ''],
  ['opt-in 503', 'POST', '/api/mcp/tools/call', 503, json, '{"error":"MCP server exited"}', ''],
  ['400 from the HTTP layer', 'GET', '/health', 400, [['Content-Type', 'text/plain; charset=utf-8']], '400 Bad Request', ''],
  ['an undocumented status', 'GET', '/health', 404, [['Content-Type', 'text/plain']], '404 page not found', 'not documented'],
  ['not found', 'GET', '/nowhere', 404, [['Content-Type', 'text/plain']], '404 page not found', ''],
  ['not found, other text', 'PUT', '/health', 404, [['Content-Type', 'text/plain']], 'Not Found', 'does not match'],
  ['HEAD has no body', 'HEAD', '/health', 404, [['Content-Type', 'text/plain']], '', ''],
  ['refused origin', 'GET', '/health', 403, [['Content-Length', '0']], '', ''],
  ['refused origin with a body', 'GET', '/health', 403, [['Content-Type', 'text/plain']], 'no', 'has no body'],
  ['preflight', 'OPTIONS', '/api/mcp/tools/call', 204, preflight, '', ''],
  ['preflight on no route', 'OPTIONS', '/nowhere', 204, preflight, '', ''],
  ['preflight without max age', 'OPTIONS', '/health', 204, preflight.filter(([n]) => n !== 'Access-Control-Max-Age'), '', 'no Access-Control-Max-Age'],
  ['preflight, other methods', 'OPTIONS', '/health', 204, preflight.map(([n, v]) => [n, n.endsWith('Methods') ? 'GET' : v]), '', 'Access-Control-Allow-Methods'],
  ['redirect', 'GET', '/api/mcp/tools/', 301, [['Location', '/api/mcp/tools'], ['Content-Type', 'text/html; charset=utf-8']], '<a href="/api/mcp/tools">Moved Permanently</a>\n', ''],
  ['redirect, other body', 'GET', '/health/', 301, [['Location', '/health'], ['Content-Type', 'text/html; charset=utf-8']], '<a href="/health">Moved</a>', 'does not match'],
  ['redirect without Location', 'GET', '/health/', 301, [['Content-Type', 'text/html; charset=utf-8']], '<a></a>', 'no Location'],
  ['307 for GET', 'GET', '/health/', 307, [['Location', '/health']], '', 'not documented'],
  ['redirect of no route', 'GET', '/nowhere/', 301, [['Location', '/nowhere']], '', 'not documented'],
  ['OPTIONS *', 'OPTIONS', '*', 200, [['Content-Length', '0']], '', ''],
  ['405', 'POST', '/health', 405, [], '', 'not documented'],
  ['no token', 'GET', '/api/mcp/tools', 401, [...unauthorized, ...json], '{"error":"missing or invalid access token"}', ''],
  ['no token, no route', 'GET', '/nowhere', 401, [...unauthorized, ...json], '{"error":"missing or invalid access token"}', ''],
  ['no token, without the challenge', 'GET', '/api/mcp/tools', 401, json, '{"error":"missing or invalid access token"}', 'no WWW-Authenticate'],
  ['no token, another text', 'POST', '/api/mcp/tools/call', 401, [...unauthorized, ...json], '{"error":"unauthorized"}', 'does not match'],
  ['health asks for no token', 'GET', '/health', 401, [...unauthorized, ...json], '{"error":"missing or invalid access token"}', 'not documented'],
  ['body too large', 'POST', '/api/mcp/tools/call', 413, json, '{"error":"request body larger than 64MiB"}', ''],
  ['body too large, no route', 'PUT', '/nowhere', 413, json, '{"error":"request body larger than 1000000"}', ''],
  ['body too large, another text', 'POST', '/api/mcp/tools/call', 413, json, '{"error":"too large"}', 'does not match'],
  ['preflight with tokens', 'OPTIONS', '/api/mcp/tools', 204, preflight.map(([n, v]) => [n, n.endsWith('Headers') ? `${v},Authorization` : v]), '', ''],
  ['preflight, another header', 'OPTIONS', '/api/mcp/tools', 204, preflight.map(([n, v]) => [n, n.endsWith('Headers') ? `${v},X-Other` : v]), '', 'Access-Control-Allow-Headers'],
];

test('the contract checker tells right answers from wrong ones', () => {
  for (const [name, method, target, status, headers, body, want] of cases) {
    const problems = problemsOf({ request: { method, target }, response: { status, headers, body } });
    if (want === '') {
      assert.deepEqual(problems, [], name);
    } else {
      assert.ok(problems.some((p) => p.includes(want)), `${name}: ${JSON.stringify(problems)}`);
    }
  }
});
