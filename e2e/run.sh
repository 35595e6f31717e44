#!/usr/bin/env bash
# Runs the browser tests against the client executable given (default: build/release/vlx-desktop-e2e), one file at a
# time (the service double has a fixed port). Results: the readable report on stdout, TAP in build/e2e.tap.
set -uo pipefail
# The executable is named relative to where the script was called from.
exe=$(realpath "${1:-$(dirname "$0")/../build/release/vlx-desktop-e2e}") || exit 1
cd "$(dirname "$0")"
root=$(cd .. && pwd)
export VLX_E2E_EXE=$exe
export VLX_E2E_SCREENS=${VLX_E2E_SCREENS:-$root/build/e2e-screens}
mkdir -p "$root/build"
exec node --test --test-concurrency=1 --test-timeout=180000 \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$root/build/e2e.tap" \
  tests/
