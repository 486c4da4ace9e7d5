#!/usr/bin/env bash
# Measures the service's speed, concurrency and memory against its goals and prints one table.
#
# Usage: scripts/bench.sh [--runs N] [--soak] [--skip-build] [--scaling-only]
#   --runs N        rounds of wrk rows (default 5). Each round measures every row in turn, so every
#                   ratio compares figures taken at most a minute or two apart; the table gives each
#                   ratio's median and range over the rounds.
#   --soak          also run 1,000,000 echo calls at 64 connections, sampling the service's RSS
#                   (about 2-4 minutes more)
#   --skip-build    use the binaries already in the build directory
#   --scaling-only  run only the scaling stage (the service and lean nginx pinned to 1, 2 and 4
#                   cores; about 3 minutes) and print its tables
# Environment: BENCH_BUILD_DIR (default build/bench), BENCH_DURATION (seconds per wrk row,
# default 5), BENCH_SOAK_REQUESTS (default 1000000), BENCH_SERVICE_BIN (another build of the
# service to measure, e.g. one of an older commit; the load tools, the JSON benchmark and the
# allocation counter still come from the build directory). The scaling stage: BENCH_SCALING_CORES
# (default "1 2 4"), BENCH_SCALING_ROUNDS (default 3), BENCH_SCALING_DURATION (seconds per row,
# default 3), BENCH_SCALING_WRK_CORES (wrk's cores, default 1), BENCH_SCALING_CPUS (the CPUs it
# may take, default the ones this script may run on), BENCH_SCALING_DISTURBED and
# BENCH_SCALING_RETRIES (when a row is run again; see the stage).
#
# Everything listens on 127.0.0.1 and all load goes there; every request loop is bounded in count
# or time, and every process started here is stopped on the way out. The service's standard
# output (access log) and standard error (diagnostics) go to files, as they would in production.
# The table also goes to bench/results/bench-<time>.md.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
duration=${BENCH_DURATION:-5}
soak_requests=${BENCH_SOAK_REQUESTS:-1000000}
runs=5
soak=0
skip_build=0
scaling_only=0
usage() { echo "usage: scripts/bench.sh [--runs N] [--soak] [--skip-build] [--scaling-only]" >&2; exit 2; }
while (($#)); do
  case $1 in
    --runs) (($# >= 2)) || usage; runs=$2; shift ;;
    --runs=*) runs=${1#--runs=} ;;
    --soak) soak=1 ;;
    --skip-build) skip_build=1 ;;
    --scaling-only) scaling_only=1 ;;
    *) usage ;;
  esac
  shift
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage

# ---- Tools and build ----------------------------------------------------------------------------
"$root/scripts/setup.sh" wrk nginx-light hyperfine python3 procps linux-perf
targets=(load-mcp-server many-calls json_bench alloc-count)
((!scaling_only)) || targets=(load-mcp-server)
[[ -n ${BENCH_SERVICE_BIN:-} ]] || targets+=(mcp-http-bridge)
if ((!skip_build)); then
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" --target "${targets[@]}" >&2  # the table alone on stdout
fi
service_bin=$(realpath "${BENCH_SERVICE_BIN:-$build/mcp-http-bridge/mcp-http-bridge}")
[[ -x $service_bin ]] || { echo "bench: $service_bin is not an executable" >&2; exit 1; }
alloc_lib=$build/bench/liballoc-count.so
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
service_launcher=()  # a command the service is started through, such as taskset -c 0-1
start_service() {  # name [VAR=value...]: <name>.out and <name>.err get its standard output and error
  local name=$1
  shift
  env "$@" MCP_SERVER_PATH="$load_server" PORT="$svc_port" BRIDGE_LISTEN_HOST=127.0.0.1 \
    "${service_launcher[@]}" "$service_bin" >>"$tmp/$name.out" 2>>"$tmp/$name.err" &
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
clk_tck=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }  # utime + stime, all threads
minflt() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $8 }'; }  # minor page faults, all threads

# ---- nginx baselines: a static file with the echo answer's bytes ------------------------------
# "nginx": two workers (one per core, as many as the service's I/O threads), access log on.
# "lean nginx": one worker and no access log, the leanest static-file server this machine has.
html=$tmp/html
mkdir -p "$html"
chmod 755 "$tmp" "$html"  # started as root, nginx serves as an unprivileged user
ngx_pids=()
start_nginx() {  # name port workers access-log [cpus: the master and its workers are pinned there]
  local dir=$tmp/$1 launcher=()
  [[ -z ${5:-} ]] || launcher=(taskset -c "$5")
  mkdir -p "$dir/logs"
  chmod 755 "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $3;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $4;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  default_type application/json;
  server {
    listen 127.0.0.1:$2;
    root $html;
  }
}
EOF
  "${launcher[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  ngx_pids+=($!)
  started_pids+=($!)
  wait_http "http://127.0.0.1:$2/echo.json"
}
ngx_port=$(pick_port 18295)
lean_port=$(pick_port $((ngx_port + 1)))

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
declare -A row_url row_method row_path row_body
rows=(lean nginx health tools echo echo-admin)
set_row() { row_url[$1]=$2; row_method[$1]=$3; row_path[$1]=$4; row_body[$1]=$5; }

# ---- Figures for the tables --------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
us() { awk -v v="$1" 'BEGIN { printf "%.0f µs", v }'; }
rps() { awk -v v="$1" 'BEGIN { printf "%.0f/s", v }'; }
yes_no() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
# Median, min and max of the values given, one a line.
summary() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'; }
plain() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }
one() { awk -v v="$1" 'BEGIN { printf "%.1f", v }'; }

# ---- Scaling: the service pinned to 1, 2 and 4 cores beside lean nginx on the same cores ----------
# For each N, the service is started under taskset on N cores, its MCP server is moved to one core
# of its own and wrk runs on BENCH_SCALING_WRK_CORES more (default 1), one thread a core; lean
# nginx (no access log) runs with worker_processes N, master and workers pinned to the same N
# cores. In each round every row runs in turn (lean nginx, echo, /health at 64 and 256
# connections), so the echo ÷ nginx ratio of a round compares figures taken seconds apart.
# One wrk thread can run out of core before the server does (on a 15-core KVM guest it tops out
# near 110k requests/s, what lean nginx serves on 1.5 cores): a row where wrk used at least 95 % of
# its cores, or they were that busy, is marked, and a goal that rests on such a row is not judged;
# give wrk more cores.
scale_cores=${BENCH_SCALING_CORES:-1 2 4}
scale_wrk_cores=${BENCH_SCALING_WRK_CORES:-1}
scale_rounds=${BENCH_SCALING_ROUNDS:-3}
scale_duration=${BENCH_SCALING_DURATION:-3}
scale_conns=(64 256)
scale_rows=(lean echo health)
# The CPUs the stage may take, in order: BENCH_SCALING_CPUS or this script's affinity mask
# ("0-3,8,10-11" → 0 1 2 3 8 10 11).
expand_cpus() {
  tr ',' '\n' <<<"$1" | awk -F- 'NF { for (c = $1; c <= (NF > 1 ? $2 : $1); c++) print c }'
}
mapfile -t scale_cpus < <(expand_cpus "${BENCH_SCALING_CPUS:-$(awk '$1 == "Cpus_allowed_list:" { print $2 }' /proc/self/status)}")
machine_cores=${#scale_cpus[@]}
scale_port=$(pick_port 18395)
cpu_use() {  # cpu...: user+nice+system, irq+softirq, steal and all ticks of those CPUs since boot
  awk -v list=" $* " '$1 ~ /^cpu[0-9]+$/ && index(list, " " substr($1, 4) " ") {
      u += $2 + $3 + $4; i += $7 + $8; s += $9; t += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }
    END { print u, i, s, t }' /proc/stat
}
ticks_of() {  # pid...: their CPU ticks together
  local pid sum=0
  for pid in "$@"; do sum=$((sum + $(cpu_ticks "$pid"))); done
  echo "$sum"
}
children_ticks() {  # variable: set to the CPU ticks of this shell's children that have ended (wrk's, once it has)
  times >"$tmp/times"  # in this shell, not in $(...): a subshell has children of its own
  printf -v "$1" '%s' "$(awk -v hz="$clk_tck" 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.0f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * hz }' "$tmp/times")"
}
declare -A scale_skip
scale_disturbed=${BENCH_SCALING_DISTURBED:-0.25}
scale_retries=${BENCH_SCALING_RETRIES:-2}
# Besides wrk's figures, a row notes its server's CPU (the service's threads or nginx's workers),
# the MCP server's, how busy wrk's cores were (all their time but idle, whoever used it), and what
# else ran on the server's cores, the MCP server's and wrk's: other processes' user and system
# time there plus what the hypervisor gave to other guests (steal), in cores. The server keeps its
# cores busy, and an echo call waits for the MCP server to be scheduled, so other work on those
# cores takes time from the row: a row where it passes BENCH_SCALING_DISTURBED (default 0.25
# cores) is run again, up to BENCH_SCALING_RETRIES more times (default 2), and the least disturbed
# run is kept. Other work on wrk's cores mostly fills their idle time.
scale_fields=(rps p50_us p99_us requests errors duration_s server_cores child_cores wrk_cores wrk_busy others others_server others_child others_wrk)
scale_run_once() {  # key url connections method path body server-pid...
  local key=$1 url=$2 conns=$3 method=$4 path=$5 body=$6 line kv secs
  local wu0 wi0 ws0 wt0 wu1 wi1 ws1 wt1 su0 ss0 su1 ss1 cu0 cs0 cu1 cs1 s0 s1 c0 c1 w0 w1
  shift 6
  read -r wu0 wi0 ws0 wt0 < <(cpu_use ${wrk_cpus//,/ })
  read -r su0 _ ss0 _ < <(cpu_use ${svc_cpus//,/ })
  read -r cu0 _ cs0 _ < <(cpu_use "$child_cpu")
  s0=$(ticks_of "$@")
  c0=$(cpu_ticks "$child_pid")
  children_ticks w0
  line=$(taskset -c "$wrk_cpus" wrk -t"$scale_wrk_cores" -c"$conns" -d"${scale_duration}s" --latency -s "$wrk_script" "$url" \
    -- "$method" "$path" "$body" | grep '^WRKSTAT')
  children_ticks w1
  s1=$(ticks_of "$@")
  c1=$(cpu_ticks "$child_pid")
  read -r su1 _ ss1 _ < <(cpu_use ${svc_cpus//,/ })
  read -r cu1 _ cs1 _ < <(cpu_use "$child_cpu")
  read -r wu1 wi1 ws1 wt1 < <(cpu_use ${wrk_cpus//,/ })
  for kv in ${line#WRKSTAT }; do stat[$key.${kv%%=*}]=${kv#*=}; done
  secs=${stat[$key.duration_s]}
  stat[$key.server_cores]=$(awk -v t=$((s1 - s0)) -v hz="$clk_tck" -v s="$secs" 'BEGIN { printf "%.2f", t / hz / s }')
  stat[$key.child_cores]=$(awk -v t=$((c1 - c0)) -v hz="$clk_tck" -v s="$secs" 'BEGIN { printf "%.2f", t / hz / s }')
  stat[$key.wrk_cores]=$(awk -v t=$((w1 - w0)) -v hz="$clk_tck" -v s="$secs" 'BEGIN { printf "%.2f", t / hz / s }')
  stat[$key.wrk_busy]=$(awk -v b=$((wu1 - wu0 + wi1 - wi0 + ws1 - ws0)) -v t=$((wt1 - wt0)) 'BEGIN { printf "%.2f", (t > 0 ? b / t : 0) }')
  local f ticks
  for f in server:$((su1 - su0 - (s1 - s0) + ss1 - ss0)) child:$((cu1 - cu0 - (c1 - c0) + cs1 - cs0)) \
    wrk:$((wu1 - wu0 - (w1 - w0) + ws1 - ws0)); do
    ticks=${f#*:}
    stat[$key.others_${f%%:*}]=$(awk -v o="$ticks" -v hz="$clk_tck" -v s="$secs" 'BEGIN { o = o / hz / s; printf "%.2f", (o > 0 ? o : 0) }')
  done
  stat[$key.others]=$(awk -v a="${stat[$key.others_server]}" -v b="${stat[$key.others_child]}" 'BEGIN { printf "%.2f", a + b }')
  log "$key: $line server_cores=${stat[$key.server_cores]} child_cores=${stat[$key.child_cores]} wrk_cores_busy=${stat[$key.wrk_busy]} wrk_cpu=${stat[$key.wrk_cores]} other_work_on_server_cores=${stat[$key.others_server]} on_mcp_server_core=${stat[$key.others_child]} on_wrk_cores=${stat[$key.others_wrk]}"
}
scale_run_row() {  # key url connections method path body server-pid...: the least disturbed of its runs
  local key=$1 try runs best=1 errors=0 f
  shift
  for ((try = 1; try <= 1 + scale_retries; try++)); do
    runs=$try
    scale_run_once "$key.try$try" "$@"
    errors=$((errors + stat[$key.try$try.errors]))
    if awk -v a="${stat[$key.try$try.others]}" -v b="${stat[$key.try$best.others]}" 'BEGIN { exit !(a < b) }'; then best=$try; fi
    awk -v o="${stat[$key.try$try.others]}" -v m="$scale_disturbed" 'BEGIN { exit !(o > m) }' || break
    ((try > scale_retries)) || log "$key: disturbed (${stat[$key.try$try.others]} cores of other work), again"
  done
  for f in "${scale_fields[@]}"; do stat[$key.$f]=${stat[$key.try$best.$f]}; done
  for ((try = 1; try <= runs; try++)); do
    for f in "${scale_fields[@]}"; do unset "stat[$key.try$try.$f]"; done
  done
  stat[$key.errors]=$errors  # every run's, kept or not
  stat[$key.runs]=$runs
}
scaling_stage() {
  local n need ngx_master ngx_workers r c k
  scale_load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  for n in $scale_cores; do
    need=$((n + 1 + scale_wrk_cores))
    if ((need > machine_cores)); then
      scale_skip[$n]="skipped: needs $need cores, machine has $machine_cores"
      log "scaling, $(cores "$n"): ${scale_skip[$n]}"
      continue
    fi
    svc_cpus=$(IFS=,; echo "${scale_cpus[*]:0:n}")
    child_cpu=${scale_cpus[n]}
    wrk_cpus=$(IFS=,; echo "${scale_cpus[*]:n + 1:scale_wrk_cores}")
    service_launcher=(taskset -c "$svc_cpus")
    start_service "scale-$n"
    service_launcher=()
    child_pid=
    for _ in $(seq 50); do
      child_pid=$(pgrep -P "$svc_pid" | head -n1 || true)
      [[ -z $child_pid ]] || break
      sleep 0.1
    done
    [[ -n $child_pid ]] || { echo "bench: the service pinned to $svc_cpus has no MCP server" >&2; exit 1; }
    taskset -a -p -c "$child_cpu" "$child_pid" >/dev/null
    stat[scale.$n.threads]=$(awk '$1 == "Threads:" { print $2 }' "/proc/$svc_pid/status")
    stat[scale.$n.cpus]="service and nginx on $svc_cpus, MCP server on $child_cpu, wrk on $wrk_cpus"
    log "scaling, $(cores "$n"): ${stat[scale.$n.cpus]}; the service runs ${stat[scale.$n.threads]} threads"
    local svc=http://127.0.0.1:$svc_port
    [[ -s $html/echo.json ]] || curl -fsS -X POST -H 'X-Request-ID: probe' --data "$echo_body" "$svc/api/mcp/tools/call" >"$html/echo.json"
    start_nginx "scale-lean-$n" "$scale_port" "$n" off "$svc_cpus"
    ngx_master=${ngx_pids[-1]}
    mapfile -t ngx_workers < <(pgrep -P "$ngx_master")
    set_row scale-lean "http://127.0.0.1:$scale_port" GET /echo.json ""
    set_row scale-echo "$svc" POST /api/mcp/tools/call "$echo_body"
    set_row scale-health "$svc" GET /health ""
    for k in "${scale_rows[@]}"; do
      taskset -c "$wrk_cpus" wrk -t"$scale_wrk_cores" -c64 -d1s -s "$wrk_script" "${row_url[scale-$k]}" -- \
        "${row_method[scale-$k]}" "${row_path[scale-$k]}" "${row_body[scale-$k]}" >/dev/null
    done
    for ((r = 1; r <= scale_rounds; r++)); do
      for c in "${scale_conns[@]}"; do
        for k in "${scale_rows[@]}"; do
          local pids=("$svc_pid")
          [[ $k != lean ]] || pids=("${ngx_workers[@]}")
          scale_run_row "scale.$n.$k.c$c.r$r" "${row_url[scale-$k]}" "$c" "${row_method[scale-$k]}" \
            "${row_path[scale-$k]}" "${row_body[scale-$k]}" "${pids[@]}"
        done
      done
    done
    stop_service
    kill "$ngx_master" 2>/dev/null || true
    wait "$ngx_master" 2>/dev/null || true
  done
  scale_load_end=$(cut -d' ' -f1-3 /proc/loadavg)
}
scale_name() {
  case $1 in
    lean) echo "lean nginx (N workers, no access log): GET /echo.json" ;;
    echo) echo "POST /api/mcp/tools/call echo" ;;
    health) echo "GET /health" ;;
  esac
}
scale_values() {  # key field: its value in every round, one a line
  local r
  for ((r = 1; r <= scale_rounds; r++)); do echo "${stat[$1.r$r.$2]}"; done
}
scale_median() { scale_values "$1" "$2" | summary | cut -d' ' -f1; }
scale_ratios() {  # key key: the first's req/s over the second's in every round
  local r
  for ((r = 1; r <= scale_rounds; r++)); do ratio "${stat[$1.r$r.rps]}" "${stat[$2.r$r.rps]}"; echo; done
}
cores() { if (($1 == 1)); then echo "1 core"; else echo "$1 cores"; fi; }
scale_measured() { [[ -n ${stat[scale.$1.threads]:-} ]]; }
scale_saturated() {  # cores row connections: wrk used, or its cores were busy, at least 95 % of them (median)
  awk -v b="$(scale_median "scale.$1.$2.c$3" wrk_busy)" -v w="$(scale_median "scale.$1.$2.c$3" wrk_cores)" \
    -v n="$scale_wrk_cores" 'BEGIN { exit !(b >= 0.95 || w >= 0.95 * n) }'
}
scale_verdict() {  # condition [cores row connections]...: the goal's verdict, unless a row it rests on saturated wrk
  local condition=$1
  shift
  while (($#)); do
    if scale_saturated "$1" "$2" "$3"; then echo "not judged: wrk saturated"; return; fi
    shift 3
  done
  yes_no "$condition"
}
scale_efficiency() {  # row connections cores: median req/s at N cores ÷ (N × median at 1 core)
  awk -v a="$(scale_median "scale.$3.$1.c$2" rps)" -v b="$(scale_median "scale.1.$1.c$2" rps)" -v n="$3" \
    'BEGIN { printf "%.2f", a / (n * b) }'
}
scaling_table() {
  local n c k med lo hi p50 p99 note busy runs
  echo "Scaling: the service, and lean nginx beside it, pinned to N cores; the MCP server on a core of its own, wrk on $scale_wrk_cores more (one thread a core); median of $scale_rounds rounds of ${scale_duration}s rows; load average (1/5/15 min) at start ${scale_load_start:-?}, at end ${scale_load_end:-?}"
  echo
  echo "| cores | row | conn | req/s | range over rounds | p99 (p50) | server CPU (cores) | MCP server CPU (cores) | wrk: CPU (cores) / its cores busy | other work on the server's cores / the MCP server's / wrk's (cores) |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for n in $scale_cores; do
    if ! scale_measured "$n"; then
      echo "| $n | all rows | | ${scale_skip[$n]:-not run} | | | | | | |"
      continue
    fi
    echo "| $n | ${stat[scale.$n.cpus]}; service threads: ${stat[scale.$n.threads]} | | | | | | | | |"
    for c in "${scale_conns[@]}"; do
      for k in "${scale_rows[@]}"; do
        read -r med lo hi < <(scale_values "scale.$n.$k.c$c" rps | summary)
        note=
        runs=$(scale_values "scale.$n.$k.c$c" runs | awk '{ s += $1 } END { print s }')
        ((runs == scale_rounds)) || note=" ($((runs - scale_rounds)) disturbed runs done again)"
        if awk -v m="$med" -v l="$lo" -v h="$hi" 'BEGIN { exit !(h - l > 0.2 * m) }'; then note="$note (spread > 20 %)"; fi
        busy="$(plain "$(scale_median "scale.$n.$k.c$c" wrk_cores)") / $(plain "$(scale_median "scale.$n.$k.c$c" wrk_busy)")"
        ! scale_saturated "$n" "$k" "$c" || busy="$busy (saturated)"
        p50=$(scale_median "scale.$n.$k.c$c" p50_us)
        p99=$(scale_median "scale.$n.$k.c$c" p99_us)
        echo "| $n | $(scale_name "$k") | $c | $(rps "$med") | $(rps "$lo")-$(rps "$hi")$note | $(us "$p99") ($(us "$p50")) | $(plain "$(scale_median "scale.$n.$k.c$c" server_cores)") | $(plain "$(scale_median "scale.$n.$k.c$c" child_cores)") | $busy | $(plain "$(scale_median "scale.$n.$k.c$c" others_server)") / $(plain "$(scale_median "scale.$n.$k.c$c" others_child)") / $(plain "$(scale_median "scale.$n.$k.c$c" others_wrk)") |"
      done
    done
  done
  echo
  echo "| measurement | median | range over rounds | goal | |"
  echo "|---|---:|---:|---|---|"
  for c in "${scale_conns[@]}"; do
    for n in $scale_cores; do
      if ! scale_measured "$n"; then
        echo "| **goal** echo ÷ lean nginx, $(cores "$n"), $c conn: req/s | ${scale_skip[$n]:-not run} | | ≥ 0.7 | not measured |"
        continue
      fi
      read -r med lo hi < <(scale_ratios "scale.$n.echo.c$c" "scale.$n.lean.c$c" | summary)
      case $n in
        1 | 2 | 4) echo "| **goal** echo ÷ lean nginx, $(cores "$n"), $c conn: req/s | $(plain "$med") | $(plain "$lo")-$(plain "$hi") | ≥ 0.7 | $(scale_verdict "$med >= 0.7" "$n" echo "$c" "$n" lean "$c") |" ;;
        *) echo "| echo ÷ lean nginx, $(cores "$n"), $c conn: req/s | $(plain "$med") | $(plain "$lo")-$(plain "$hi") | | |" ;;
      esac
      read -r med lo hi < <(scale_ratios "scale.$n.health.c$c" "scale.$n.lean.c$c" | summary)
      echo "| GET /health ÷ lean nginx, $(cores "$n"), $c conn: req/s | $(plain "$med") | $(plain "$lo")-$(plain "$hi") | | |"
    done
    for n in $scale_cores; do
      ((n > 1)) || continue
      if ! scale_measured "$n" || ! scale_measured 1; then
        echo "| scaling efficiency at $n cores, $c conn | ${scale_skip[$n]:-${scale_skip[1]:-not run}} | | | |"
        [[ $n != 4 ]] || echo "| **goal** echo's scaling efficiency ÷ lean nginx's, 4 cores, $c conn | ${scale_skip[$n]:-${scale_skip[1]:-not run}} | | ≥ 0.8 | not measured |"
        continue
      fi
      local e_echo e_health e_lean
      e_echo=$(scale_efficiency echo "$c" "$n")
      e_health=$(scale_efficiency health "$c" "$n")
      e_lean=$(scale_efficiency lean "$c" "$n")
      echo "| scaling efficiency (req/s at $n cores ÷ ($n × req/s at 1)), $c conn: echo / GET /health / lean nginx | $e_echo / $e_health / $e_lean | | | |"
      [[ $n != 4 ]] || echo "| **goal** echo's scaling efficiency ÷ lean nginx's, 4 cores, $c conn | $(ratio "$e_echo" "$e_lean") | $e_echo ÷ $e_lean | ≥ 0.8 | $(scale_verdict "$e_echo >= 0.8 * $e_lean" 1 echo "$c" 1 lean "$c" 4 echo "$c" 4 lean "$c") |"
    done
  done
}

if ((scaling_only)); then
  if [[ -n ${BENCH_SERVICE_BIN:-} ]]; then service_note="service $service_bin"; else service_note="service of this tree"; fi
  scaling_stage
  out=$results/bench-scaling-$(date +%Y%m%d-%H%M%S).md
  {
    echo "mcp-http-bridge scaling run, $(date -u '+%Y-%m-%d %H:%M UTC'), $machine_cores cores, $service_note"
    echo
    scaling_table
  } | tee "$out"
  log "table written to $out"
  exit 0
fi

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
log "load average at start: $load_start"

# The same service with the admin listener on, scraped every second as Prometheus would, for the
# echo-admin row: its CPU per call beside the echo row's is what counting and scraping cost.
adm_svc_port=$(pick_port 18195)
adm_port=$(pick_port 18196)
env MCP_SERVER_PATH="$load_server" PORT="$adm_svc_port" BRIDGE_LISTEN_HOST=127.0.0.1 BRIDGE_ADMIN_ADDRESS="127.0.0.1:$adm_port" \
  "$service_bin" >>"$tmp/admin.out" 2>>"$tmp/admin.err" &
adm_pid=$!
started_pids+=("$adm_pid")
wait_http "http://127.0.0.1:$adm_svc_port/health"
(while sleep 1; do curl -fsS -o /dev/null "http://127.0.0.1:$adm_port/metrics" || true; done) &
scraper_pid=$!
started_pids+=("$scraper_pid")

start_service http
svc=http://127.0.0.1:$svc_port
echo_answer=$(curl -fsS -X POST -H 'X-Request-ID: probe' --data "$echo_body" "$svc/api/mcp/tools/call")
printf '%s' "$echo_answer" >"$html/echo.json"
tools_http_bytes=$(curl -fsS -o /dev/null -w '%{size_download}' -H 'X-Request-ID: probe-tools' "$svc/api/mcp/tools")
tools_list_bytes=$("$load_server" --tools-size)
start_nginx nginx "$ngx_port" 2 "$tmp/nginx/logs/access.log"
start_nginx lean "$lean_port" 1 off

set_row lean "http://127.0.0.1:$lean_port" GET /echo.json ""
set_row nginx "http://127.0.0.1:$ngx_port" GET /echo.json ""
set_row health "$svc" GET /health ""
set_row tools "$svc" GET /api/mcp/tools ""
set_row echo "$svc" POST /api/mcp/tools/call "$echo_body"
set_row echo-admin "http://127.0.0.1:$adm_svc_port" POST /api/mcp/tools/call "$echo_body"
for k in "${rows[@]}"; do warm_up "${row_url[$k]}" "${row_method[$k]}" "${row_path[$k]}" "${row_body[$k]}"; done

# Rounds: every row in turn, so a ratio within a round compares figures taken close together.
# The service's CPU time (all its threads) is read across each of its rows.
for ((r = 1; r <= runs; r++)); do
  log "round $r of $runs"
  for c in 1 64; do
    for k in "${rows[@]}"; do
      pid=$svc_pid
      [[ $k != echo-admin ]] || pid=$adm_pid
      before=$(cpu_ticks "$pid")
      run_wrk "$k.c$c.r$r" "${row_url[$k]}" "$c" "${row_method[$k]}" "${row_path[$k]}" "${row_body[$k]}"
      after=$(cpu_ticks "$pid")
      stat[$k.c$c.r$r.cpu_us]=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="${stat[$k.c$c.r$r.requests]}" \
        'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')
    done
  done
done
http_rss=$(kib_field VmHWM "$svc_pid")
stop_service
kill "$scraper_pid" "$adm_pid" 2>/dev/null || true
wait "$scraper_pid" "$adm_pid" 2>/dev/null || true
for pid in "${ngx_pids[@]}"; do
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done

scaling_stage

# ---- Costs per echo call: system calls and heap allocations --------------------------------------
# A service of its own, with bench/alloc-count preloaded: every malloc, calloc, realloc and
# aligned allocation of the service counts into $tmp/allocs (the MCP server's do not). System calls
# are counted by the raw_syscalls:sys_enter tracepoint on all the service's threads across a fixed
# window around one wrk row, less what the idle service makes in such a window. Both counts are
# exact; counting slows the service, which is why it is not done in the rounds.
head -c 8 /dev/zero >"$tmp/allocs"
allocs() { od -An -t u8 -N8 "$tmp/allocs" | tr -d ' '; }
count_syscalls() {  # name seconds: prints the system calls the service makes in that many seconds
  perf stat -x, -e raw_syscalls:sys_enter -p "$svc_pid" -o "$tmp/perf-$1.txt" -- sleep "$2" >/dev/null 2>&1 || return 0
  awk -F, '$3 ~ /raw_syscalls:sys_enter/ { print $1 ~ /^[0-9]+$/ ? $1 : 0 }' "$tmp/perf-$1.txt"  # idle: "<not counted>"
}
start_service costs LD_PRELOAD="$alloc_lib" MHB_ALLOC_COUNT_FILE="$tmp/allocs"
warm_up "$svc" POST /api/mcp/tools/call "$echo_body"
warm_up "$svc" GET /api/mcp/tools ""
window=$((duration + 1))
idle_syscalls=$(count_syscalls idle "$window")
cost_rows=(echo.c1 echo.c64 tools.c64)
for row in "${cost_rows[@]}"; do
  k=${row%.c*} c=${row##*.c}
  a0=$(allocs)
  f0=$(minflt "$svc_pid")
  count_syscalls "$row" "$window" >"$tmp/syscalls.txt" &
  counter_pid=$!
  started_pids+=("$counter_pid")
  sleep 0.5  # the tracepoint is attached before the load starts
  run_wrk "cost.$row" "$svc" "$c" "${row_method[$k]}" "${row_path[$k]}" "${row_body[$k]}"
  wait "$counter_pid" || true
  a1=$(allocs)
  f1=$(minflt "$svc_pid")
  n=${stat[cost.$row.requests]}
  if ((a1 > a0)); then stat[cost.$row.allocs]=$(awk -v a=$((a1 - a0)) -v n="$n" 'BEGIN { printf "%.1f", a / n }'); fi
  stat[cost.$row.minflt]=$(awk -v f=$((f1 - f0)) -v n="$n" 'BEGIN { printf "%.3f", f / n }')
  s=$(cat "$tmp/syscalls.txt")
  if [[ $s =~ ^[0-9]+$ && $idle_syscalls =~ ^[0-9]+$ ]]; then
    stat[cost.$row.syscalls]=$(awk -v s="$s" -v i="$idle_syscalls" -v n="$n" 'BEGIN { printf "%.1f", (s - i) / n }')
  fi
  log "costs of $row: ${stat[cost.$row.allocs]:-?} allocations, ${stat[cost.$row.syscalls]:-?} system calls and ${stat[cost.$row.minflt]} minor faults per call (idle window: ${idle_syscalls:-?})"
done
stop_service

# ---- 10,000 simultaneous 3 s calls -----------------------------------------------------------------
start_service many
many_line=$("$many_calls" --port "$svc_port" --connections 10000 --ms 3000 --deadline 60 || true)
log "many-calls: $many_line"
many_rss=$(kib_field VmHWM "$svc_pid")
stop_service
declare -A many
for kv in $many_line; do many[${kv%%=*}]=${kv#*=}; done

# ---- A scrape with 256 tool names and 10,000 waiting calls ------------------------------------------
# The load server lists 232 tools more than its 24, each of the 256 is called once (so each has a
# series), and while 10,000 calls of 5 s wait, /metrics is fetched 10 times.
scrape_port=$(pick_port 18197)
start_service scrape LOAD_MCP_EXTRA_TOOLS=232 BRIDGE_ADMIN_ADDRESS="127.0.0.1:$scrape_port"
curl -fsS -o /dev/null "http://127.0.0.1:$svc_port/api/mcp/tools"
tool_names=$(grep -o '^{"name": "[^"]*"' "$root/bench/load-mcp-server/tools.inc" | sed 's/.*: "//; s/"$//'; seq -f 'extra-%g' 1 232)
for name in $tool_names; do
  curl -sS -o /dev/null -X POST --data "{\"name\":\"$name\",\"arguments\":{\"text\":\"x\",\"ms\":0}}" \
    "http://127.0.0.1:$svc_port/api/mcp/tools/call"
done
"$many_calls" --port "$svc_port" --connections 10000 --ms 5000 --deadline 60 >"$tmp/scrape-many.txt" 2>&1 &
scrape_many_pid=$!
started_pids+=("$scrape_many_pid")
for _ in $(seq 100); do  # until the 10,000 calls wait
  in_flight=$(curl -fsS "http://127.0.0.1:$scrape_port/metrics" | awk '$1 == "mcp_http_bridge_mcp_requests_in_flight" { print $2 }')
  ((${in_flight:-0} >= 10000)) && break
  sleep 0.1
done
scrape_series=$(curl -fsS "http://127.0.0.1:$scrape_port/metrics" | grep -c '^mcp_http_bridge_tool_calls_total{' || true)
scrape_times=$(for _ in $(seq 10); do curl -fsS -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$scrape_port/metrics"; done)
log "scrape with $scrape_series tool series and ${in_flight:-?} waiting calls, seconds: $(echo $scrape_times)"
wait "$scrape_many_pid" || true
stop_service

# ---- A 64 MiB resource ------------------------------------------------------------------------------
big=$((64 * 1024 * 1024))
# bench/alloc-count is preloaded (a few hundred allocations a read: its atomic add costs nothing
# measurable here) so that the read's heap allocations are counted too.
head -c 8 /dev/zero >"$tmp/allocs"
start_service big LD_PRELOAD="$alloc_lib" MHB_ALLOC_COUNT_FILE="$tmp/allocs"
big_url="$svc/api/mcp/resources/read?uri=bench://text/$big"
# The first read also has the load server generate the text; it is not timed.
curl -fsS -o /dev/null -H 'X-Request-ID: big-warm' "$big_url"
# The service's CPU time and minor page faults (first touches of fresh memory) across the timed
# reads, per read.
big_ticks0=$(cpu_ticks "$svc_pid")
big_flt0=$(minflt "$svc_pid")
big_a0=$(allocs)
hyperfine --runs 5 --export-json "$tmp/big.json" --style none \
  "curl -fsS -o /dev/null -H 'X-Request-ID: big' '$big_url'" >/dev/null
big_cpu=$(awk -v t=$(($(cpu_ticks "$svc_pid") - big_ticks0)) -v hz="$clk_tck" 'BEGIN { printf "%.3f", t / hz / 5 }')
big_flt=$((($(minflt "$svc_pid") - big_flt0) / 5))
big_allocs=$((($(allocs) - big_a0) / 5))
read -r big_mean big_max big_median < <(python3 -c 'import json,sys,statistics; r=json.load(open(sys.argv[1]))["results"][0]; print(r["mean"], max(r["times"]), statistics.median(r["times"]))' "$tmp/big.json")
big_rss=$(kib_field VmHWM "$svc_pid")
big_bytes=$(curl -fsS -o /dev/null -w '%{size_download}' -H 'X-Request-ID: big-size' "$big_url")
sleep 1  # a large result is freed on the reader's thread, after its answer
big_rss_after=$(kib_field VmRSS "$svc_pid")
# System calls of two more reads, in a window of their own (the tracepoint slows each call, so not
# across the timed reads), less what the idle service makes in as long.
count_syscalls big-idle 2 >"$tmp/syscalls-idle.txt"
count_syscalls big 10 >"$tmp/syscalls.txt" &
counter_pid=$!
started_pids+=("$counter_pid")
sleep 0.5
for i in 1 2; do timeout 9 curl -fsS -o /dev/null -H "X-Request-ID: big-sys-$i" "$big_url" || true; done
wait "$counter_pid" || true
big_sys=$(awk -v s="$(cat "$tmp/syscalls.txt")" -v i="$(cat "$tmp/syscalls-idle.txt")" \
  'BEGIN { if (s ~ /^[0-9]+$/ && i ~ /^[0-9]+$/) printf "%.0f", (s - i * 5) / 2 }')
log "64 MiB read: ${big_cpu}s service CPU, $big_flt minor faults, $big_allocs allocations and ${big_sys:-?} system calls per read, RSS after $(mib "$big_rss_after") MiB"
stop_service

# ---- A 256 MiB tools/call echo round trip --------------------------------------------------------
# The load server notes when the request line was all in and when its answer was all out, so the
# service's own share is the client's last byte → the child's receipt of the whole line, plus the
# child's last byte → the client's first. Best of 2 (the first also warms the load server up).
huge_size=$((256 * 1024 * 1024))
start_service huge LOAD_SERVER_TIMES="$tmp/huge-times.txt"
huge_best=
for i in 1 2; do
  huge_ticks0=$(cpu_ticks "$svc_pid")
  huge_flt0=$(minflt "$svc_pid")
  line=$(python3 "$root/bench/big_call.py" "$svc_port" "$huge_size" "$tmp/huge-times.txt" || true)
  cpu=$(awk -v t=$(($(cpu_ticks "$svc_pid") - huge_ticks0)) -v hz="$clk_tck" 'BEGIN { printf "%.2f", t / hz }')
  flt=$(($(minflt "$svc_pid") - huge_flt0))
  log "256 MiB echo $i: $line service_cpu_s=$cpu minflt=$flt"
  declare -A h=()
  for kv in $line; do h[${kv%%=*}]=${kv#*=}; done
  if [[ ${h[status]:-} == 200 ]] && { [[ -z $huge_best ]] || awk -v a="${h[service_ms]}" -v b="${hc[service_ms]}" 'BEGIN { exit !(a < b) }'; }; then
    huge_best=1
    declare -A hc=()
    for kv in $line; do hc[${kv%%=*}]=${kv#*=}; done
    hc[cpu_s]=$cpu
    hc[minflt]=$flt
  fi
done
huge_rss=$(kib_field VmHWM "$svc_pid")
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
# Medians over 5 randomly interleaved repetitions of every case.
"$json_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$tmp/json.json" --benchmark_out_format=json >/dev/null 2>&1
json_table=$(python3 "$root/bench/json_bench_report.py" "$tmp/json.json")
json_goals=$(python3 "$root/bench/json_bench_report.py" --goal-rows "$tmp/json.json")

load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- The table --------------------------------------------------------------------------------------
over_rounds() {  # key field: its value in every round, one a line
  for ((r = 1; r <= runs; r++)); do echo "${stat[$1.r$r.$2]}"; done
}
ratios() {  # key key: the first's req/s over the second's in every round
  for ((r = 1; r <= runs; r++)); do ratio "${stat[$1.r$r.rps]}" "${stat[$2.r$r.rps]}"; echo; done
}
differences() {  # key key field: the first's value less the second's in every round
  for ((r = 1; r <= runs; r++)); do echo $((stat[$1.r$r.$3] - stat[$2.r$r.$3])); done
}
# "| name | median | min-max |" with each figure through the format given
figures() {  # name format: reads the values
  local med lo hi
  read -r med lo hi < <(summary)
  echo "| $1 | $($2 "$med") | $($2 "$lo")-$($2 "$hi") |"
}
name_of() {
  case $1 in
    lean) echo "lean nginx (1 worker, no access log): GET /echo.json" ;;
    nginx) echo "nginx (2 workers, access log): GET /echo.json" ;;
    health) echo "GET /health" ;;
    tools) echo "GET /api/mcp/tools" ;;
    echo) echo "POST /api/mcp/tools/call echo" ;;
    echo-admin) echo "POST /api/mcp/tools/call echo, admin listener on (scraped every second)" ;;
  esac
}

if [[ -n ${BENCH_SERVICE_BIN:-} ]]; then service_note="service $service_bin"; else service_note="service of this tree"; fi
out=$results/bench-$(date +%Y%m%d-%H%M%S).md
{
  echo "mcp-http-bridge load run, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $service_note; load average (1/5/15 min) at start $load_start, at end $load_end; $runs rounds of wrk rows, ${duration}s each"
  echo
  echo "| measurement | median | range over $runs rounds | goal | |"
  echo "|---|---:|---:|---|---|"
  for c in 1 64; do
    for k in "${rows[@]}"; do
      echo "$(over_rounds "$k.c$c" rps | figures "$(name_of "$k"), $c conn: req/s" rps) | |"
      read -r p50 _ < <(over_rounds "$k.c$c" p50_us | summary)
      echo "$(over_rounds "$k.c$c" p99_us | figures "$(name_of "$k"), $c conn: p99 (p50 $(us "$p50"))" us) | |"
    done
  done
  goal_a() {  # key label
    local med lo hi
    read -r med lo hi < <(ratios echo.c64 "$1" | summary)
    echo "| **goal** echo ÷ $2, 64 conn: req/s | $(plain "$med") | $(plain "$lo")-$(plain "$hi") | median ≥ 0.75, every round ≥ 0.65 | $(yes_no "$med >= 0.75 && $lo >= 0.65") |"
  }
  goal_a lean.c64 "lean nginx"
  goal_a health.c64 "GET /health"
  echo "$(ratios echo.c64 nginx.c64 | figures "echo ÷ nginx (2 workers, access log), 64 conn: req/s" plain) | |"
  read -r med lo hi < <(ratios tools.c64 echo.c64 | summary)
  echo "| **goal** GET /api/mcp/tools ÷ echo, 64 conn: req/s (24 tools; tools/list result $tools_list_bytes bytes, HTTP body $tools_http_bytes bytes) | $(plain "$med") | $(plain "$lo")-$(plain "$hi") | median ≥ 0.5 (aim 0.7) | $(yes_no "$med >= 0.5") |"
  read -r med lo hi < <(over_rounds echo.c64 p99_us | summary)
  echo "| **goal** echo, 64 conn: p99 | $(us "$med") | $(us "$lo")-$(us "$hi") | < 10 ms | $(yes_no "$med < 10000") |"
  read -r med lo hi < <(differences echo.c1 nginx.c1 p50_us | summary)
  echo "| **goal** echo, 1 conn: p50 − nginx (2 workers) p50 | $med µs | $lo to $hi µs | ≤ 100 µs | $(yes_no "$med <= 100") |"
  for c in 1 64; do
    echo "$(over_rounds echo.c$c cpu_us | figures "cost: service CPU time (user+system) per echo call, $c conn" us) | |"
  done
  read -r med lo hi < <(over_rounds tools.c64 cpu_us | summary)
  echo "| **goal** service CPU time (user+system) per GET /api/mcp/tools call, 64 conn | $(us "$med") | $(us "$lo")-$(us "$hi") | ≤ 60 µs | $(yes_no "$med <= 60") |"
  for c in 1 64; do
    echo "$(over_rounds echo-admin.c$c cpu_us | figures "cost: service CPU time per echo call, admin listener on and scraped every second, $c conn" us) | |"
    read -r off _ < <(over_rounds echo.c$c cpu_us | summary)
    read -r med lo hi < <(for ((r = 1; r <= runs; r++)); do
      awk -v a="${stat[echo-admin.c$c.r$r.cpu_us]}" -v b="${stat[echo.c$c.r$r.cpu_us]}" 'BEGIN { print a - b }'
    done | summary)
    echo "| **goal** admin listener on − off: CPU per echo call, $c conn | $(one "$med") µs | $(one "$lo") to $(one "$hi") µs | within 3 % or 1 µs | $(yes_no "$med <= 1 || $med <= 0.03 * $off") |"
  done
  read -r scrape_med scrape_lo scrape_hi < <(awk '{ print $1 * 1000 }' <<<"$scrape_times" | summary)
  echo "| **goal** GET /metrics with $scrape_series tool series and ${in_flight:-?} waiting calls (median of 10) | $(one "$scrape_med") ms | $(one "$scrape_lo")-$(one "$scrape_hi") ms | < 50 ms | $(yes_no "$scrape_hi < 50") |"
  # Costs per call: CPU from the rounds (median), the rest from the service with the counter preloaded.
  for row in "${cost_rows[@]}"; do
    k=${row%.c*} c=${row##*.c}
    read -r cpu _ < <(over_rounds "$k.c$c" cpu_us | summary)
    echo "| cost per call, $(name_of "$k"), $c conn: CPU / system calls / heap allocations / minor page faults | $(us "$cpu") | ${stat[cost.$row.syscalls]:-?} / ${stat[cost.$row.allocs]:-?} / ${stat[cost.$row.minflt]:-?} | | |"
  done
  echo "| cost per 64 MiB read: CPU / system calls / heap allocations / minor page faults | $big_cpu s | ${big_sys:-?} / $big_allocs / $big_flt | | |"
  echo "| cost per byte of the 64 MiB read: CPU / system calls and minor page faults per MiB | $(awk -v c="$big_cpu" -v b="$big" 'BEGIN { printf "%.2f ns", c * 1e9 / b }') | $(awk -v s="${big_sys:-0}" -v f="$big_flt" 'BEGIN { printf "%.1f / %.1f", s / 64, f / 64 }') | | |"
  errors=0
  for k in "${!stat[@]}"; do [[ $k == *.errors ]] && errors=$((errors + stat[$k])); done
  echo "| wrk errors (all rows) | $errors | | 0 | $(yes_no "$errors == 0") |"
  echo "| 10,000 simultaneous 3 s calls: completed / failed | ${many[completed]:-0} / $((${many[failed]:-0} + ${many[connect_failed]:-0} + ${many[unanswered]:-0})) | | all | $(yes_no "${many[completed]:-0} == 10000") |"
  echo "| **goal** 10,000 calls: wall time, first request sent → last answer | ${many[wall_ms]:-?} ms | | < 3400 ms | $(yes_no "${many[wall_ms]:-99999} < 3400") |"
  echo "| 10,000 calls: connecting (before) / last request sent / first answer | ${many[connect_ms]:-?} / ${many[sent_ms]:-?} / ${many[first_answer_ms]:-?} ms | | | |"
  echo "| **goal** 10,000 calls: service peak RSS | $(mib "$many_rss") MiB | | < 57 MiB | $(yes_no "$many_rss < 57 * 1024") |"
  big_ratio=$(ratio "$big_rss" $((big / 1024)))
  echo "| 64 MiB resource: HTTP body size | $big_bytes bytes | | | |"
  echo "| **goal** 64 MiB resource: end to end (median / max of 5) | $(awk -v a="$big_median" -v b="$big_max" 'BEGIN { printf "%.3f s / %.3f s", a, b }') | | ≤ 0.8 s | $(yes_no "$big_median <= 0.8") |"
  echo "| **goal** 64 MiB resource: service CPU per read | $big_cpu s | | ≤ 0.35 s | $(yes_no "$big_cpu <= 0.35") |"
  echo "| cost: 64 MiB resource: minor page faults per read / service RSS after | $big_flt | $(mib "$big_rss_after") MiB | | |"
  echo "| **goal** 64 MiB resource: service peak RSS ÷ payload | $big_ratio | $(mib "$big_rss") MiB | ≤ 2.0 | $(yes_no "$big_ratio <= 2.0") |"
  if [[ -n $huge_best ]]; then
    echo "| **goal** 256 MiB echo call: the service's share (to the child + from the child) | ${hc[service_ms]} ms | ${hc[to_child_ms]} + ${hc[from_child_ms]} ms | ≤ 2 s | $(yes_no "${hc[service_ms]} <= 2000") |"
    echo "| 256 MiB echo call: end to end / the child's share / service CPU / service peak RSS | ${hc[total_ms]} ms | ${hc[child_ms]} ms / ${hc[cpu_s]} s / $(mib "$huge_rss") MiB | | |"
    echo "| cost per byte of the 256 MiB echo call (request and answer): CPU / minor page faults per MiB | $(awk -v c="${hc[cpu_s]}" -v b="$huge_size" 'BEGIN { printf "%.2f ns", c * 1e9 / b }') | $(awk -v f="${hc[minflt]}" 'BEGIN { printf "%.1f", f / 256 }') | | |"
  else
    echo "| **goal** 256 MiB echo call: the service's share | failed | | ≤ 2 s | NOT met |"
  fi
  echo "| service peak RSS after the wrk rows | $(mib "$http_rss") MiB | | | |"
  if ((soak)); then
    sr=$(ratio "$soak_max" "$soak_base")
    echo "| soak: $(printf "%'d" "${stat[soak.requests]}") echo calls at 64 conn, $(rps "${stat[soak.rps]}"), ${stat[soak.errors]} errors | | | | |"
    echo "| **goal** soak: RSS after warm-up → end (max) | $sr | $(mib "$soak_base") → $(mib "$soak_last") MiB ($(mib "$soak_max")) | ≤ 1.10 | $(yes_no "$sr <= 1.10") |"
  else
    echo "| soak (RSS across 1,000,000 requests) | not run: scripts/bench.sh --soak | | ≤ 1.10 | |"
  fi
  echo "$json_goals"
  echo
  scaling_table
  echo
  echo "JSON (bench/json_bench of this tree, decode+encode, CPU time):"
  echo
  echo "$json_table"
} | tee "$out"
log "table written to $out"
