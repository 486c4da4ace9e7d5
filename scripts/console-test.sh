#!/usr/bin/env bash
# The browser console's tests: builds the console the way scripts/run-demo.sh does
# (scripts/web-build.sh), the release service and the demo MCP server, then runs the table in
# tests/console with Debian's chromium driven by playwright-core, an axe-core check, and one row
# against @modelcontextprotocol/server-everything. Installs what is missing (nodejs, npm,
# chromium from Debian; the npm packages from the committed lockfiles) and exits non-zero when a
# test fails. Screenshots and the time to first render land in tests/console/screenshots/.
#
# MHB_BINARY=<path> tests that service binary instead of building build/release.
# Needs 127.0.0.1:5177 free (the console is served there and opened as http://localhost:5177).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
step() { printf '\n==> %s\n' "$*"; }
source scripts/lib/npm-ci-locked.sh

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[[ -x /usr/bin/chromium ]] || missing+=(chromium)
if ((${#missing[@]} > 0)); then
  step "install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

step "build the console (web/)"
scripts/web-build.sh

# npm packages, pinned by the committed package-lock.json.
npmCiLocked tests/console

scripts/setup.sh
step "build (release)"
cmake --preset release >/dev/null
if [[ -z ${MHB_BINARY:-} ]]; then
  cmake --build --preset release --target mcp-http-bridge velloran-coordinator-mcp
  MHB_BINARY=$root/build/release/mcp-http-bridge/mcp-http-bridge
else
  cmake --build --preset release --target velloran-coordinator-mcp
fi
export MHB_BINARY MHB_DEMO_SERVER=$root/build/release/mcp-server/velloran-coordinator-mcp

step "console tests ($(node --version), $(/usr/bin/chromium --version 2>/dev/null))"
cd tests/console
node --test --test-reporter=tap --test-concurrency=1 --test-timeout=480000 console.test.js
