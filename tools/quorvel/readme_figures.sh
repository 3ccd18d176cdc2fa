#!/usr/bin/env bash
# The robustness figures of the README, for the receivers a user gets (the default profile):
# delivery of A's opening message over N simulated conversations a point through white noise and
# through clock offsets, and the false starts the receivers make on a minute of pink noise.
#   N=50 tools/quorvel/readme_figures.sh                 prints the Markdown
#   N=50 tools/quorvel/readme_figures.sh --update FILE   replaces the block between the markers
#                                                        "<!-- readme_figures -->" and
#                                                        "<!-- /readme_figures -->" in FILE
# Q=path/to/quorvel for another build, J=threads, NOISE_SECONDS=60 for the pink noise.
set -euo pipefail
Q=${Q:-build/tools/quorvel/quorvel}
N=${N:-50}
J=${J:-$(nproc)}
NOISE_SECONDS=${NOISE_SECONDS:-60}
SNRS=${SNRS:--6 -3 0 3 6 10}
PPMS=${PPMS:--5000 -2000 0 500 1000 2000 5000}
for tool in "$Q" sox; do
  command -v "$tool" >/dev/null || { echo "readme_figures: $tool not found" >&2; exit 1; }
done

# A->B deliveries out of N for one mode and channel, from --json: the summary of several tries, or
# the outcome of one.
delivered() {
  local mode=$1 out
  shift
  out=$("$Q" simulate --mode "$mode" --tries "$N" --jobs "$J" --seconds 12 --quiet --json "$@")
  if echo "$out" | grep -q '"type":"summary"'; then
    echo "$out" | grep '"type":"summary"' | grep -o '"aToB":[0-9]*' | cut -d: -f2
  else
    echo "$out" | grep -c '"type":"outcome".*"aToB":true' || true
  fi
}

# One table: a header row of the points, then a row for each mode.
table() {
  local title=$1 option=$2 extra=$3
  shift 3
  printf "| %s |" "$title"
  for p in "$@"; do printf " %s |" "$p"; done
  printf "\n|---|"
  for _ in "$@"; do printf -- "---|"; done
  echo
  for mode in phase pulse; do
    printf "| %s |" "$mode"
    for p in "$@"; do
      # shellcheck disable=SC2086 # extra is a list of words
      printf " %s/%s |" "$(delivered "$mode" $extra "$option" "$p")" "$N"
    done
    echo
  done
}

figures() {
  local command="N=$N tools/quorvel/readme_figures.sh"
  echo "Made by \`$command\`: A's opening message delivered in $N conversations a"
  echo "point on the default receivers (\`quorvel simulate --mode MODE --tries $N --seconds 12 --quiet"
  echo "--json\` with \`--snr DB\`, or \`--snr 20 --ppm PPM\`)."
  echo
  # shellcheck disable=SC2086 # the points are words
  table "white noise, SNR dB" --snr "" $SNRS
  echo
  # shellcheck disable=SC2086
  table "B's clock against A's, ppm (20 dB SNR)" --ppm "--snr 20" $PPMS
  echo
  # False starts: bad-CRC verdicts classed as noise on pink noise at -30 dBFS RMS.
  local work
  work=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is known now
  trap "rm -rf '$work'" EXIT
  # -R: the same noise every run.
  sox -R -n -r 44100 -c 1 -b 16 "$work/pink.wav" synth "$NOISE_SECONDS" pinknoise gain -n -27 2>/dev/null
  local starts
  starts=$("$Q" decode "$work/pink.wav" --frames --all --json --no-progress 2>/dev/null |
    grep -c '"class":"noise"' || true)
  echo "$NOISE_SECONDS s of pink noise (\`sox -R -n ... synth $NOISE_SECONDS pinknoise gain -n -27\`) give $starts"
  echo "false starts on the default receivers (\`quorvel decode --frames --all\`)."
}

if [ "${1:-}" = --update ]; then
  file=${2:?--update FILE}
  grep -q '^<!-- readme_figures -->$' "$file" && grep -q '^<!-- /readme_figures -->$' "$file" ||
    { echo "readme_figures: $file has no <!-- readme_figures --> block" >&2; exit 1; }
  block=$(mktemp)
  figures >"$block"
  awk -v block="$block" '
    /^<!-- readme_figures -->$/ { print; while ((getline line < block) > 0) print line; skip = 1; next }
    /^<!-- \/readme_figures -->$/ { skip = 0 }
    !skip { print }' "$file" >"$file.new"
  mv "$file.new" "$file"
  rm -f "$block"
else
  figures
fi
