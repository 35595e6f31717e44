#!/usr/bin/env bash
# Builds the front end into the folder given, for the C++ build that embeds it; with --deps-only it only makes sure
# the packages are installed (for the unit tests). Installs the locked packages (npm ci) only when node_modules is
# missing or package-lock.json changed since the last install.
set -euo pipefail
out=${1:?usage: build-dist.sh <output folder> | --deps-only}
cd "$(dirname "$0")"

major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if ((major < 20)); then
  echo "front end: Node.js 20 or later is needed (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# Several build trees share this node_modules: one install or build at a time.
exec 9>.build.lock
flock 9

stamp=node_modules/.vlx-package-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || $(<"$stamp") != "$want" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi

[[ $out == --deps-only ]] && exit 0
VLX_DIST_DIR=$out npm run --silent build -- --logLevel warn
