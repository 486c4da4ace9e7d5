#!/usr/bin/env bash
# Builds the service and the bundled demo MCP server, then runs the service from
# mcp-http-bridge/ so that the default MCP_SERVER_PATH (../mcp-server/velloran-coordinator-mcp)
# finds the demo server. PORT (default 8095) is passed through, and so is every other setting.
# The service listens on 127.0.0.1 only unless BRIDGE_LISTEN_HOST says otherwise: an empty
# BRIDGE_LISTEN_HOST= listens on every interface, and then BRIDGE_TOKEN_FILE=<file> makes every
# call but /health show "Authorization: Bearer <a line of the file>".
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

# Loopback only, unless the caller chose (an empty value, too, is a choice: every interface).
export BRIDGE_LISTEN_HOST=${BRIDGE_LISTEN_HOST-127.0.0.1}
if [[ -n $BRIDGE_LISTEN_HOST ]]; then
  echo "The service listens on $BRIDGE_LISTEN_HOST only; BRIDGE_LISTEN_HOST= $0 listens on every interface (set BRIDGE_TOKEN_FILE then)."
elif [[ -z ${BRIDGE_TOKEN_FILE-} ]]; then
  echo "The service listens on every interface without BRIDGE_TOKEN_FILE: anyone who reaches port ${PORT:-8095} can call every tool." >&2
fi

cd mcp-http-bridge
../build/release/mcp-http-bridge/mcp-http-bridge
