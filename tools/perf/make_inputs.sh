#!/usr/bin/env bash
# Makes the recordings the receive-cost figures in docs/performance.md are measured on:
#   mixed-60s.wav  60 s of faint white noise (about -50 dBFS) carrying four messages, two in
#                  pulse mode (at 5 s and 35 s) and two in phase mode (at 20 s and 50 s);
#   noise-60s.wav  the same noise alone;
#   mixed-2s.wav, noise-2s.wav  their first 2 s (noise only), whose cost is subtracted so that
#                  what remains is the cost per sample of the 58 s between them.
# All are 16-bit mono 44100 Hz WAV. Each message is encoded with a fixed seed (its frame
# identifier would otherwise come from the clock) and sox runs in repeatable mode without dither,
# so the files are the same on every run. Usage: make_inputs.sh QUORVEL_BINARY OUTPUT_DIRECTORY
set -euo pipefail
quorvel=$(realpath "${1:?usage: make_inputs.sh QUORVEL_BINARY OUTPUT_DIRECTORY}")
out=${2:?usage: make_inputs.sh QUORVEL_BINARY OUTPUT_DIRECTORY}
mkdir -p "$out"
cd "$out"

"$quorvel" encode --mode pulse --seed 1 -o pulse1.wav "first message, pulse mode" >/dev/null
"$quorvel" encode --mode phase --seed 2 -o phase1.wav "second message, phase mode" >/dev/null
"$quorvel" encode --mode pulse --seed 3 -o pulse2.wav "third message, pulse mode" >/dev/null
"$quorvel" encode --mode phase --seed 4 -o phase2.wav "fourth message, phase mode" >/dev/null

sox -R -D -n -r 44100 -c 1 -b 16 noise-60s.wav synth 60 whitenoise vol 0.003
sox -R -D -m -v 1 noise-60s.wav \
  -v 1 "|sox -R -D pulse1.wav -p pad 5" \
  -v 1 "|sox -R -D phase1.wav -p pad 20" \
  -v 1 "|sox -R -D pulse2.wav -p pad 35" \
  -v 1 "|sox -R -D phase2.wav -p pad 50" \
  -b 16 mixed-60s.wav trim 0 60
sox -R -D mixed-60s.wav mixed-2s.wav trim 0 2
sox -R -D noise-60s.wav noise-2s.wav trim 0 2
rm pulse1.wav phase1.wav pulse2.wav phase2.wav
