#!/usr/bin/env bash
# Phase mode in rooms: 20-byte messages encoded by `quorvel encode --mode phase`, given
# reflections by the channel simulator (sim_channel), placed 0.5 s from either end by
# channels.py with its quiet floor of white noise 30 dB below the sound, and decoded by both
# receiver profiles. Prints a Markdown table: trials delivered per profile, and wrong deliveries.
#   N=20 tools/channel_sweep/phase_room.sh
#   CELLS="echo:10:-6 room:30:2 low8k:-30 quiet:55" N=5 tools/channel_sweep/phase_room.sh
# Cells: echo:MS:DB (one reflection), room:DECAY_MS:DRR_DB (quorvel simulate --room), lowNk:SNR and
# white:SNR (channels.py's noise), quiet:DB (the sound DB quieter, white noise 20 dB below it).
# Q=path/to/quorvel, SIM=path/to/sim_channel, JOBS=parallel trials (4), MODE=phase or pulse.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
Q=${Q:-build/tools/quorvel/quorvel}
SIM=${SIM:-build/tools/sim/sim_channel}
N=${N:-20}
JOBS=${JOBS:-4}
MODE=${MODE:-phase}
PY=${PY:-/usr/bin/python3}
DEFAULT_CELLS="echo:2:-3 echo:5:-3 echo:10:-3 echo:14:-3 echo:3:-6 echo:7:-6 echo:10:-6
room:10:2 room:30:2 room:60:2 low8k:-30 low8k:-40 quiet:55 clean white:0"
CELLS=${CELLS:-$DEFAULT_CELLS}
for tool in "$Q" "$SIM" sox "$PY"; do
  command -v "$tool" >/dev/null || { echo "phase_room: $tool not found" >&2; exit 1; }
done
MSG="Hello, twenty bytes!"
HEX=$(printf '%s' "$MSG" | od -An -tx1 | tr -d ' \n')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One trial: prints "exactOk exactWrong robustOk robustWrong".
trial() {
  local cell=$1 seed=$2 dir="$work/$1.$2"
  mkdir -p "$dir"
  "$Q" encode --mode "$MODE" --seed "$((seed * 16))" -o "$dir/m.wav" "$MSG" 2>/dev/null || return 1
  local kind=${cell%%:*} arg=${cell#*:}
  local raw=(sox "$dir/m.wav" -t raw -)
  local toWav=(sox -t raw -r 44100 -e signed -b 16 -c 1 - "$dir/r.wav")
  case $kind in
    echo) "${raw[@]}" | "$SIM" --echo "$arg" --seed "$seed" | "${toWav[@]}" ;;
    room) "${raw[@]}" | "$SIM" --room "$arg" --seed "$seed" | "${toWav[@]}" ;;
    *) cp "$dir/m.wav" "$dir/r.wav" ;;
  esac
  case $kind in
    echo | room | clean) "$PY" "$here/channels.py" clean "$seed" "$dir/ch.wav" "$dir/r.wav" ;;
    quiet)
      "$PY" "$here/channels.py" white:20 "$seed" "$dir/n.wav" "$dir/r.wav"
      sox "$dir/n.wav" "$dir/ch.wav" vol "-${arg}dB" ;;
    *) "$PY" "$here/channels.py" "$cell" "$seed" "$dir/ch.wav" "$dir/r.wav" ;;
  esac || return 1
  local out=""
  for profile in exact robust; do
    local got ok=0 wrong=0
    got=$("$Q" decode --receiver "$profile" --json --no-progress "$dir/ch.wav" |
      "$PY" "$here/decoded.py" | sed -n 's/^message //p')
    while read -r h; do
      [ -z "$h" ] && continue
      if [ "$h" = "$HEX" ]; then ok=1; else wrong=$((wrong + 1)); fi
    done <<<"$got"
    out="$out $ok $wrong"
  done
  rm -rf "$dir"
  echo "$out"
}
export -f trial
export Q SIM PY MODE here work MSG HEX

echo "| $MODE, N=$N | exact | robust |"
echo "|---|---|---|"
for cell in $CELLS; do
  res=$(seq 1 "$N" | xargs -P "$JOBS" -I{} bash -c "trial $cell {}")
  read -r eo ew ro rw < <(awk '{eo+=$1; ew+=$2; ro+=$3; rw+=$4} END {print eo+0, ew+0, ro+0, rw+0}' <<<"$res")
  ewn=""; rwn=""
  [ "$ew" -gt 0 ] && ewn=" ($ew wrong)"
  [ "$rw" -gt 0 ] && rwn=" ($rw wrong)"
  echo "| $cell | $eo$ewn | $ro$rwn |"
done
