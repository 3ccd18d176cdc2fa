#!/usr/bin/env bash
# Sounds without a message (white noise, espeak-ng speech, synthetic music), SECONDS_EACH (600)
# seconds each, decoded by both profiles: deliveries, good frames and bad-CRC verdicts, scaled to
# one hour. SOUNDS=dir keeps the generated sounds there and reuses them on the next run (an hour
# of each is about 320 MB).
#   SECONDS_EACH=600 tools/channel_sweep/quiet_hours.sh
#   SECONDS_EACH=3600 SOUNDS=/tmp/quiet nice tools/channel_sweep/quiet_hours.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
Q=${Q:-build/tools/quorvel/quorvel}
PY=${PY:-/usr/bin/python3}
S=${SECONDS_EACH:-600}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sounds=${SOUNDS:-$work}
mkdir -p "$sounds"
echo "| sound ($S s each, per hour) | exact deliveries | exact bad frames | robust deliveries | robust bad frames |"
echo "|---|---|---|---|---|"
for kind in noise speech music; do
  wav="$sounds/$kind.$S.wav"
  if [ ! -s "$wav" ]; then
    "$PY" "$here/channels.py" "$kind:$S" 1 "$wav.part" && mv "$wav.part" "$wav" || exit 1
  fi
  printf "| %s |" "$kind"
  for profile in exact robust; do
    out=$("$Q" decode --receiver "$profile" --json --frames --all --no-progress "$wav" |
      "$PY" "$here/decoded.py")
    d=$(grep -c "^message " <<<"$out")
    b=$(grep -c "^bad" <<<"$out")
    printf " %s | %s |" "$(awk -v n="$d" -v s="$S" 'BEGIN{printf "%.0f", n*3600/s}')" \
      "$(awk -v n="$b" -v s="$S" 'BEGIN{printf "%.0f", n*3600/s}')"
  done
  echo
done
