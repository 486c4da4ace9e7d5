// Does the built service have the MCP endpoint? Starts it with BRIDGE_MCP_ENDPOINT=/mcp and the
// conformance fixture behind it and sends one initialize there. Exits 0 when /mcp answers it,
// 3 when /mcp answers 404 (a build without the endpoint), 1 on anything else.
import path from 'node:path';
import { Service } from '../interop/lib/service.js';
import { endpointDir, endpointEnv, mcpInitialize } from './lib/endpoint.js';

const svc = await Service.start('probe', path.join(endpointDir, 'servers', 'conformance-server.sh'), endpointEnv());
try {
  const res = await mcpInitialize(svc.port);
  if (res.status === 404) process.exitCode = 3;
  else if (res.status === 200 && res.json?.result?.protocolVersion) process.exitCode = 0;
  else {
    console.error(`probe: initialize at /mcp answered ${res.status}: ${res.text}`);
    process.exitCode = 1;
  }
} finally {
  await svc.stop();
}
