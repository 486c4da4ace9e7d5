#!/usr/bin/env bash
# Builds the service and the bundled demo MCP server, then runs the service from
# mcp-http-bridge/ so that the default MCP_SERVER_PATH (../mcp-server/velloran-coordinator-mcp)
# finds the demo server. PORT (default 8095) is passed through.
# Beside it, the browser console (web/) is built and served on http://localhost:5173 when
# Node.js and npm are there; without them the service runs alone. Ctrl+C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target mcp-http-bridge velloran-coordinator-mcp
install -m 755 build/release/mcp-server/velloran-coordinator-mcp mcp-server/velloran-coordinator-mcp

console_pid=
stop_console() {
  if [[ -n $console_pid ]]; then
    kill "$console_pid" 2>/dev/null || true
    wait "$console_pid" 2>/dev/null || true
  fi
}
trap stop_console EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bridge="http://localhost:${PORT:-8095}"
if scripts/web-build.sh; then
  # vite preview listens on 127.0.0.1:5173 and prints the address to open (as localhost).
  (cd web && exec node_modules/.bin/vite preview --strictPort --logLevel warn) &
  console_pid=$!
  if [[ $bridge != http://localhost:8095 ]]; then
    echo "Console: the service listens on $bridge; open http://localhost:5173/?bridge=$bridge"
  fi
else
  echo "Console: not started (see above); the service runs alone. Its API: $bridge/api/mcp/tools" >&2
fi

cd mcp-http-bridge
../build/release/mcp-http-bridge/mcp-http-bridge
