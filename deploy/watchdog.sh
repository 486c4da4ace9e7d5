#!/bin/bash
# Readiness probe of one instance, run by mcp-http-bridge-watchdog@<name>.service:
#   watchdog <name>
# GET /api/mcp/tools must answer 200 within WATCHDOG_TIMEOUT seconds (default 15: a call waits
# at most 10 s for the MCP server). After WATCHDOG_TRIES failed probes in a row (default 3),
# WATCHDOG_INTERVAL seconds apart (default 5), mcp-http-bridge@<name> is restarted. An instance
# that is not running is left alone: stopping one is the operator's choice.
# PORT and BRIDGE_LISTEN_HOST come from the instance's environment file.
set -euo pipefail

instance=${1:?usage: watchdog <instance name>}
unit="mcp-http-bridge@$instance.service"
port=${PORT:-8095}
host=${BRIDGE_LISTEN_HOST:-127.0.0.1}
tries=${WATCHDOG_TRIES:-3}
interval=${WATCHDOG_INTERVAL:-5}
limit=${WATCHDOG_TIMEOUT:-15}

if ! systemctl is-active --quiet "$unit"; then
  exit 0
fi

# One request over bash's own TCP client (no extra package needed); true on a 200 status line.
probe() {
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  timeout "$limit" bash -c '
    exec 3<>"/dev/tcp/$1/$2" || exit 1
    printf "GET /api/mcp/tools HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" >&3
    IFS= read -r status <&3 || exit 1
    [[ $status == "HTTP/1."[01]" 200 "* ]]
  ' probe "$host" "$port" 2>/dev/null
}

for ((i = 1; i <= tries; i++)); do
  if probe; then
    exit 0
  fi
  if ((i < tries)); then
    sleep "$interval"
  fi
done
echo "$unit: GET /api/mcp/tools on $host:$port failed $tries times in a row; restarting it" >&2
systemctl restart "$unit"
