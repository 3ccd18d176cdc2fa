#!/usr/bin/env bash
# Cost of the receive path per input sample, both modes, each receiver profile: valgrind callgrind
# instruction counts of the whole `quorvel decode --receiver R` process on 5 s and on 15 s of a
# sound, (total15 - total5) / (10 s x 44100), which leaves out start-up and the last second of
# silence. Sounds: white noise at an RMS of -25 dBFS; and the same noise 6 dB lower under 20-byte
# messages of both modes back to back.
#   tools/channel_sweep/cost.sh            (Q=path/to/quorvel to use another build)
set -euo pipefail
Q=${Q:-build/tools/quorvel/quorvel}
for tool in "$Q" sox valgrind; do
  command -v "$tool" >/dev/null || { echo "cost: $tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$Q" encode --mode pulse -o "$work/pulse.wav" "Hello, twenty bytes!" 2>/dev/null
"$Q" encode --mode phase -o "$work/phase.wav" "Hello, twenty bytes!" 2>/dev/null
pair=()
for i in $(seq 1 12); do pair+=("$work/pulse.wav" "$work/phase.wav"); done
sox "${pair[@]}" "$work/train.wav"
for s in 5 15; do
  sox -R -n -r 44100 -c 1 -b 16 "$work/noise$s.wav" synth "$s" whitenoise vol 0.1
  sox -R -n -r 44100 -c 1 -b 16 "$work/quiet$s.wav" synth "$s" whitenoise vol 0.05
  sox -m -v 1 "$work/train.wav" -v 1 "$work/quiet$s.wav" "$work/frames$s.wav" trim 0 "$s"
done
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$Q" decode --receiver "$1" \
    --no-progress "$2" >/dev/null 2>"$work/cg.log" || true
  sed -n 's/^summary: //p' "$work/cg.out"
}
echo "| sound | profile | instructions per sample |"
echo "|---|---|---|"
for sound in noise frames; do
  for profile in robust exact; do
    a=$(instructions "$profile" "$work/${sound}5.wav")
    b=$(instructions "$profile" "$work/${sound}15.wav")
    echo "| $sound | $profile | $(( (b - a) / 441000 )) |"
  done
done
