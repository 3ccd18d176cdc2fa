#!/usr/bin/env bash
# The main job: builds the library and the quorvel tool, then shows what the engine does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/tools/quorvel/quorvel ]; then
  # Without arguments: two phones in pulse mode in an ordinary room (noise 12 dB below the
  # sound, one wall reflection, clocks 40 ppm apart, each phone hearing itself).
  [ $# -gt 0 ] || set -- --snr 12 --echo 9:-12 --ppm 40 --self-echo -10
  exec build/tools/quorvel/quorvel simulate "$@"
fi
echo "Built build/libQuorvel.so and the engine core."
