#!/usr/bin/env bash
# False frames in full-scale noise: white noise spread evenly over every 16-bit value (numpy's
# generator, seeded SEED, SEED+1, ... one seed an hour), HOURS hours decoded by the receivers of
# PROFILE (exact or robust, both modes). One line an hour with the good-CRC frames and the messages
# heard in it, then the totals; each frame found is printed in full.
#   PROFILE=exact HOURS=10 SEED=1 tools/channel_sweep/false_frames.sh
set -uo pipefail
Q=${Q:-build/tools/quorvel/quorvel}
PY=${PY:-/usr/bin/python3}
PROFILE=${PROFILE:-robust}
HOURS=${HOURS:-1}
SEED=${SEED:-1}
[[ -x $Q ]] || {
  echo "false_frames.sh: no quorvel at $Q (set Q)" >&2
  exit 1
}
noise_hour() {
  "$PY" -c '
import sys
import numpy as np
rng = np.random.default_rng(int(sys.argv[1]))
out = sys.stdout.buffer
for _ in range(60):  # one minute at a time
    out.write(rng.integers(-32768, 32768, 44100 * 60, dtype=np.int16).tobytes())
' "$1"
}
frames=0
messages=0
for ((h = 0; h < HOURS; h++)); do
  seed=$((SEED + h))
  out=$(noise_hour "$seed" | "$Q" decode --receiver "$PROFILE" --json --frames --no-progress -)
  f=$(grep -c '"crc":"good"' <<<"$out")
  m=$(grep -c '"type":"message"' <<<"$out")
  frames=$((frames + f))
  messages=$((messages + m))
  echo "$PROFILE seed $seed: $f good frames, $m messages"
  grep -E '"crc":"good"|"type":"message"' <<<"$out"
done
echo "$PROFILE: $HOURS h of full-scale noise, $frames good frames, $messages messages"
