# shellcheck shell=bash
# A private PulseAudio daemon for the sound card tests and figures; source this file.
#
#   pulse_prepare DIR           # HOME, XDG_RUNTIME_DIR and the client settings inside DIR
#   pulse_start RUNDIR LOG [realtime]   # a daemon on RUNDIR's socket; sets pulse_pid; fails with
#                               # a reason in pulse_reason; realtime: real-time threads, as a
#                               # desktop's daemon has them (the tests' daemon has ordinary ones)
#   pulse_stop PID              # stops it (the caller's trap calls this, also after a failure)
#
# The daemon runs in the foreground of a background job (--daemonize=no), with two null sinks that
# never rewind what they were given (norewinds=1): "air" (44100 Hz stereo, the default sink, its
# monitor the default source) and "air48" (48000 Hz stereo). Every program that plays on a sink is
# heard by every program that records its monitor, itself included, as phones on one desk.
#
# As root, PulseAudio warns that it is "not intended to be run as root (unless --system is
# specified)" and then runs as a per-user daemon all the same, when HOME and XDG_RUNTIME_DIR name
# private folders (mode 0700) that root owns; no --system (which would need the pulse user, D-Bus
# and the system-wide socket) is needed.

pulse_prepare() {
  local dir=$1
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run"
  mkdir -p "$HOME/.config/pulse" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_COOKIE PULSE_RUNTIME_PATH PULSE_STATE_PATH
  # No client may start a daemon of its own (the user's, with the user's devices).
  export PULSE_CLIENTCONFIG="$dir/client.conf"
  printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"
  # One rate family, so that an idle sink never switches to 48000 Hz behind a test's back.
  printf 'default-sample-rate = 44100\nalternate-sample-rate = 44100\n' \
    >"$HOME/.config/pulse/daemon.conf"
}

pulse_start() {
  local run=$1 log=$2 realtime=no
  [ "${3:-}" = realtime ] && realtime=yes
  pulse_pid=
  if ! command -v pulseaudio >/dev/null; then
    pulse_reason="pulseaudio is not installed (Debian package pulseaudio)"
    return 1
  fi
  if ! command -v pactl >/dev/null; then
    pulse_reason="pactl is not installed (Debian package pulseaudio-utils)"
    return 1
  fi
  if ! compgen -G "/usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so" >/dev/null; then
    pulse_reason="ALSA's PulseAudio plugin is missing (Debian package libasound2-plugins)"
    return 1
  fi
  mkdir -p "$run"
  chmod 700 "$run"
  XDG_RUNTIME_DIR="$run" pulseaudio --daemonize=no -n --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --high-priority="$realtime" --realtime="$realtime" --log-target=stderr \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=air rate=44100 channels=2 norewinds=1" \
    --load="module-null-sink sink_name=air48 rate=48000 channels=2 norewinds=1" \
    2>"$log" &
  pulse_pid=$!
  for _ in $(seq 100); do
    if ! kill -0 "$pulse_pid" 2>/dev/null; then
      pulse_reason="pulseaudio exited at start: $(tail -n 3 "$log" | tr '\n' ' ')"
      pulse_pid=
      return 1
    fi
    if XDG_RUNTIME_DIR="$run" pactl info >/dev/null 2>&1; then
      XDG_RUNTIME_DIR="$run" pactl set-default-sink air &&
        XDG_RUNTIME_DIR="$run" pactl set-default-source air.monitor &&
        return 0
      pulse_reason="pactl could not set the default sink and source"
      return 1
    fi
    sleep 0.1
  done
  pulse_reason="pulseaudio did not answer within 10 s: $(tail -n 3 "$log" | tr '\n' ' ')"
  return 1
}

pulse_stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
