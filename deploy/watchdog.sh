#!/bin/bash
# Readiness probe of one instance, run by mcp-http-bridge-watchdog@<name>.service:
#   watchdog <name>
# When the instance's environment file sets BRIDGE_ADMIN_ADDRESS, GET /ready on that admin
# listener must answer 200 (it answers 503 while the MCP server is down or not answering, and
# costs the MCP server nothing); otherwise GET /api/mcp/tools on the API port must answer 200.
# Either within WATCHDOG_TIMEOUT seconds (default 15: a call waits at most 10 s for the MCP
# server). After WATCHDOG_TRIES failed probes in a row (default 3), WATCHDOG_INTERVAL seconds
# apart (default 5), mcp-http-bridge@<name> is restarted. An instance that is not running is left
# alone: stopping one is the operator's choice.
# With access tokens (BRIDGE_TOKEN_FILE), the probe of /api/mcp/tools shows the file's first token;
# /ready asks for none. A token passed as a systemd credential only is the instance's own: keep
# the admin listener on then, as the example environment file does.
# PORT, BRIDGE_LISTEN_HOST, BRIDGE_ADMIN_ADDRESS and BRIDGE_TOKEN_FILE come from the instance's
# environment file.
set -euo pipefail

instance=${1:?usage: watchdog <instance name>}
unit="mcp-http-bridge@$instance.service"
port=${PORT:-8095}
host=${BRIDGE_LISTEN_HOST:-127.0.0.1}
tries=${WATCHDOG_TRIES:-3}
interval=${WATCHDOG_INTERVAL:-5}
limit=${WATCHDOG_TIMEOUT:-15}
target=/api/mcp/tools
if [[ -n ${BRIDGE_ADMIN_ADDRESS:-} ]]; then
  # host:port, an IPv6 host in brackets.
  host=${BRIDGE_ADMIN_ADDRESS%:*}
  host=${host#[}
  host=${host%]}
  port=${BRIDGE_ADMIN_ADDRESS##*:}
  target=/ready
fi

if ! systemctl is-active --quiet "$unit"; then
  exit 0
fi

# The first token of a token file, as the service reads it: a line without the white space
# around it (a CR included), blank lines skipped, a byte-order mark at the start dropped.
first_token() {
  local line first=1
  while IFS= read -r line || [[ -n $line ]]; do
    if ((first)); then line=${line#$'\xEF\xBB\xBF'}; first=0; fi
    line=${line#"${line%%[![:space:]]*}"}
    line=${line%"${line##*[![:space:]]}"}
    if [[ -n $line ]]; then
      printf '%s' "$line"
      return 0
    fi
  done <"$1"
  return 1
}
# In the environment, not on a command line, where any user's ps would show it.
WATCHDOG_TOKEN=
if [[ $target == /api/mcp/tools && -n ${BRIDGE_TOKEN_FILE:-} ]]; then
  WATCHDOG_TOKEN=$(first_token "$BRIDGE_TOKEN_FILE" 2>/dev/null) || WATCHDOG_TOKEN=
fi
export WATCHDOG_TOKEN

# One request over bash's own TCP client (no extra package needed); true on a 200 status line.
probe() {
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  timeout "$limit" bash -c '
    exec 3<>"/dev/tcp/$1/$2" || exit 1
    printf "GET %s HTTP/1.1\r\nHost: localhost\r\n" "$3" >&3
    if [[ -n $WATCHDOG_TOKEN ]]; then printf "Authorization: Bearer %s\r\n" "$WATCHDOG_TOKEN" >&3; fi
    printf "Connection: close\r\n\r\n" >&3
    IFS= read -r status <&3 || exit 1
    [[ $status == "HTTP/1."[01]" 200 "* ]]
  ' probe "$host" "$port" "$target" 2>/dev/null
}

for ((i = 1; i <= tries; i++)); do
  if probe; then
    exit 0
  fi
  if ((i < tries)); then
    sleep "$interval"
  fi
done
echo "$unit: GET $target on $host:$port failed $tries times in a row; restarting it" >&2
systemctl restart "$unit"
