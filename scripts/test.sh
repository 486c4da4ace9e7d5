#!/usr/bin/env bash
# Builds and runs every test: the suite in the dev build (warnings are errors), the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the interop suite against real peers, the
# metrics against Prometheus, the Debian package and the nginx deployment, the browser console, the Windows build under wine, and
# the JSON reader's fuzzer for a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

export MHB_WERROR=1
step() { printf '\n==> %s\n' "$*"; }

for preset in dev asan; do
  step "build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  step "test ($preset)"
  ctest --preset "$preset"
done
scripts/interop.sh  # real MCP servers from npm, chromium and nginx against the release build
scripts/prometheus-test.sh  # deploy/prometheus with promtool; Debian's Prometheus scrapes a live instance's admin listener
scripts/deploy-test.sh  # the Debian package, its systemd units, the nginx examples and three instances behind nginx
scripts/console-test.sh  # the browser console (web/) in chromium against the release build and the demo server
MHB_E2E_HOST_BUILD=build/dev scripts/windows-e2e.sh  # the Windows build under wine, driven by the dev build's end-to-end tests

if [[ -x fuzz/run.sh ]]; then
  step "fuzz the JSON reader (${MHB_FUZZ_SECONDS:-60} s)"
  fuzz/run.sh "${MHB_FUZZ_SECONDS:-60}"
fi
