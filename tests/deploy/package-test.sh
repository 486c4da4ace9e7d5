#!/usr/bin/env bash
# The Debian package, end to end: lintian reports no error on it, `apt-get install ./<deb>`
# installs it, systemd-analyze verifies its units (statically: systemd is not PID 1 on the test
# machines, so no unit is started), the installed service runs from the installed paths as the
# package's user against the installed demo MCP server on 127.0.0.1 and answers the five routes,
# and `apt-get purge` removes it again. Runs as root (apt-get, and runuser for the package's user).
# Usage: tests/deploy/package-test.sh <path of the .deb>   (needs lintian, systemd, curl, node, ss)
set -euo pipefail
deb=$(realpath "${1:?usage: package-test.sh <deb>}")
[[ $(id -u) -eq 0 ]] || { echo "package test: run as root" >&2; exit 1; }
fail() { echo "package test: $*" >&2; exit 1; }
step() { printf -- '--- %s\n' "$*"; }

step "lintian $(basename "$deb")"
lintian_rc=0
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || lintian_rc=$?
printf '%s\n' "$lintian_out" | grep -v -e '^running with root privileges' -e '^$' || true
((lintian_rc == 0)) || fail "lintian reports an error (exit status $lintian_rc)"

if dpkg-query -W -f='${Status}' mcp-http-bridge 2>/dev/null | grep -q 'ok installed'; then
  fail "mcp-http-bridge is installed already: remove it first"
fi

tmp=$(mktemp -d)
svc_pid=
cleanup() {
  if [[ -n $svc_pid ]]; then kill -- "-$svc_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
  env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq mcp-http-bridge >/dev/null 2>&1 || true
}
trap cleanup EXIT

step "apt-get install ./$(basename "$deb")"
env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
for f in /usr/bin/mcp-http-bridge /usr/libexec/mcp-http-bridge/velloran-coordinator-mcp \
         /usr/libexec/mcp-http-bridge/watchdog /etc/mcp-http-bridge/demo.env \
         /lib/systemd/system/mcp-http-bridge@.service /lib/systemd/system/mcp-http-bridge-watchdog@.service \
         /lib/systemd/system/mcp-http-bridge-watchdog@.timer /usr/lib/sysusers.d/mcp-http-bridge.conf \
         /usr/share/doc/mcp-http-bridge/README.md /usr/share/doc/mcp-http-bridge/docs/settings.md \
         /usr/share/doc/mcp-http-bridge/docs/deployment.md /usr/share/doc/mcp-http-bridge/docs/operations.md \
         /usr/share/doc/mcp-http-bridge/examples/nginx/mcp-http-bridge.conf \
         /usr/share/doc/mcp-http-bridge/examples/nginx/mcp-http-bridge-scale-out.conf \
         /usr/share/doc/mcp-http-bridge/examples/prometheus/prometheus.yml \
         /usr/share/doc/mcp-http-bridge/examples/prometheus/alerts.yml; do
  [[ -e $f ]] || fail "not installed: $f"
done
getent passwd mcp-http-bridge >/dev/null || fail "the package did not create its user"
# The postinst starts and enables nothing.
if [[ -e /etc/systemd/system/multi-user.target.wants/mcp-http-bridge@demo.service ]]; then
  fail "the package enabled an instance"
fi

step "systemd-analyze verify (static: systemd is not PID 1 here)"
verify_out=$(cd / && systemd-analyze verify mcp-http-bridge@demo.service mcp-http-bridge-watchdog@demo.service \
  mcp-http-bridge-watchdog@demo.timer 2>&1) || fail "systemd-analyze verify failed: $verify_out"
[[ -z $verify_out ]] || fail "systemd-analyze verify reports: $verify_out"
echo "no finding"

step "the installed service, as its user, from the installed paths and the example environment file"
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
workdir=$tmp/work
mkdir "$workdir"
chown mcp-http-bridge: "$workdir"
chmod 755 "$tmp"
# The example file's settings with this test's port, in a process group of its own (setsid), so
# that the service and its MCP server are stopped together.
# shellcheck disable=SC1091
mapfile -t env_vars < <(set -a; . /etc/mcp-http-bridge/demo.env; env | grep -E '^(MCP_SERVER_PATH|BRIDGE_LISTEN_HOST)=')
printf '%s\n' "${env_vars[@]}" | grep -qx 'BRIDGE_LISTEN_HOST=127.0.0.1' || fail "the example environment file does not listen on 127.0.0.1"
(cd "$workdir" && exec env "${env_vars[@]}" PORT="$port" setsid runuser -u mcp-http-bridge -- /usr/bin/mcp-http-bridge \
  >"$tmp/stdout" 2>"$tmp/stderr") &
svc_pid=$!
for _ in $(seq 100); do
  grep -q 'HTTP bridge listening on port' "$tmp/stderr" 2>/dev/null && curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.1
done

status() { curl -s -o "$tmp/body" -w '%{http_code}' "$@"; }
check() {  # name, expected status, expected start of the body, curl arguments...
  local name=$1 want=$2 prefix=$3 got
  shift 3
  got=$(status "$@")
  [[ $got == "$want" ]] || fail "$name: status $got, body $(head -c 300 "$tmp/body"); stderr: $(tail -5 "$tmp/stderr")"
  [[ $(head -c ${#prefix} "$tmp/body") == "$prefix" ]] || fail "$name: body $(head -c 300 "$tmp/body")"
  echo "ok: $name"
}
base=http://127.0.0.1:$port
check "GET /health" 200 '{"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"}' "$base/health"
check "GET /api/mcp/tools" 200 '{"tools":[' "$base/api/mcp/tools"
check "POST /api/mcp/tools/call" 200 '{"content":[{"text":"from the package"' \
  -X POST -H 'Content-Type: application/json' -d '{"name":"echo","arguments":{"text":"from the package"}}' "$base/api/mcp/tools/call"
check "GET /api/mcp/resources" 200 '{"resources":[' "$base/api/mcp/resources"
check "GET /api/mcp/resources/read" 200 '{"contents":[' "$base/api/mcp/resources/read?uri=demo%3A%2F%2Freadme"

# BRIDGE_LISTEN_HOST=127.0.0.1: the port is open on loopback only.
listening=$(ss -Hltn "sport = :$port" | awk '{print $4}')
[[ $listening == "127.0.0.1:$port" ]] || fail "listening on: $listening"
echo "ok: listens on $listening only"
grep -q '^\[' "$tmp/stdout" || fail "no access-log records on standard output"

kill -- "-$svc_pid" 2>/dev/null || true
svc_pid=

step "apt-get purge mcp-http-bridge"
env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq mcp-http-bridge >/dev/null
for f in /usr/bin/mcp-http-bridge /etc/mcp-http-bridge/demo.env /lib/systemd/system/mcp-http-bridge@.service; do
  [[ ! -e $f ]] || fail "left after purge: $f"
done
echo "package test: passed"
