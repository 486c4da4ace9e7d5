#!/bin/sh
# The service starts its MCP server without arguments: this starts the conformance fixture with the
# Node.js that scripts/mcp-endpoint-test.sh installed (MHB_NODE), or the node on PATH.
exec "${MHB_NODE:-node}" "$(dirname "$0")/conformance-server.mjs"
