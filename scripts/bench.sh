#!/usr/bin/env bash
# Measures the service's speed, concurrency and memory against its goals and prints one table.
#
# Usage: scripts/bench.sh [--soak] [--skip-build]
#   --soak        also run 1,000,000 echo calls at 64 connections, sampling the service's RSS
#                 (about 2-4 minutes more)
#   --skip-build  use the binaries already in the build directory
# Environment: BENCH_BUILD_DIR (default build/bench), BENCH_DURATION (seconds per wrk run,
# default 10), BENCH_SOAK_REQUESTS (default 1000000).
#
# Everything listens on 127.0.0.1 and all load goes there; every request loop is bounded in count
# or time, and every process started here is stopped on the way out. The service's standard
# output (access log) and standard error (diagnostics) go to files, as they would in production.
# The table also goes to bench/results/bench-<time>.md.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
duration=${BENCH_DURATION:-10}
soak_requests=${BENCH_SOAK_REQUESTS:-1000000}
soak=0
skip_build=0
for arg in "$@"; do
  case $arg in
    --soak) soak=1 ;;
    --skip-build) skip_build=1 ;;
    *) echo "usage: scripts/bench.sh [--soak] [--skip-build]" >&2; exit 2 ;;
  esac
done

# ---- Tools and build ----------------------------------------------------------------------------
"$root/scripts/setup.sh" wrk nginx-light hyperfine python3 procps
if ((!skip_build)); then
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" --target mcp-http-bridge load-mcp-server many-calls json_bench >&2  # the table alone on stdout
fi
service_bin=$build/mcp-http-bridge/mcp-http-bridge
load_server=$build/bench/load-mcp-server
many_calls=$build/bench/many-calls
json_bench=$build/bench/json_bench
wrk_script=$root/bench/wrk/requests.lua

# 10,000 connections on each side of loopback, plus the service's own descriptors.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/mhb-bench.XXXXXX)
results=$root/bench/results
mkdir -p "$results"
started_pids=()
cleanup() {
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

log() { echo "bench: $*" >&2; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  local p
  for ((p = $1; p < $1 + 200; p++)); do
    if port_free "$p"; then echo "$p"; return; fi
  done
  echo "bench: no free port from $1" >&2
  exit 1
}

wait_http() {  # url
  for _ in $(seq 100); do
    if curl -fsS -o /dev/null "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: $1 did not answer" >&2
  exit 1
}

# ---- The service ----------------------------------------------------------------------------------
svc_port=$(pick_port 18095)
svc_pid=
start_service() {  # name: the files <name>.out and <name>.err get its standard output and error
  MCP_SERVER_PATH=$load_server PORT=$svc_port BRIDGE_LISTEN_HOST=127.0.0.1 \
    "$service_bin" >>"$tmp/$1.out" 2>>"$tmp/$1.err" &
  svc_pid=$!
  started_pids+=("$svc_pid")
  wait_http "http://127.0.0.1:$svc_port/health"
}
stop_service() {
  kill "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
  svc_pid=
}
kib_field() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$2/status"; }  # field pid → KiB
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# ---- nginx baseline: a static file with the echo answer's bytes ---------------------------------
# Two workers: one per core, as many as the service's I/O threads.
ngx_port=$(pick_port 18295)
ngx=$tmp/nginx
mkdir -p "$ngx/html" "$ngx/logs"
chmod 755 "$tmp" "$ngx" "$ngx/html"  # started as root, nginx serves as an unprivileged user
cat >"$ngx/nginx.conf" <<EOF
worker_processes 2;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $ngx/logs/access.log;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  default_type application/json;
  server {
    listen 127.0.0.1:$ngx_port;
    root $ngx/html;
  }
}
EOF

# ---- wrk ------------------------------------------------------------------------------------------
echo_body='{"name":"echo","arguments":{"text":"hello from the load run"}}'
declare -A stat
run_wrk() {  # key url connections method path body
  local key=$1 url=$2 conns=$3 method=$4 path=$5 body=$6 threads=1 line
  ((conns > 1)) && threads=2
  line=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency -s "$wrk_script" "$url" -- "$method" "$path" "$body" |
    grep '^WRKSTAT')
  for kv in ${line#WRKSTAT }; do stat[$key.${kv%%=*}]=${kv#*=}; done
  log "$key: $line"
}
warm_up() {  # url method path body
  wrk -t1 -c8 -d2s -s "$wrk_script" "$1" -- "$2" "$3" "$4" >/dev/null
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
log "load average at start: $load_start"

start_service http
svc=http://127.0.0.1:$svc_port
echo_answer=$(curl -fsS -X POST -H 'X-Request-ID: probe' --data "$echo_body" "$svc/api/mcp/tools/call")
printf '%s' "$echo_answer" >"$ngx/html/echo.json"
nginx -p "$ngx" -c "$ngx/nginx.conf" -g 'daemon off;' &
ngx_pid=$!
started_pids+=("$ngx_pid")
wait_http "http://127.0.0.1:$ngx_port/echo.json"

warm_up "http://127.0.0.1:$ngx_port" GET /echo.json ""
warm_up "$svc" POST /api/mcp/tools/call "$echo_body"
for c in 1 64; do
  run_wrk nginx.c$c "http://127.0.0.1:$ngx_port" $c GET /echo.json ""
  run_wrk health.c$c "$svc" $c GET /health ""
  run_wrk tools.c$c "$svc" $c GET /api/mcp/tools ""
  run_wrk echo.c$c "$svc" $c POST /api/mcp/tools/call "$echo_body"
done
http_rss=$(kib_field VmHWM "$svc_pid")
stop_service
kill "$ngx_pid" 2>/dev/null || true
wait "$ngx_pid" 2>/dev/null || true

# ---- 10,000 simultaneous 3 s calls -----------------------------------------------------------------
start_service many
many_line=$("$many_calls" --port "$svc_port" --connections 10000 --ms 3000 --deadline 60 || true)
log "many-calls: $many_line"
many_rss=$(kib_field VmHWM "$svc_pid")
stop_service
declare -A many
for kv in $many_line; do many[${kv%%=*}]=${kv#*=}; done

# ---- A 64 MiB resource ------------------------------------------------------------------------------
big=$((64 * 1024 * 1024))
start_service big
big_url="$svc/api/mcp/resources/read?uri=bench://text/$big"
# The first read also has the load server generate the text; it is not timed.
curl -fsS -o /dev/null -H 'X-Request-ID: big-warm' "$big_url"
hyperfine --runs 5 --export-json "$tmp/big.json" --style none \
  "curl -fsS -o /dev/null -H 'X-Request-ID: big' '$big_url'" >/dev/null
read -r big_mean big_max < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print(r["mean"], max(r["times"]))' "$tmp/big.json")
big_rss=$(kib_field VmHWM "$svc_pid")
big_bytes=$(curl -fsS -o /dev/null -w '%{size_download}' -H 'X-Request-ID: big-size' "$big_url")
stop_service

# ---- Soak: RSS across 1,000,000 requests ------------------------------------------------------------
if ((soak)); then
  start_service soak
  warm_up "$svc" POST /api/mcp/tools/call "$echo_body"
  (while kill -0 "$svc_pid" 2>/dev/null; do kib_field VmRSS "$svc_pid"; sleep 1; done) >"$tmp/rss.txt" 2>/dev/null &
  sampler_pid=$!
  started_pids+=("$sampler_pid")
  # Runs of 10 s until the count is reached (at most 90 of them): wrk stops on time, not on count.
  soak_total=0
  soak_errors=0
  soak_start=$(date +%s.%N)
  for ((run = 0; run < 90 && soak_total < soak_requests; run++)); do
    line=$(wrk -t2 -c64 -d10s -s "$wrk_script" "$svc" -- POST /api/mcp/tools/call "$echo_body" | grep '^WRKSTAT')
    for kv in ${line#WRKSTAT }; do
      case ${kv%%=*} in
        requests) soak_total=$((soak_total + ${kv#*=})) ;;
        errors) soak_errors=$((soak_errors + ${kv#*=})) ;;
      esac
    done
    : >"$tmp/soak.out"; : >"$tmp/soak.err"  # the logs of a million calls would fill the disk
  done
  soak_seconds=$(awk -v a="$soak_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  stat[soak.requests]=$soak_total
  stat[soak.errors]=$soak_errors
  stat[soak.rps]=$(awk -v n="$soak_total" -v t="$soak_seconds" 'BEGIN { print n / t }')
  log "soak: $soak_total requests in ${soak_seconds}s, $soak_errors errors"
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  # The first tenth of the run is warm-up (allocator arenas, buffers reaching their working size).
  read -r soak_base soak_last soak_max < <(awk '{ v[NR] = $1 } END {
      b = int(NR / 10) + 1; m = 0; for (i = b; i <= NR; i++) if (v[i] > m) m = v[i];
      print v[b], v[NR], m }' "$tmp/rss.txt")
  stop_service
fi

# ---- JSON ------------------------------------------------------------------------------------------
"$json_bench" --benchmark_repetitions=3 --benchmark_out="$tmp/json.json" --benchmark_out_format=json >/dev/null 2>&1
json_table=$(python3 "$root/bench/json_bench_report.py" "$tmp/json.json")

load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- The table --------------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
us() { awk -v v="$1" 'BEGIN { printf "%.0f µs", v }'; }
rps() { awk -v v="$1" 'BEGIN { printf "%.0f/s", v }'; }
yes_no() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }

out=$results/bench-$(date +%Y%m%d-%H%M%S).md
{
  echo "mcp-http-bridge load run, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; load average (1/5/15 min) at start $load_start, at end $load_end; wrk ${duration}s per row"
  echo
  echo "| measurement | service | nginx static file | ratio | goal | |"
  echo "|---|---:|---:|---:|---|---|"
  for c in 1 64; do
    for k in health tools echo; do
      case $k in
        health) name="GET /health" ;;
        tools) name="GET /api/mcp/tools" ;;
        echo) name="POST /api/mcp/tools/call echo" ;;
      esac
      echo "| $name, $c conn: req/s | $(rps "${stat[$k.c$c.rps]}") | $(rps "${stat[nginx.c$c.rps]}") | $(ratio "${stat[$k.c$c.rps]}" "${stat[nginx.c$c.rps]}") | | |"
      echo "| $name, $c conn: p50 / p99 | $(us "${stat[$k.c$c.p50_us]}") / $(us "${stat[$k.c$c.p99_us]}") | $(us "${stat[nginx.c$c.p50_us]}") / $(us "${stat[nginx.c$c.p99_us]}") | | | |"
    done
  done
  r=$(ratio "${stat[echo.c64.rps]}" "${stat[nginx.c64.rps]}")
  echo "| **goal** echo, 64 conn: req/s ÷ nginx | | | $r | ≥ 0.60 | $(yes_no "$r >= 0.60") |"
  echo "| **goal** echo, 64 conn: p99 | $(us "${stat[echo.c64.p99_us]}") | | | < 10 ms | $(yes_no "${stat[echo.c64.p99_us]} < 10000") |"
  d=$((stat[echo.c1.p50_us] - stat[nginx.c1.p50_us]))
  echo "| **goal** echo, 1 conn: p50 − nginx p50 | $d µs | | | ≤ 100 µs | $(yes_no "$d <= 100") |"
  errors=0
  for k in "${!stat[@]}"; do [[ $k == *.errors ]] && errors=$((errors + stat[$k])); done
  echo "| wrk errors (all rows) | $errors | | | 0 | $(yes_no "$errors == 0") |"
  echo "| 10,000 simultaneous 3 s calls: completed / failed | ${many[completed]:-0} / $((${many[failed]:-0} + ${many[connect_failed]:-0} + ${many[unanswered]:-0})) | | | all | $(yes_no "${many[completed]:-0} == 10000") |"
  echo "| **goal** 10,000 calls: wall time, first request sent → last answer | ${many[wall_ms]:-?} ms | | | < 4000 ms | $(yes_no "${many[wall_ms]:-99999} < 4000") |"
  echo "| 10,000 calls: connecting (before) / last request sent / first answer | ${many[connect_ms]:-?} / ${many[sent_ms]:-?} / ${many[first_answer_ms]:-?} ms | | | | |"
  echo "| **goal** 10,000 calls: service peak RSS | $(mib "$many_rss") MiB | | | < 100 MB (95.4 MiB) | $(yes_no "$many_rss * 1024 < 100000000") |"
  big_ratio=$(ratio "$big_rss" $((big / 1024)))
  echo "| 64 MiB resource: HTTP body size | $big_bytes bytes | | | | |"
  echo "| **goal** 64 MiB resource: end to end (mean / max of 5) | $(awk -v a="$big_mean" -v b="$big_max" 'BEGIN { printf "%.3f s / %.3f s", a, b }') | | | < 2 s | $(yes_no "$big_max < 2") |"
  echo "| **goal** 64 MiB resource: service peak RSS ÷ payload | $(mib "$big_rss") MiB | | $big_ratio | < 5 | $(yes_no "$big_ratio < 5") |"
  echo "| service peak RSS after the wrk rows | $(mib "$http_rss") MiB | | | | |"
  if ((soak)); then
    sr=$(ratio "$soak_max" "$soak_base")
    echo "| soak: $(printf "%'d" "${stat[soak.requests]}") echo calls at 64 conn, $(rps "${stat[soak.rps]}"), ${stat[soak.errors]} errors | | | | | |"
    echo "| **goal** soak: RSS after warm-up → end (max) | $(mib "$soak_base") → $(mib "$soak_last") MiB ($(mib "$soak_max")) | | $sr | ≤ 1.10 | $(yes_no "$sr <= 1.10") |"
  else
    echo "| soak (RSS across 1,000,000 requests) | not run: scripts/bench.sh --soak | | | ≤ 1.10 | |"
  fi
  echo
  echo "JSON (bench/json_bench, best of 3, decode+encode):"
  echo
  echo "$json_table"
} | tee "$out"
log "table written to $out"
