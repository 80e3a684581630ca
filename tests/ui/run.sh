#!/bin/sh
# Runs one page test file (or all of them) in Chromium. The npm packages are installed from the
# lockfile when they are missing, as on a fresh clone.
set -eu
cd "$(dirname "$0")"
if [ "${1:-}" = "--install" ]; then
  [ -f node_modules/playwright-core/package.json ] || npm ci --no-audit --no-fund --loglevel=error
  exit 0
fi
[ -f node_modules/playwright-core/package.json ] || npm ci --no-audit --no-fund --loglevel=error
if [ $# -eq 0 ]; then set -- *.test.mjs; fi
exec node --test --test-concurrency=1 --test-reporter=spec "$@"
