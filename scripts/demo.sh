#!/usr/bin/env bash
# The main job: builds the library and the quorvel tool, then shows what the engine does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/tools/quorvel/quorvel ]; then
  exec build/tools/quorvel/quorvel simulate "$@"
fi
echo "Built build/libQuorvel.so and the engine core."
