#!/usr/bin/env bash
# Builds the Debian package build/release/mcp-http-bridge_<version>_<arch>.deb from the release
# build (the service and the demo MCP server, stripped), with CPack; prints its path last.
# Installs the build dependencies first (scripts/setup.sh), and dpkg-dev for dpkg-shlibdeps,
# which computes the package's library dependencies.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh dpkg-dev

cmake --preset release >/dev/null
cmake --build --preset release --target mcp-http-bridge velloran-coordinator-mcp >&2
rm -f build/release/mcp-http-bridge_*.deb
(cd build/release && cpack --config CPackConfig.cmake >&2)
ls "$root"/build/release/mcp-http-bridge_*.deb
