// What the endpoint tests share: where they live, the service's environment with the endpoint on,
// and raw exchanges with it.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { request } from '../../interop/lib/service.js';

export const endpointDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const binDir = path.join(endpointDir, 'node_modules', '.bin');

// The service's environment for a test: the endpoint at /mcp, plus the test's own settings.
export function endpointEnv(extra = {}) {
  return { BRIDGE_MCP_ENDPOINT: '/mcp', ...extra };
}

export const postHeaders = {
  'Content-Type': 'application/json',
  Accept: 'application/json, text/event-stream',
};

// A raw initialize at /mcp; resolves with the exchange (status, headers, text, json).
export function mcpInitialize(port, protocolVersion = '2025-11-25') {
  return request(port, 'POST', '/mcp', {
    headers: postHeaders,
    body: {
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion, capabilities: {}, clientInfo: { name: 'raw-test', version: '1.0.0' } },
    },
  });
}
