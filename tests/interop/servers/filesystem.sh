#!/bin/sh
exec "$(dirname "$0")/../node_modules/.bin/mcp-server-filesystem" "${INTEROP_FS_ROOT:?INTEROP_FS_ROOT must name the directory to serve}"
