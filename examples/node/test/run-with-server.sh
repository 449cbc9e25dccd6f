#!/usr/bin/env bash
# Runs the example's tests with Node's test runner against a private PulseAudio server, which
# is stopped (and its directory removed) on every exit.
#   examples/node/test/run-with-server.sh PATH_TO_VELMOR_AUDIO
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 PATH_TO_VELMOR_AUDIO" >&2; exit 2; }
work=$(mktemp -d /tmp/velmor-node-test.XXXXXX)
trap 'bash "$root/scripts/pulse-test-server.sh" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP
mkdir "$work/home"
server=$(bash "$root/scripts/pulse-test-server.sh" start "$work/server")
export "${server?}" HOME="$work/home" VELMOR_AUDIO_BINARY="$1" VELMOR_TEST_SERVER_DIR="$work/server"
node --test "$here"/*.test.js
