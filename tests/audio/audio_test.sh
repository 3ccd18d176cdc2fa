#!/usr/bin/env bash
# The commands on the sound card, through a PulseAudio daemon of their own with null sinks: send
# heard by listen in each mode (also through a 48000 Hz stereo sink), ack mode answered and
# unanswered, two chat processes holding a conversation with a long message, the Java desktop demo
# both ways, and the clear errors for a device that does not exist, no sound server, and a sound
# server that goes away mid-run.
#
#   tests/audio/audio_test.sh QUORVEL [JAVA SDK_JAR LIBQUORVEL]
#
# Where no daemon can start, the tests are skipped with the reason (exit 77); with CI set, or
# QUORVEL_AUDIO_REQUIRED=1 (scripts/test.sh sets it), that is a failure instead, and so is a
# missing JVM unless QUORVEL_AUDIO_JAVA_SKIP gives the reason (a sanitizer build).
set -uo pipefail

quorvel=$1
java=${2:-}
jar=${3:-}
library=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pulse_daemon.sh"

required=0
if [ -n "${CI:-}" ] || [ "${QUORVEL_AUDIO_REQUIRED:-0}" = 1 ]; then required=1; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel_audio_XXXXXX")
pids=()
busy=()
# busy_start: one busy loop per core, so that the commands run on a machine with no core to spare;
# busy_stop ends them again (and so does the exit).
busy_start() {
  local i
  for i in $(seq "$(nproc)"); do
    (while :; do :; done) &
    busy+=($!)
  done
}
busy_stop() {
  local p
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  busy=()
}
cleanup() {
  local p
  busy_stop
  for p in "${pids[@]}"; do pulse_stop "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cannot_run() {
  if [ "$required" = 1 ]; then
    echo "audio tests: FAILED, they must run here but cannot: $1"
    exit 1
  fi
  echo "audio tests: SKIPPED: $1"
  exit 77
}

pulse_prepare "$work"
pulse_start "$XDG_RUNTIME_DIR" "$work/pulse.log" || cannot_run "$pulse_reason"
pids+=("$pulse_pid")

passed=0
failed=0
failures=()
# run_case NAME FUNCTION: a case passes when its function returns 0; it prints what it saw when
# it fails.
run_case() {
  local name=$1
  shift
  # QUORVEL_AUDIO_ONLY=TEXT runs only the cases whose names hold TEXT (when chasing one).
  case "$name" in *"${QUORVEL_AUDIO_ONLY:-}"*) ;; *) return 0 ;; esac
  local started=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $name ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "not ok - $name ($((SECONDS - started)) s)"
  fi
}

# Shows the files of a failed step.
show() {
  local f
  for f in "$@"; do
    echo "---- $(basename "$f")"
    cut -c1-400 "$f" 2>/dev/null
  done
}

# wait_for FILE TEXT SECONDS: until FILE holds TEXT.
wait_for() {
  local i
  for i in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# background NAME COMMAND...: runs it with a time limit, output in $work/NAME.out and .err; its
# process id in bg_pid.
background() {
  local name=$1
  shift
  timeout 90 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  bg_pid=$!
}

expect() {  # expect FILE TEXT: FILE holds TEXT, or says what is missing
  grep -qF -- "$2" "$1" && return 0
  echo "missing in $(basename "$1"): $2"
  return 1
}

# --- cases -------------------------------------------------------------------------------------

devices_are_listed() {
  "$quorvel" devices >"$work/devices.out" 2>&1 || { show "$work/devices.out"; return 1; }
  expect "$work/devices.out" "default (ALSA, default input, default output)" ||
    { show "$work/devices.out"; return 1; }
}

# played_and_heard TEXT LISTENER... -- SENDER...: the listener runs in the background; once its
# standard error says it is listening, the sender plays; both must exit 0 and the listener must
# print the message ("message, N bytes...: TEXT"; the tool names its kind, mode and frames too). Their output stays in listener.* and sender.* for more checks,
# and the sender's run time in sender_ms.
played_and_heard() {
  local text=$1
  shift
  local listen_command=()
  while [ "$1" != "--" ]; do
    listen_command+=("$1")
    shift
  done
  shift
  background listener "${listen_command[@]}"
  local pid=$bg_pid
  if ! wait_for "$work/listener.err" "listening" 20; then
    kill "$pid"
    show "$work/listener.err"
    return 1
  fi
  local start
  start=$(date +%s%N)
  timeout 60 "$@" >"$work/sender.out" 2>"$work/sender.err"
  local sent=$?
  sender_ms=$((($(date +%s%N) - start) / 1000000))
  wait "$pid"
  local heard=$?
  if [ "$sent" != 0 ] || [ "$heard" != 0 ] ||
    ! expect "$work/listener.out" "message, ${#text} bytes" ||
    ! expect "$work/listener.out" ": $text"; then
    echo "sender exit $sent, listener exit $heard"
    show "$work/sender.out" "$work/sender.err" "$work/listener.out" "$work/listener.err"
    return 1
  fi
}

# send_is_heard MODE RATE [ENV...]: listen --once hears what send plays, both at RATE.
send_is_heard() {
  local mode=$1 rate=$2
  shift 2
  local text="heard in $mode mode at $rate Hz"
  played_and_heard "$text" env "$@" "$quorvel" listen --once --seconds 30 --rate "$rate" -- \
    env "$@" "$quorvel" send "$text" --mode "$mode" --rate "$rate" || return 1
  expect "$work/listener.err" "recording 'default' at $rate Hz" &&
    expect "$work/sender.err" "playing on 'default' at $rate Hz" || return 1
  # send ends when the engine hears that its sound has played: not before the sound's length.
  local length
  length=$(sed -n 's/.* plays .*, \([0-9.]*\) s$/\1/p' "$work/sender.err")
  awk -v took="$sender_ms" -v len="$length" 'BEGIN { exit !(len > 0 && took >= len * 1000) }' ||
    { echo "send took $sender_ms ms for a sound of $length s"; return 1; }
}

# The 48000 Hz stereo sink carries the stream as the tool made it: PulseAudio converts nothing.
stereo_48k_sink_carries_the_tools_stream() {
  background send env PULSE_SINK=air48 "$quorvel" send "stereo at 48k" --rate 48000
  local sender=$bg_pid format=""
  for _ in $(seq 50); do
    format=$(pactl list short sink-inputs 2>/dev/null | awk -v sink="$(pactl list short sinks |
      awk '$2 == "air48" {print $1}')" '$2 == sink {print $5, $6, $7}')
    [ -n "$format" ] && break
    sleep 0.1
  done
  wait "$sender"
  [ "$format" = "float32le 2ch 48000Hz" ] && return 0
  echo "the stream on air48: '$format'"
  show "$work/send.err"
  return 1
}

# A long message: listen fetches its three fragments with continue requests that it plays.
long_send_is_fetched_by_listen() {
  local long
  long=$(printf 'Fragments of a long message, fetched one by one. %.0s' $(seq 13) | cut -c1-600)
  played_and_heard "$long" "$quorvel" listen --once --seconds 60 -- \
    "$quorvel" send "$long" --mode phase || return 1
  [ "$(grep -c ' plays ' "$work/sender.err")" = 3 ] && return 0
  echo "send played other than three fragments"
  show "$work/sender.err"
  return 1
}

ack_mode_is_answered() {
  played_and_heard "answer me" "$quorvel" listen --once --seconds 30 --reply "got it" -- \
    "$quorvel" send "answer me" --ack 600 --retries 5 || return 1
  expect "$work/sender.out" "answer, 6 bytes: got it"
}

# file_send_is_answered MODE BYTES: send -f of a BYTES-byte file in ack mode, an opening message of
# several fragments, is answered by listen --reply once it is whole.
file_send_is_answered() {
  local mode=$1 bytes=$2
  printf 'A file of several fragments, answered when whole. %.0s' $(seq 20) | head -c "$bytes" \
    >"$work/file.txt"
  played_and_heard "$(cat "$work/file.txt")" "$quorvel" listen --once --seconds 60 \
    --reply "got it" -- "$quorvel" send -f "$work/file.txt" --mode "$mode" --ack 1000 \
    --retries 3 || return 1
  expect "$work/sender.out" "answer, 6 bytes: got it" ||
    { show "$work/sender.out" "$work/sender.err" "$work/listener.err"; return 1; }
}

unanswered_ack_mode_exits_3() {
  timeout 60 "$quorvel" send "nobody answers" --ack 200 --retries 1 >"$work/send.out" \
    2>"$work/send.err"
  local rc=$?
  [ "$rc" = 3 ] && expect "$work/send.err" "the message was not answered: Exceeded retries (1)" &&
    return 0
  echo "exit $rc"
  show "$work/send.err"
  return 1
}

# Two phones: A opens in ack mode, B answers; A sends 600 bytes (three fragments fetched by B's
# continue requests), B answers, A closes. Both hear themselves, as phones do.
#   chat_holds_a_conversation [MODE]   (default phase)
chat_holds_a_conversation() {
  local mode=${1:-phase}
  local long
  long=$(printf 'The quick brown fox jumps over the lazy dog. %.0s' $(seq 14) | cut -c1-600)
  printf 'reply\ngot it\n' >"$work/b.in"
  printf 'hello\n%s\n/close Bye!\n' "$long" >"$work/a.in"
  timeout 120 "$quorvel" chat --mode "$mode" --answer --frames <"$work/b.in" >"$work/b.out" \
    2>"$work/b.err" &
  local b=$!
  wait_for "$work/b.err" "waiting for the peer" 10 || { show "$work/b.err"; return 1; }
  timeout 120 "$quorvel" chat --mode "$mode" --ack 1000 --frames <"$work/a.in" >"$work/a.out" \
    2>"$work/a.err"
  local a_rc=$?
  wait "$b"
  local b_rc=$?
  local ok=0
  expect "$work/b.out" "< hello" || ok=1
  expect "$work/a.out" "< reply" || ok=1
  expect "$work/b.out" "< $long" || { ok=1; echo "the 600-byte message did not arrive"; }
  expect "$work/a.out" "< got it" || ok=1
  expect "$work/b.out" "< Bye!" || ok=1
  [ "$a_rc" = 0 ] && [ "$b_rc" = 0 ] || ok=1
  if [ "$ok" != 0 ]; then
    echo "chat A exit $a_rc, chat B exit $b_rc"
    show "$work/a.out" "$work/a.err" "$work/b.out" "$work/b.err"
  fi
  return $ok
}

# Three conversations as above, one after another, while every core is kept busy: each must
# complete. A conversation in which the sound server itself reported losing sound (its device ran
# dry or overflowed while its own threads were starved: the tool warns of it, and the cut sound
# fails its frame for any receiver) is held again, twice at most; one that fails without such a
# report fails the case.
chats_hold_under_full_load() {
  local mode=$1 run=1 ok=0 retries=0
  if [ -n "${QUORVEL_AUDIO_LOAD_SKIP:-}" ]; then
    echo "skipped: $QUORVEL_AUDIO_LOAD_SKIP"
    return 0
  fi
  busy_start
  while [ "$run" -le 3 ]; do
    if chat_holds_a_conversation "$mode"; then
      run=$((run + 1))
    elif [ "$retries" -lt 2 ] &&
      grep -qE "(output underflow|input overflow)\(s\) of the sound card itself" \
        "$work/a.err" "$work/b.err"; then
      retries=$((retries + 1))
      echo "run $run of 3 held again: the sound server reported lost sound"
    else
      echo "run $run of 3 failed under full load"
      ok=1
      break
    fi
  done
  busy_stop
  return $ok
}

java_demo_is_heard() {
  local text="from java in $1 mode"
  played_and_heard "$text" "$quorvel" listen --once --seconds 15 -- \
    timeout 60 "$java" -Dquorvel.library="$library" -jar "$jar" send "$text" --mode "$1"
}

java_demo_hears_send() {
  local text="to java in $1 mode"
  # The demo says it is listening once its line is open; its first block takes a moment more.
  played_and_heard "$text" "$java" -Dquorvel.library="$library" -jar "$jar" listen --once \
    --seconds 15 -- bash -c 'sleep 0.5 && exec "$@"' - "$quorvel" send "$text" --mode "$1"
}

# error_is_clear TEXT ENV... -- ARGS...: exit 1 within the time limit, with TEXT on stderr.
error_is_clear() {
  local text=$1
  shift
  local envs=()
  while [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  timeout 20 env "${envs[@]}" "$quorvel" "$@" >"$work/err.out" 2>"$work/err.err" </dev/null
  local rc=$?
  [ "$rc" = 1 ] && expect "$work/err.err" "$text" && return 0
  echo "exit $rc for quorvel $*"
  show "$work/err.err"
  return 1
}

# The sound server goes away while listen runs: a clear error and exit 1, no hang.
vanishing_server_is_an_error() {
  pulse_start "$work/run2" "$work/pulse2.log" || { echo "$pulse_reason"; return 1; }
  local second=$pulse_pid
  pids+=("$second")
  background listen env XDG_RUNTIME_DIR="$work/run2" "$quorvel" listen --seconds 60
  local listener=$bg_pid
  wait_for "$work/listen.err" "listening:" 10 || { show "$work/listen.err"; return 1; }
  sleep 0.5
  pulse_stop "$second"
  local stopped=$SECONDS
  wait "$listener"
  local rc=$? took=$((SECONDS - stopped))
  [ "$rc" = 1 ] && [ "$took" -le 10 ] && expect "$work/listen.err" "quorvel: error: audio device" &&
    return 0
  echo "exit $rc, $took s after the server stopped"
  show "$work/listen.err"
  return 1
}

# --- the run -----------------------------------------------------------------------------------

run_case "devices lists the default devices" devices_are_listed
for mode in pulse phase; do
  run_case "send in $mode mode is heard by listen --once" send_is_heard "$mode" 44100
done
for mode in pulse phase; do
  run_case "send in $mode mode is heard through the 48000 Hz stereo sink" send_is_heard "$mode" \
    48000 PULSE_SINK=air48 PULSE_SOURCE=air48.monitor
done
run_case "the 48000 Hz stereo sink gets the tool's own 48000 Hz stereo stream" \
  stereo_48k_sink_carries_the_tools_stream
run_case "a 600-byte send in phase mode is fetched by listen" long_send_is_fetched_by_listen
run_case "send --ack is answered by listen --reply" ack_mode_is_answered
for mode in pulse phase; do
  for bytes in 300 600; do
    run_case "send -f of $bytes bytes in $mode mode with --ack is answered by listen --reply" \
      file_send_is_answered "$mode" "$bytes"
  done
done
run_case "send --ack without an answer exits 3" unanswered_ack_mode_exits_3
run_case "two chats: message, reply, 600 bytes, reply, close" chat_holds_a_conversation
for mode in pulse phase; do
  run_case "two chats in $mode mode, 3 of 3 under full load" chats_hold_under_full_load "$mode"
done
if [ -n "$java" ] && [ -n "$jar" ] && [ -n "$library" ]; then
  for mode in pulse phase; do
    run_case "the Java demo's send in $mode mode is heard by listen" java_demo_is_heard "$mode"
    run_case "the Java demo's listen hears send in $mode mode" java_demo_hears_send "$mode"
  done
elif [ -n "${QUORVEL_AUDIO_JAVA_SKIP:-}" ]; then
  echo "skipped - the Java demo: $QUORVEL_AUDIO_JAVA_SKIP"
elif [ "$required" = 1 ]; then
  failed=$((failed + 1))
  failures+=("Java demo")
  echo "not ok - the Java demo: no JVM, quorvel-sdk.jar or libQuorvel.so was given"
else
  echo "skipped - the Java demo: no JVM, quorvel-sdk.jar or libQuorvel.so was given"
fi
run_case "a device that does not exist" error_is_clear \
  "no audio device is called 'no such card' or has it in its name" -- \
  send hi --device "no such card"
run_case "a device index that does not exist" error_is_clear \
  "there is no audio device with index 99" -- listen --device 99
run_case "a capture channel the device does not have" error_is_clear \
  "--channel 40 is not among them" -- listen --channel 40
mkdir -p "$work/nothing" && chmod 700 "$work/nothing"
run_case "no sound server: devices" error_is_clear "no audio device found" \
  XDG_RUNTIME_DIR="$work/nothing" -- devices
run_case "no sound server: listen" error_is_clear "no audio device found" \
  XDG_RUNTIME_DIR="$work/nothing" -- listen
run_case "the sound server stops while listen runs" vanishing_server_is_an_error

if [ "$failed" -gt 0 ]; then
  echo "failed: ${failures[*]}"
  echo "---- pulse.log (last lines)"
  tail -n 20 "$work/pulse.log"
fi
echo "audio: $passed passed, $failed failed"
[ "$failed" = 0 ]
