#!/bin/sh
# Builds the fuzz preset and runs the JSON fuzz target for a bounded time (default 60 s) over a
# copy of the seed corpus, so the checked-in corpus never changes. Usage: fuzz/run.sh [seconds]
# Crash inputs are kept in build/fuzz/json-fuzz-artifacts/. Exit status: non-zero on a finding.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MHB_FUZZ_BUILD_DIR:-$root/build/fuzz}

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target json_fuzz

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/fuzz/corpus/* "$corpus"/
artifacts="$build/json-fuzz-artifacts"
mkdir -p "$artifacts"

"$build/fuzz/json_fuzz" "$corpus" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=32768 \
  -print_final_stats=1 -artifact_prefix="$artifacts/"
