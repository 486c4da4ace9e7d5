#!/usr/bin/env bash
# Interop tests: the release build of the service against real peers that this project did not
# write: MCP servers from npm (everything, memory, filesystem), Debian's chromium driven by
# playwright-core, and Debian's nginx as a reverse proxy. Installs what is missing, builds, runs
# `node --test` over tests/interop and exits non-zero when a test fails.
#
# MHB_BINARY=<path> tests that binary instead of building build/release.
# Needs 127.0.0.1:5173 and :5174 free (the browser test's page origins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
step() { printf '\n==> %s\n' "$*"; }
source scripts/lib/npm-ci-locked.sh

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# Debian packages, only those whose program is missing.
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[[ -x /usr/bin/chromium ]] || missing+=(chromium)
[[ -x /usr/sbin/nginx ]] || missing+=(nginx)
if ((${#missing[@]} > 0)); then
  step "install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Keep the nginx package from starting the system-wide nginx on port 80.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
  echo "interop: Node.js 20 or later is needed (playwright-core); found $(node --version)" >&2
  exit 1
fi

# npm packages, pinned by the committed package-lock.json.
npmCiLocked tests/interop

if [[ -z ${MHB_BINARY:-} ]]; then
  scripts/setup.sh
  step "build (release)"
  cmake --preset release >/dev/null
  cmake --build --preset release --target mcp-http-bridge
  MHB_BINARY=$root/build/release/mcp-http-bridge/mcp-http-bridge
fi
export MHB_BINARY

step "interop tests ($(node --version), $(/usr/bin/chromium --version 2>/dev/null), $(/usr/sbin/nginx -v 2>&1))"
cd tests/interop
node --test --test-reporter=tap --test-concurrency=1 --test-timeout=120000 \
  everything.test.js memory.test.js filesystem.test.js browser.test.js nginx.test.js
