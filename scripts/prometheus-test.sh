#!/usr/bin/env bash
# The admin listener against Debian's Prometheus, on the dev build (built when missing): checks
# deploy/prometheus/ with promtool (configuration, rules, the rules' unit test), then runs
# tests/deploy/prometheus.test.js, where a Prometheus of its own (127.0.0.1, a free port, a temp
# storage dir) scrapes a live instance every second. Installs prometheus (promtool comes with it)
# and nodejs when missing; the system's Prometheus service is neither needed nor started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
step() { printf '\n==> %s\n' "$*"; }

if ! command -v prometheus >/dev/null || ! command -v node >/dev/null; then
  # Keep the package from starting the system-wide Prometheus.
  if [[ $(id -u) -eq 0 && ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  scripts/setup.sh prometheus nodejs
fi

if [[ ! -x build/dev/mcp-http-bridge/mcp-http-bridge || ! -x build/dev/tests/fake-mcp-server/fake-mcp-server ]]; then
  step "build (dev)"
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target mcp-http-bridge fake-mcp-server
fi

step "promtool: deploy/prometheus ($(promtool --version 2>&1 | head -1))"
(
  cd deploy/prometheus
  promtool check config prometheus.yml
  promtool check rules alerts.yml
  promtool test rules alerts.test.yml
)

step "Prometheus scrapes a live instance"
cd tests/deploy
MHB_BINARY="$root/build/dev/mcp-http-bridge/mcp-http-bridge" \
MHB_FAKE_SERVER="$root/build/dev/tests/fake-mcp-server/fake-mcp-server" \
  node --test --test-reporter=tap prometheus.test.js
