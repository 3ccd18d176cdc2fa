#!/usr/bin/env bash
# Builds the WebAssembly package and serves the demo page; prints its address.
#   scripts/web.sh            PORT=9000 scripts/web.sh
set -euo pipefail
cd "$(dirname "$0")/../web"
# The build and the server need none of the packages npm install fetches (those are for the tests).
npm run --silent build
exec npm run --silent demo
