#!/usr/bin/env bash
# Builds the WebAssembly package and serves the demo page; prints its address.
#   scripts/web.sh            PORT=9000 scripts/web.sh
set -euo pipefail
cd "$(dirname "$0")/../web"
[ -d node_modules ] || npm install --no-audit --no-fund
npm run build
exec npm run --silent demo
