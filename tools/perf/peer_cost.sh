#!/usr/bin/env bash
# Instructions per input sample of the peer modem ggwave, measured as callgrind_cost.sh measures
# quorvel decode: the whole process on a 60 s recording and on its first 2 s, the difference
# divided by the difference in samples. The recordings are those of make_inputs.sh with ggwave's
# own messages in the place of ours: the same faint noise carrying four messages (audible normal
# at 5 s and 35 s, audible fast at 20 s and 50 s), and the noise alone. ggwave runs at its native
# 44100 Hz (capture, playback and operating rate all 44100, so it resamples nothing), with every
# receive protocol (all) and with its audible fast protocol only (fast).
# Usage: peer_cost.sh GGWAVE_SOURCE_TREE INPUT_DIRECTORY (made by make_inputs.sh) WORK_DIRECTORY
set -euo pipefail
usage="usage: peer_cost.sh GGWAVE_SOURCE_TREE INPUT_DIRECTORY WORK_DIRECTORY"
src=$(realpath "${1:?$usage}")
in=$(realpath "${2:?$usage}")
work=${3:?$usage}
here=$(realpath "$(dirname "$0")")
mkdir -p "$work"
cd "$work"

g++ -std=c++17 -O3 -DNDEBUG -I"$src/include" -I"$src/src" "$src/src/ggwave.cpp" \
  "$here/ggwave_cost.cpp" -o ggwave_cost
raw() { sox -R -D "$1" -t raw -e signed -b 16 -r 44100 -c 1 "$2"; }
wav() { sox -R -D -t raw -e signed -b 16 -r 44100 -c 1 "$1" "$2"; }
./ggwave_cost encode normal "first message, audible normal" >m1.raw
./ggwave_cost encode fast "second message, audible fast" >m2.raw
./ggwave_cost encode normal "third message, audible normal" >m3.raw
./ggwave_cost encode fast "fourth message, audible fast" >m4.raw
for m in m1 m2 m3 m4; do wav $m.raw $m.wav; done
sox -R -D -m -v 1 "$in/noise-60s.wav" \
  -v 1 "|sox -R -D m1.wav -p pad 5" -v 1 "|sox -R -D m2.wav -p pad 20" \
  -v 1 "|sox -R -D m3.wav -p pad 35" -v 1 "|sox -R -D m4.wav -p pad 50" \
  -b 16 mixed-60s.wav trim 0 60
for f in mixed-60s noise-60s; do
  [ $f = noise-60s ] && src60="$in/noise-60s.wav" || src60=mixed-60s.wav
  raw "$src60" $f.raw
  head -c $((88200 * 2)) $f.raw >"${f%-60s}-2s.raw"
done

instructions() {  # protocols file
  valgrind --tool=callgrind --callgrind-out-file=cg.out ./ggwave_cost decode "$1" <"$2" \
    >decoded.txt 2>cg.log
  sed -n 's/^==[0-9]*== Collected : //p' cg.log
}
printf '%-10s %-6s %12s %12s %8s %s\n' protocols input "Ir 60 s" "Ir 2 s" "per sample" heard
for kind in mixed noise; do
  for protocols in all fast; do
    long=$(instructions "$protocols" "$kind-60s.raw")
    heard=$(tail -1 decoded.txt)
    short=$(instructions "$protocols" "$kind-2s.raw")
    printf '%-10s %-6s %12s %12s %8.1f %s\n' "$protocols" "$kind" "$long" "$short" \
      "$(echo "($long - $short) / (2646000 - 88200)" | bc -l)" "$heard"
  done
done
