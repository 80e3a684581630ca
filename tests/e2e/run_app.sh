#!/bin/sh
# Runs a command against a fresh X display (Xvfb), with a private HOME, every log line echoed to
# standard output (ORVANE_TEE) and a time limit. The command is the application itself, or a
# driver that starts it (it inherits DISPLAY and HOME).
#
#   run_app.sh [--time-limit SECONDS] COMMAND [ARGS...]
#
# The private HOME is removed afterwards unless ORVANE_E2E_KEEP_HOME is set. Exit status: the
# command's, or 124 when the time limit ran out.
set -eu

limit=${ORVANE_E2E_TIME_LIMIT:-60}
if [ "${1:-}" = "--time-limit" ]; then
  limit=$2
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [--time-limit SECONDS] COMMAND [ARGS...]" >&2; exit 2; }

home=$(mktemp -d "${TMPDIR:-/tmp}/orvane-e2e-home.XXXXXX")
cleanup() { [ -n "${ORVANE_E2E_KEEP_HOME:-}" ] || rm -rf "$home"; }
trap cleanup EXIT INT TERM

export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export ORVANE_TEE=1
# Chromium's shared memory in /tmp: a container's /dev/shm may be small.
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-dev-shm-usage}"
export QT_QPA_PLATFORM=xcb

status=0
timeout --kill-after=5 "$limit" \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@" || status=$?
exit $status
