#!/usr/bin/env bash
# The API description's checks: Redocly's lint of docs/openapi.yaml, the contract checker's own
# table, and the contract test, which checks every answer that the end-to-end suite recorded
# against the document. Installs what is missing (nodejs and npm from Debian; the npm packages
# from tests/openapi's committed lockfile) and exits non-zero when a check fails.
#
# Usage: scripts/api-contract.sh <exchanges.jsonl>
#   the file that the end-to-end suite wrote with MHB_E2E_EXCHANGES set (scripts/test.sh does so
#   for the dev build); without it, only the lint and the checker's table run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exchanges=${1:+$(realpath "$1")}
cd "$root"
step() { printf '\n==> %s\n' "$*"; }
source scripts/lib/npm-ci-locked.sh

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]} > 0)); then
  step "install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "api-contract: Node.js 20.19 or later is needed (@redocly/cli); found $(node --version)" >&2
  exit 1
fi

# npm packages, pinned by the committed package-lock.json.
npmCiLocked tests/openapi

cd tests/openapi
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
step "lint docs/openapi.yaml (@redocly/cli $(node -p 'require("./node_modules/@redocly/cli/package.json").version'))"
node_modules/.bin/redocly lint ../../docs/openapi.yaml --config redocly.yaml --format=stylish
step "the contract checker's table"
node --test --test-reporter=tap contract.test.js
if [[ -n $exchanges ]]; then
  step "contract test: the end-to-end suite's answers against docs/openapi.yaml"
  node check-exchanges.js ../../docs/openapi.yaml "$exchanges"
fi
