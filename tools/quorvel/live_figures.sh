#!/usr/bin/env bash
# Figures of the commands on the sound card, through a private PulseAudio daemon with a null sink
# (as the tests use it): latency from the start of playing to the printed message, the CPU that
# listen takes per second of sound, and losses while other processes burn every core.
#
#   tools/quorvel/live_figures.sh [BUILD_DIR]      (default build; N=10 sends per figure)
#   SHORT=1 N=2 tools/quorvel/live_figures.sh BUILD_DIR   (the latency table alone; exits 1 when a
#                                                   send is not heard: the test command's smoke run)
#
# The time a sound begins to leave the device is the time on the "plays" line of send (printed
# when its first sample leaves, by the device's output time); the time of the message is when its
# line reaches this script from listen's standard output.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quorvel=$build/tools/quorvel/quorvel
n=${N:-10}
short=${SHORT:-0}
. "$root/tests/audio/pulse_daemon.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel_figures_XXXXXX")
burners=()
cleanup() {
  local p
  for p in "${burners[@]}"; do kill "$p" 2>/dev/null; done
  pulse_stop "${pulse_pid:-}"
  rm -rf "$work"
}
trap cleanup EXIT
pulse_prepare "$work"
pulse_start "$XDG_RUNTIME_DIR" "$work/pulse.log" || {
  echo "cannot start PulseAudio: $pulse_reason"
  # The smoke run is skipped (77) where no daemon can start, unless it must run (CI).
  if [ "$short" = 1 ] && [ -z "${CI:-}" ] && [ "${QUORVEL_AUDIO_REQUIRED:-0}" != 1 ]; then exit 77; fi
  exit 1
}
missed=0

seconds_of_day() {  # HH:MM:SS.fraction -> seconds
  awk -F: '{ printf "%.3f\n", $1 * 3600 + $2 * 60 + $3 }' <<<"$1"
}

# One listener for a run of sends; each line it prints is stamped on arrival.
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$(date +%T.%N)" "$line"; done
}
start_listener() {
  "$quorvel" listen --seconds 3600 2>"$work/listen.err" > >(stamp >"$work/heard") &
  listener=$!
  for _ in $(seq 100); do
    grep -q listening "$work/listen.err" && return 0
    sleep 0.1
  done
  return 1
}
stop_listener() {
  # SIGTERM: a script's background jobs ignore SIGINT.
  kill -TERM "$listener" 2>/dev/null
  wait "$listener" 2>/dev/null
  sleep 0.3  # the stamping loop writes the last lines
}

# latency MODE: n sends of the same message, each after the last was heard; prints the figures.
latency() {
  local mode=$1 text="latency"
  : >"$work/heard"
  start_listener || { echo "listen did not start"; return 1; }
  local i lat=() len=""
  for i in $(seq "$n"); do
    "$quorvel" send "$text $i" --mode "$mode" 2>"$work/send.err" >/dev/null
    sleep 0.5
    local plays heard
    plays=$(grep -m1 ' plays ' "$work/send.err" | awk '{print $1}')
    len=$(grep -m1 ' plays ' "$work/send.err" | sed 's/.*, \([0-9.]*\) s$/\1/')
    # listen's line ends in ": TEXT" after the message's kind, size, mode and frames.
    heard=$(grep -m1 " message, .*: $text $i\$" "$work/heard" | awk '{print $1}')
    if [ -z "$plays" ] || [ -z "$heard" ]; then
      echo "send $i: not heard"
      missed=$((missed + 1))
      continue
    fi
    lat+=("$(awk -v h="$(seconds_of_day "$heard")" -v p="$(seconds_of_day "$plays")" \
      'BEGIN { printf "%.3f", h - p }')")
  done
  stop_listener
  printf '%s\n' "${lat[@]}" | sort -n | awk -v mode="$mode" -v len="$len" -v n="$n" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print mode ": nothing heard"; exit }
      printf "| %s | %s s | %.3f s | %.3f to %.3f s | %.3f s | %d/%d |\n", mode, len,
        v[int((NR + 1) / 2)], v[1], v[NR], v[int((NR + 1) / 2)] - len, NR, n
    }'
}

# cpu SECONDS [MODE...]: listen's user and system CPU for that much sound, with and without sends.
cpu() {
  local seconds=$1 busy=$2
  local sender=""
  if [ "$busy" = busy ]; then
    (while :; do "$quorvel" send "keep it busy" --mode phase >/dev/null 2>&1; done) &
    sender=$!
  fi
  local out
  out=$( { TIMEFORMAT='%U %S'; time "$quorvel" listen --seconds "$seconds" >/dev/null 2>&1; } 2>&1)
  [ -n "$sender" ] && { kill "$sender"; wait "$sender" 2>/dev/null; }
  awk -v s="$seconds" -v busy="$busy" '{ printf "| %s | %d s | %.2f s + %.2f s | %.2f ms |\n",
    busy, s, $1, $2, ($1 + $2) / s * 1000 }' <<<"$out"
}

# threads: listen's CPU by thread over 20 s of quiet listening, after 2 s of start-up.
threads() {
  "$quorvel" listen --seconds 30 >/dev/null 2>&1 &
  local pid=$! t
  sleep 2
  for t in /proc/"$pid"/task/*; do echo "$(basename "$t") $(cut -d' ' -f14,15 "$t/stat")"; done \
    >"$work/before"
  sleep 20
  for t in /proc/"$pid"/task/*; do echo "$(basename "$t") $(cut -d' ' -f14,15 "$t/stat") \
    $(cat "$t/comm")"; done >"$work/after"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
  # Clock ticks of user and system time, 100 a second on Linux: ticks / 20 s * 10 = ms per s.
  join "$work/before" "$work/after" | awk -v hz="$(getconf CLK_TCK)" '
    { ms = ($4 + $5 - $2 - $3) / hz / 20 * 1000; printf "| %s (thread %d) | %.1f ms |\n", $6,
      NR, ms; total += ms }
    END { printf "| all | %.1f ms |\n", total }'
}

# drops BURNERS: n sends heard by one listener while BURNERS busy loops run at the same priority.
drops() {
  local count=$1 i
  for i in $(seq "$count"); do
    (while :; do :; done) &
    burners+=($!)
  done
  : >"$work/heard"
  start_listener || { echo "listen did not start"; return 1; }
  local under=0
  for i in $(seq "$n"); do
    "$quorvel" send "load $i " --mode pulse >/dev/null 2>"$work/send.err"
    grep -qE "underrun|underflow" "$work/send.err" && under=$((under + 1))
  done
  sleep 1
  stop_listener
  local p
  for p in "${burners[@]}"; do kill "$p" 2>/dev/null; done
  burners=()
  local heard over
  heard=$(grep -c " message, .*: load " "$work/heard")
  over=$(grep -cE "input overrun|input overflow" "$work/listen.err")
  printf '| %d busy loops (%d cores) | %d/%d | %d | %d |\n' "$count" "$(nproc)" "$heard" "$n" \
    "$over" "$under"
}

echo "## Latency from the start of playing to the printed message ($n sends a mode)"
echo
echo "| mode | sound | median | range | after the sound's end (median) | heard |"
echo "|---|---|---|---|---|---|"
latency pulse
latency phase
if [ "$short" = 1 ]; then
  [ "$missed" = 0 ] || { echo "$missed send(s) not heard"; exit 1; }
  exit 0
fi
echo
echo "## CPU of listen (both receivers) per second of sound"
echo
echo "| sounds | length | user + system | per second of sound |"
echo "|---|---|---|---|"
cpu 60 quiet
cpu 60 busy
echo
echo "By thread, quiet (the first is the engine thread; PortAudio's callback threads and the"
echo "PulseAudio client's threads follow in the order they started):"
echo
echo "| thread | CPU per second of sound |"
echo "|---|---|"
threads
echo
echo "## Losses while other processes burn the cores ($n pulse-mode sends)"
echo
echo "PulseAudio with ordinary threads, as in the tests:"
echo
echo "| load | heard | listen's overrun warnings | sends with underrun warnings |"
echo "|---|---|---|---|"
drops 0
drops "$(nproc)"
drops $(($(nproc) * 2))
pulse_stop "$pulse_pid"
pulse_start "$XDG_RUNTIME_DIR" "$work/pulse-rt.log" realtime || {
  echo "cannot start PulseAudio with real-time threads: $pulse_reason"
  exit 1
}
echo
echo "PulseAudio with real-time threads, as a desktop runs it:"
echo
echo "| load | heard | listen's overrun warnings | sends with underrun warnings |"
echo "|---|---|---|---|"
drops "$(nproc)"
drops $(($(nproc) * 2))
