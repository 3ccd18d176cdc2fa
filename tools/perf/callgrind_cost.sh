#!/usr/bin/env bash
# Instructions per input sample of `quorvel decode`, marginal: the whole process is counted by
# callgrind on a 60 s recording and on its first 2 s, and the difference is divided by the
# difference in samples (2646000 - 88200), so start-up, table building and the exit drop out.
# Usage: callgrind_cost.sh QUORVEL_BINARY INPUT_DIRECTORY (made by make_inputs.sh)
#        RECEIVER=exact|robust picks the receiver profile (the tool's default otherwise).
#        ENGINE=1 counts only inside the engine's feedSamples (receivers, dispatch and the tool's
#        verdict trace), leaving out the file reading and the tool's analysis of the frames heard.
set -euo pipefail
quorvel=${1:?usage: callgrind_cost.sh QUORVEL_BINARY INPUT_DIRECTORY}
in=${2:?usage: callgrind_cost.sh QUORVEL_BINARY INPUT_DIRECTORY}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

instructions() {  # mode file
  valgrind --tool=callgrind ${ENGINE:+--toggle-collect='quorvel::feedSamples*'} \
    --callgrind-out-file="$tmp/out" "$quorvel" decode \
    ${RECEIVER:+--receiver "$RECEIVER"} --mode "$1" \
    --no-progress "$2" >/dev/null 2>"$tmp/log"
  sed -n 's/^==[0-9]*== Collected : //p' "$tmp/log"
}

printf '%-6s %-6s %12s %12s %8s\n' mode input "Ir 60 s" "Ir 2 s" "per sample"
for kind in mixed noise; do
  for mode in pulse phase both; do
    [ "$kind" = noise ] && [ "$mode" != both ] && [ -z "${ALL_MODES:-}" ] && continue
    long=$(instructions "$mode" "$in/$kind-60s.wav")
    short=$(instructions "$mode" "$in/$kind-2s.wav")
    printf '%-6s %-6s %12s %12s %8.1f\n' "$mode" "$kind" "$long" "$short" \
      "$(echo "($long - $short) / (2646000 - 88200)" | bc -l)"
  done
done
