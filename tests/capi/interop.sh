#!/usr/bin/env bash
# A C program on quorvel_c.h and the quorvel tool understand each other, in each mode and at a
# rate other than the engine's: interop.sh C_PROGRAM QUORVEL_TOOL
set -euo pipefail
c=$1 tool=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for mode in pulse phase; do
  out=$("$c" encode "from C in $mode mode" $mode | "$tool" decode - --rate 44100)
  grep -q "from C in $mode mode" <<<"$out" || fail "the tool did not decode the C sound: $out"
  for rate in 44100 48000; do
    out=$("$tool" encode "from the tool at $rate" --mode $mode --rate $rate -o - | "$c" decode $rate)
    grep -q "$mode from the tool at $rate" <<<"$out" || fail "C did not decode the tool's sound: $out"
  done
done
echo "interop: C and the tool agree in both modes"
