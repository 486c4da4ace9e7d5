#!/usr/bin/env bash
# Builds the console (web/) into web/dist: `npm ci` when web/package-lock.json changed since the
# last install, then the type check and `vite build`. Exits 3 without building when Node.js 20.19
# or later or npm is missing, after saying how to get them.
# The console is then served by: web/node_modules/.bin/vite preview --strictPort --logLevel warn
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/web"

if ! command -v node >/dev/null || ! command -v npm >/dev/null ||
  ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "console: needs Node.js 20.19 or later and npm (found: node $(node --version 2>/dev/null || echo none), npm $(npm --version 2>/dev/null || echo none))." >&2
  echo "console: install Node.js 20.19 or later with its npm (Debian 12's own nodejs package, 18, is too old for Vite), then run this again." >&2
  exit 3
fi

# shellcheck source=lib/npm-ci-locked.sh
source "$root/scripts/lib/npm-ci-locked.sh"
npmCiLocked "$root/web" >&2
node_modules/.bin/tsc --noEmit
node_modules/.bin/vite build --logLevel warn
