#!/bin/sh
# Runs the ESP32 flasher cross-check; its npm package is installed from the lockfile when it is
# missing, as on a fresh clone.
set -eu
cd "$(dirname "$0")"
[ -f node_modules/esptool-js/package.json ] || npm ci --no-audit --no-fund --loglevel=error >&2
exec node esp_crosscheck.mjs "$@"
