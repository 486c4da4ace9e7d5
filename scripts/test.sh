#!/usr/bin/env bash
# Builds and runs every test: the suite in the dev build (warnings are errors), the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the API description's lint and contract
# test (against the answers that the dev build's end-to-end tests recorded), the interop suite
# against real peers, the metrics against Prometheus, the Debian package and the nginx
# deployment, the browser console, the Windows build under wine, and the JSON reader's fuzzer
# for a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

export MHB_WERROR=1
# Each stage's heading carries the time since the run began and the previous stage's duration.
run_started=$SECONDS
stage_started=$SECONDS
step() {
  printf '\n==> %s  [at %ds; the stage before took %ds]\n' "$*" $((SECONDS - run_started)) $((SECONDS - stage_started))
  stage_started=$SECONDS
}

# The dev build's end-to-end tests record every answer they get, for the contract test.
exchanges=$root/build/dev/e2e-exchanges.jsonl
for preset in dev asan; do
  step "build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  step "test ($preset)"
  if [[ $preset == dev ]]; then
    rm -f "$exchanges"
    MHB_E2E_EXCHANGES=$exchanges ctest --preset "$preset"
    # The end-to-end suite again on one CPU, one test at a time (two at once on one CPU would
    # measure the machine, not the code): a test that assumes a core count fails here. The
    # service starts one I/O thread there.
    first_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
    step "test (dev, end-to-end pinned to CPU $first_cpu)"
    taskset -c "$first_cpu" ctest --preset "$preset" -L '^e2e_tests$' -j1
  else
    ctest --preset "$preset"
  fi
done
scripts/api-contract.sh "$exchanges"  # docs/openapi.yaml: its lint, and the recorded answers checked against it
scripts/interop.sh  # real MCP servers from npm, chromium and nginx against the release build
scripts/prometheus-test.sh  # deploy/prometheus with promtool; Debian's Prometheus scrapes a live instance's admin listener
scripts/deploy-test.sh  # the Debian package, its systemd units, the nginx examples and three instances behind nginx
scripts/console-test.sh  # the browser console (web/) in chromium against the release build and the demo server
MHB_E2E_HOST_BUILD=build/dev scripts/windows-e2e.sh  # the Windows build under wine, driven by the dev build's end-to-end tests

if [[ -x fuzz/run.sh ]]; then
  step "fuzz the JSON reader (${MHB_FUZZ_SECONDS:-60} s)"
  fuzz/run.sh "${MHB_FUZZ_SECONDS:-60}"
fi
step "all stages passed"
