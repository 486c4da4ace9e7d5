#!/usr/bin/env bash
# Builds the service and the bundled demo MCP server, then runs the service from
# mcp-http-bridge/ so that the default MCP_SERVER_PATH (../mcp-server/velloran-coordinator-mcp)
# finds the demo server. PORT (default 8095) is passed through.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target mcp-http-bridge velloran-coordinator-mcp
install -m 755 build/release/mcp-server/velloran-coordinator-mcp mcp-server/velloran-coordinator-mcp
cd mcp-http-bridge
exec ../build/release/mcp-http-bridge/mcp-http-bridge
