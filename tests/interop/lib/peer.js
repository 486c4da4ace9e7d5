// Ground shared by the per-peer test files: start the service and a second copy of the same MCP
// server spoken to directly, and a few checks that every peer's file makes.
import assert from 'node:assert/strict';
import { StdioClient } from './stdio-client.js';

// A server started outside the service, after the same two handshake lines the service sends.
export async function startDirect(command, env = {}) {
  const client = new StdioClient(command, { env });
  try {
    await client.handshake();
  } catch (err) {
    await client.close();
    throw err;
  }
  return client;
}

// The result member of a direct answer; fails on an error answer.
export async function directResult(client, id, method, params) {
  const answer = await client.request(id, method, params);
  assert.equal(answer.error, undefined, `direct ${method} failed: ${JSON.stringify(answer.error)}`);
  return answer.result;
}

// What a JSON answer of the service always carries.
export function assertJSONAnswer(res, status) {
  assert.equal(res.status, status, `status ${res.status}, body ${res.text}`);
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8');
}

// The closing check of each peer: still serving, no stream read failed, no answer was doubled.
export async function assertServiceUnharmed(svc) {
  assert.equal(svc.child?.exitCode, null, `the service exited; stderr:\n${svc.stderr}`);
  const health = await svc.get('/health');
  assert.equal(health.text, '{"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"}');
  const bad = svc.diagnostics().filter((l) => /^(Error reading response|Warning: response channel full|MCP server connection closed)/.test(l));
  assert.deepEqual(bad, []);
}

// Runs the calls all at once and returns their answers in call order.
export function allAtOnce(calls) {
  return Promise.all(calls.map((c) => c()));
}
