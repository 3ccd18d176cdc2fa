#!/usr/bin/env bash
# How well the tool's rate conversion serves the receivers: recordings of simulated rooms (and the
# golden corpus's recordings) are brought to 48000 Hz with sox's very-high-quality converter, and
# the good frames decoded from them are counted, next to those decoded from the 44100 Hz originals.
# Then the instructions of decoding a 48 kHz stereo minute against the same minute at 44100 Hz
# mono (callgrind, whole process, the first 2 s of each subtracted as callgrind_cost.sh does;
# make_inputs.sh makes the minute).
# Usage: rate_quality.sh QUORVEL_BINARY WORK_DIRECTORY INPUT_DIRECTORY
set -euo pipefail
quorvel=$(realpath "${1:?usage: rate_quality.sh QUORVEL_BINARY WORK_DIRECTORY INPUT_DIRECTORY}")
work=${2:?usage: rate_quality.sh QUORVEL_BINARY WORK_DIRECTORY INPUT_DIRECTORY}
inputs=$(realpath "${3:?usage: rate_quality.sh QUORVEL_BINARY WORK_DIRECTORY INPUT_DIRECTORY}")
corpus=$(realpath "$(dirname "$0")/../../tests/golden")
mkdir -p "$work"
cd "$work"

if [ ! -e .made ]; then
  for f in "$corpus"/*.flac; do cp "$f" "$(basename "${f%.flac}").orig.flac"; done
  for seed in 1 2 3 4 5 6 7 8 9 10; do
    # A failed conversation still leaves its recording (and a non-zero exit status).
    "$quorvel" simulate --mode pulse --snr 0 --seed "$seed" -q --record "pulse$seed.orig.wav" >/dev/null || true
    # A failed conversation still leaves its recording (and a non-zero exit status).
    "$quorvel" simulate --mode phase --snr 3 --seed "$seed" -q --record "phase$seed.orig.wav" >/dev/null || true
  done
  for f in *.orig.*; do sox -D "$f" "${f%%.orig.*}.48k.wav" rate -v 48000 2>/dev/null; done
  sox -D "$inputs/mixed-60s.wav" -r 48000 -c 2 minute-48k.wav rate -v
  sox -D "$inputs/mixed-2s.wav" -r 48000 -c 2 start-48k.wav rate -v
  touch .made
fi

good() {
  local n=0 c
  for f in "$@"; do
    c=$("$quorvel" decode --no-progress --frames --json --mode both "$f" | grep -c '"good"' || true)
    n=$((n + c))
  done
  echo "$n"
}
echo "good frames: $(good ./*.orig.*) from $(ls ./*.orig.* | wc -l) recordings at 44100 Hz," \
  "$(good ./*.48k.wav) from the same at 48000 Hz"

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=cg.out "$quorvel" decode --no-progress "$1" \
    >/dev/null 2>cg.log
  sed -n 's/^==[0-9]*== Collected : //p' cg.log
}
mono=$(($(instructions "$inputs/mixed-60s.wav") - $(instructions "$inputs/mixed-2s.wav")))
stereo=$(($(instructions minute-48k.wav) - $(instructions start-48k.wav)))
echo "decode instructions, 58 s: $mono at 44100 Hz mono, $stereo at 48000 Hz stereo:" \
  "$(echo "scale=2; $stereo / $mono" | bc)x"
