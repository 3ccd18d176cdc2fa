#!/usr/bin/env bash
# The scripts that make the figure tables of the README and docs/, run in a short mode so that one
# that rots fails here: each must finish and print its tables; readme_figures.sh --update must
# rewrite the README's block with the same points.
#   figure_scripts_test.sh QUORVEL SOURCE_DIR
set -euo pipefail
export Q=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# The README's figures: the block between the markers, rewritten in a copy.
cp "$src/README.md" "$work/README.md"
N=1 J=2 NOISE_SECONDS=2 "$src/tools/quorvel/readme_figures.sh" --update "$work/README.md" ||
  fail "readme_figures.sh --update"
for points in "| white noise, SNR dB |" "| B's clock against A's, ppm (20 dB SNR) |"; do
  [ "$(grep -F "$points" "$src/README.md")" = "$(grep -F "$points" "$work/README.md")" ] ||
    fail "readme_figures.sh wrote other points than the README's: $points"
done
grep -q '^| phase | [01]/1 |' "$work/README.md" || fail "readme_figures.sh wrote no row"
# Several tries a point are counted too, and a clean channel delivers.
out=$(N=2 J=2 SNRS=20 PPMS=0 NOISE_SECONDS=1 "$src/tools/quorvel/readme_figures.sh") ||
  fail "readme_figures.sh with N=2"
echo "$out" | grep -q '^| phase | 2/2 |$' || fail "readme_figures.sh, N=2 at 20 dB: $out"
diff <(sed '/^<!-- readme_figures -->$/,/^<!-- \/readme_figures -->$/d' "$src/README.md") \
  <(sed '/^<!-- readme_figures -->$/,/^<!-- \/readme_figures -->$/d' "$work/README.md") >/dev/null ||
  fail "readme_figures.sh --update changed the README outside its block"

# docs/robustness.md's sweeps and the hour of sounds without a message of docs/receivers.md.
out=$(N=2 J=2 "$src/tools/quorvel/sweep.sh") || fail "sweep.sh"
[ "$(echo "$out" | grep -c '^| ')" -ge 16 ] || fail "sweep.sh printed: $out"
out=$(SECONDS_EACH=2 "$src/tools/channel_sweep/quiet_hours.sh") || fail "quiet_hours.sh"
[ "$(echo "$out" | grep -c '^| ')" -ge 4 ] || fail "quiet_hours.sh printed: $out"
exit $status
