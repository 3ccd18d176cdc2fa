#!/usr/bin/env bash
# Starts a private PulseAudio daemon for the page tests inside DIR and prints its process id:
# the null sink "air" is the default sink, and a source "mic" remapped from its monitor is the
# default source (a browser offers no monitor source as a microphone).
#   pulse.sh DIR      (stop it with kill PID)
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../tests/audio/pulse_daemon.sh"
pulse_prepare "$dir"
if ! pulse_start "$XDG_RUNTIME_DIR" "$dir/pulse.log" </dev/null >/dev/null; then
  echo "$pulse_reason" >&2
  exit 1
fi
if ! pactl load-module module-remap-source master=air.monitor source_name=mic >/dev/null ||
  ! pactl set-default-source mic; then
  echo "pactl could not make the remapped microphone source" >&2
  pulse_stop "$pulse_pid"
  exit 1
fi
echo "$pulse_pid"
