#!/usr/bin/env bash
# Channel sweep: 20-byte messages encoded by `quorvel encode`, passed through channels made with
# sox, numpy, opusenc/opusdec and espeak-ng (tools/channel_sweep/channels.py) and the channel
# simulator's reflections and rooms (sim_channel, as `quorvel simulate --echo/--room`), decoded by both
# receiver profiles (`quorvel decode --receiver exact|robust`); prints a Markdown table of the
# trials in which every message of the trial was delivered, and the wrong deliveries (a message
# that was not sent).
#   N=20 tools/channel_sweep/sweep_channels.sh            all rows, 20 trials a point
#   ROWS="white:0 reverb:50" N=5 tools/channel_sweep/sweep_channels.sh
# Q=path/to/quorvel, SIM=path/to/sim_channel, JOBS=parallel trials (2).
# MIN_ROBUST=k: a check instead of a survey (the test command's small sweep): the script fails
# when a robust cell delivers fewer than k trials, fewer than its exact cell minus one, or any
# cell has a wrong delivery.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
Q=${Q:-build/tools/quorvel/quorvel}
SIM=${SIM:-$(dirname "$Q")/../sim/sim_channel}
N=${N:-20}
JOBS=${JOBS:-2}
MODES=${MODES:-"pulse phase"}
PY=${PY:-/usr/bin/python3}
MIN_ROBUST=${MIN_ROBUST:-}
failed=""
for tool in "$Q" "$SIM" sox opusenc opusdec espeak-ng "$PY"; do
  command -v "$tool" >/dev/null || { echo "sweep_channels: $tool not found (scripts/setup.sh installs the packages)" >&2; exit 1; }
done
"$PY" -c 'import numpy' 2>/dev/null || { echo "sweep_channels: numpy not found for $PY (scripts/setup.sh installs python3-numpy)" >&2; exit 1; }

# Row: a label for the table, the channel, and the messages sent (short: one 20-byte message;
# long: one of 200 bytes; two: two 20-byte messages 0.3 s apart).
DEFAULT_ROWS="clean white:3 white:0 white:-3 white:-6 white:-9 low8k:-20 low8k:-30 low8k:-40
low4k:-20 speech:-20 tones:-20 reverb:50 reverb:80 opus:24 opus:32 ppm:-1000 ppm:1000
ppm:-1000/long ppm:1000/long echo:20/two quiet:50 quiet:55 quiet:60 reflect:2:-3 reflect:5:-3
reflect:10:-3 reflect:14:-3 reflect:3:-6 reflect:7:-6 reflect:10:-6 room:10:2 room:30:2 room:60:2"
ROWS=${ROWS:-$DEFAULT_ROWS}

SHORT="Hello, twenty bytes!"
SECOND="Second message, 20 b"
LONG=$(printf 'Two hundred bytes of text make a long frame: %.0s' 1 2 3 4 5 | head -c 200)
hexof() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One trial: prints "exactOk robustOk exactWrong robustWrong".
trial() {
  local mode=$1 row=$2 seed=$3 dir
  dir="$work/$mode.$seed.$RANDOM$RANDOM"
  mkdir -p "$dir"
  local channel=${row%%/*} set=short
  [[ $row == */* ]] && set=${row#*/}
  local -a msgs
  case $set in
    short) msgs=("$SHORT") ;;
    long) msgs=("$LONG") ;;
    two) msgs=("$SHORT" "$SECOND") ;;
  esac
  local -a files=()
  local i=0
  for m in "${msgs[@]}"; do
    # The frame identifier comes from the trial's seed: trials differ from each other (the
    # clock's identifier is the same for every trial encoded within one second) and repeat.
    "$Q" encode --mode "$mode" --seed "$((seed * 16 + i))" -o "$dir/m$i.wav" "$m" 2>/dev/null ||
      { echo "encode failed" >&2; return 1; }
    # Reflections and rooms: the simulator's, on each sound with its tail.
    case $channel in
      reflect:* | room:*)
        local how=--echo
        [[ $channel == room:* ]] && how=--room
        sox "$dir/m$i.wav" -t raw - | "$SIM" "$how" "${channel#*:}" --seed "$seed" |
          sox -t raw -r 44100 -e signed -b 16 -c 1 - "$dir/r$i.wav" || return 1
        mv "$dir/r$i.wav" "$dir/m$i.wav" ;;
    esac
    files+=("$dir/m$i.wav")
    i=$((i + 1))
  done
  case $channel in reflect:* | room:*) channel=clean ;; esac
  "$PY" "$here/channels.py" "$channel" "$seed" "$dir/ch.wav" "${files[@]}" || return 1
  local out=""
  for profile in exact robust; do
    local got ok=1 wrong=0
    got=$("$Q" decode --receiver "$profile" --json --no-progress "$dir/ch.wav" |
      "$PY" "$here/decoded.py" | sed -n 's/^message //p')
    for m in "${msgs[@]}"; do grep -qx "$(hexof "$m")" <<<"$got" || ok=0; done
    while read -r h; do
      [ -z "$h" ] && continue
      local known=0
      for m in "${msgs[@]}"; do [ "$h" = "$(hexof "$m")" ] && known=1; done
      [ $known -eq 0 ] && wrong=$((wrong + 1))
    done <<<"$got"
    out="$out $ok $wrong"
  done
  rm -rf "$dir"
  echo "$out"
}
export -f trial hexof
export Q SIM PY here work SHORT SECOND LONG

label() {
  case $1 in
    clean) echo "clean" ;;
    white:*) echo "white noise, SNR ${1#white:} dB" ;;
    low8k:*) echo "noise below 8 kHz, $((-${1#low8k:})) dB over the sound" ;;
    low4k:*) echo "noise below 4 kHz, $((-${1#low4k:})) dB over the sound" ;;
    speech:*) echo "speech (espeak-ng), $((-${1#speech:})) dB over the sound" ;;
    reverb:*) echo "sox reverb ${1#reverb:}" ;;
    opus:*) echo "opus ${1#opus:} kbit/s" ;;
    ppm:*/long) local p=${1#ppm:}; echo "clock ${p%/long} ppm, 200-byte message" ;;
    ppm:*) echo "clock ${1#ppm:} ppm, 20-byte message" ;;
    echo:*/two) local s=${1#echo:}; echo "two messages 0.3 s apart, 12 ms reflection at -9 dB, SNR ${s%/two} dB" ;;
    quiet:*) echo "far phone: ${1#quiet:} dB quieter, white noise 20 dB below it" ;;
    reflect:*) local r=${1#reflect:}; echo "one reflection ${r%%:*} ms, ${r#*:} dB" ;;
    room:*) local r=${1#room:}; echo "small room, decay ${r%%:*} ms, direct-to-reflected ${r#*:} dB" ;;
    tones:*) echo "music-like noise (pink + held tones), $((-${1#tones:})) dB over the sound" ;;
    *) echo "$1" ;;
  esac
}

printf "| channel (N=%s) |" "$N"
for mode in $MODES; do printf " %s exact | %s robust |" "$mode" "$mode"; done
echo
printf "|---|"
for mode in $MODES; do printf -- "---|---|"; done
echo
for row in $ROWS; do
  printf "| %s |" "$(label "$row")"
  for mode in $MODES; do
    res=$(seq 1 "$N" | xargs -P "$JOBS" -I{} bash -c "trial $mode $row {}")
    read -r eo ew ro rw < <(awk '{eo+=$1; ew+=$2; ro+=$3; rw+=$4} END {print eo+0, ew+0, ro+0, rw+0}' <<<"$res")
    ewn=""; rwn=""
    [ "$ew" -gt 0 ] && ewn=" ($ew wrong)"
    [ "$rw" -gt 0 ] && rwn=" ($rw wrong)"
    printf " %s%s | %s%s |" "$eo" "$ewn" "$ro" "$rwn"
    if [ -n "$MIN_ROBUST" ] && { [ "$ro" -lt "$MIN_ROBUST" ] || [ "$ro" -lt $((eo - 1)) ] ||
      [ "$ew" -gt 0 ] || [ "$rw" -gt 0 ]; }; then
      failed="$failed $mode/$row"
    fi
  done
  echo
done
if [ -n "$failed" ]; then
  echo "sweep_channels: robust below $MIN_ROBUST of $N or below exact - 1, or a wrong delivery:$failed" >&2
  exit 1
fi
