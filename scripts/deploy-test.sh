#!/usr/bin/env bash
# Deployment tests, on the release build (built when missing): builds the Debian package
# (scripts/package.sh), checks it with lintian, installs it with apt-get, checks the installed
# binaries for Debian's hardening flags with readelf, verifies its systemd units with
# systemd-analyze (statically: systemd is not PID 1 on the test machines), runs the
# installed service from the installed paths and purges the package (tests/deploy/package-test.sh);
# then, with node's test runner: the shipped nginx examples in front of live instances (host
# allow-list, forwarded address, body limit, what the service exposes on its own), three
# instances behind nginx under a mix with 1 % unknown resources and 1 % bad bodies for 30 s (none
# left out, a third each) and losing an instance and an MCP server under load (prints its counts),
# and the watchdog's probe. Everything listens on 127.0.0.1 and is stopped at the end.
# Installs what is missing (lintian, nginx, dpkg-dev, systemd, nodejs, iproute2, curl,
# binutils); runs as root (apt-get).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
step() { printf '\n==> %s\n' "$*"; }
[[ $(id -u) -eq 0 ]] || exec sudo "$0" "$@"

# Debian packages, only those whose program is missing.
missing=()
command -v lintian >/dev/null || missing+=(lintian)
[[ -x /usr/sbin/nginx ]] || missing+=(nginx)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v systemd-analyze >/dev/null || missing+=(systemd)
command -v node >/dev/null || missing+=(nodejs)
command -v ss >/dev/null || missing+=(iproute2)
command -v curl >/dev/null || missing+=(curl)
command -v readelf >/dev/null || missing+=(binutils)
if ((${#missing[@]} > 0)); then
  step "install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Keep the nginx package from starting the system-wide nginx on port 80.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

step "package (scripts/package.sh)"
deb=$(scripts/package.sh | tail -1)
step "package test: $(basename "$deb")"
tests/deploy/package-test.sh "$deb"

step "deployment tests ($(node --version), $(/usr/sbin/nginx -v 2>&1))"
cd tests/deploy
# One file after the other (the scale-out test wants the machine to itself), with flags that
# Debian's Node.js 18 knows as well.
failed=0
for t in security.test.js scale-out.test.js rolling-restart.test.js watchdog.test.js; do
  node --test --test-reporter=tap "$t" || failed=1
done
exit "$failed"
