#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 and runs the end-to-end tests against them
# under wine, headless, in a wine prefix of its own that is removed at the end.
#
#   scripts/windows-e2e.sh
#
# MHB_E2E_HOST_BUILD: the Linux build directory whose e2e_tests drive the Windows programs
# (default build/win-host-dev; configured and built when needed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh g++-mingw-w64-x86-64 wine wine64

step() { printf '\n==> %s\n' "$*"; }
host=${MHB_E2E_HOST_BUILD:-build/win-host-dev}

step "build (windows, mingw-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows
win=build/windows

step "build the test driver ($host)"
if [[ ! -f $host/CMakeCache.txt ]]; then
  cmake -S . -B "$host" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
    -DMHB_WERROR="${MHB_WERROR:-OFF}" >/dev/null
fi
cmake --build "$host" -j2 --target e2e_tests

# A private, headless wine prefix. A persistent wineserver and the prefix's own services are
# started here, outside the tests' process groups, so a test that kills its service's group
# never takes them down with it.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/mhb-wine-XXXXXX")
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

step "wine prefix $WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

# Not run under wine, and why (WindowsBuild.* covers the same paths with Windows' texts):
#   DemoServer.*                                  drives the Linux demo server through the
#                                                 POSIX platform layer, not the service
#   Startup.DirectoryAsServerFailsAtLaunch        expects POSIX's "permission denied"
#   Startup.HTTPServerFailureStopsServerAndExits  expects POSIX's "address already in use"
#   AdminListener.FailsTheStartUpLikeTheMainListener  the same text, for the admin address
#   Startup.MissingServerIsTheOnlyOutput          its "not trimmed" case: Windows drops the
#                                                 trailing space of a file name, so that path
#                                                 names the fake server and the service starts
#   HTTPApi.CrossOriginOutcomes                   its last check reads the access log as soon as
#                                                 one record of the path is there, the preflight's,
#                                                 and under wine the refusal's record is often
#                                                 written a moment after its answer arrives
#   HostileInput.*                                counts the service's descriptors and CPU time in /proc
#   HostileInputMcp.*                             reads the service's memory in /proc and sends SIGTERM
#                                                 for a drain
#   Lifecycle.*                                   sends POSIX signals and reads process groups;
#                                                 the console control events and the job object
#                                                 have no driver under wine here
#   MCPEndpointSessions.ADrainEndsOpenStreamsAtItsStart  starts its drain with SIGTERM, as Lifecycle.*
#   AdminListener.APing*                          stops the MCP server with SIGSTOP, which a Windows
#                                                 process under wine does not obey
skip='^(DemoServer\.|HostileInput\.|HostileInputMcp\.|Lifecycle\.|MCPEndpointSessions\.ADrainEndsOpenStreamsAtItsStart$|Startup\.(DirectoryAsServerFailsAtLaunch|HTTPServerFailureStopsServerAndExits|MissingServerIsTheOnlyOutput)$|AdminListener\.FailsTheStartUpLikeTheMainListener$|AdminListener\.APing|HTTPApi\.CrossOriginOutcomes$)'

step "end-to-end tests against the Windows build, under wine"
export MHB_E2E_LAUNCHER=wine
export MHB_E2E_BRIDGE_BIN=$root/$win/mcp-http-bridge/mcp-http-bridge.exe
export MHB_E2E_FAKE_SERVER_BIN=$root/$win/tests/fake-mcp-server/fake-mcp-server.exe
export MHB_E2E_DEMO_SERVER_BIN=$root/$win/mcp-server/velloran-coordinator-mcp.exe
# Everything is slower under wine, and a few tests keep only a second or two between a time-out
# and the event that must miss it: a test that fails gets one more run.
ctest --test-dir "$host" -L '^e2e_tests$' -E "$skip" -j2 --output-on-failure --timeout 300 --no-tests=error \
  --repeat until-pass:2
