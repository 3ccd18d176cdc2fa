#!/usr/bin/env bash
# Delivery of A's opening message over N simulated conversations per point, for both modes: a sweep
# of white-noise SNR, then of B's clock offset at 20 dB SNR. Prints Markdown tables.
#   N=50 tools/quorvel/sweep.sh      (Q=path/to/quorvel to use another build, J=threads)
# Only A->B is counted, so each try stops 12 simulated seconds in, past the answer timeout.
set -uo pipefail
Q=${Q:-build/tools/quorvel/quorvel}
N=${N:-50}

J=${J:-$(nproc)}

# A->B deliveries out of N for one mode and channel, from the summary object of --json.
delivered() {
  local mode=$1; shift
  "$Q" simulate --mode "$mode" --tries "$N" --jobs "$J" --seconds 12 --quiet --json "$@" |
    grep '"type":"summary"' | grep -o '"aToB":[0-9]*' | cut -d: -f2
}

row() {
  local label=$1; shift
  printf "| %s |" "$label"
  for mode in phase pulse; do printf " %s/%s |" "$(delivered "$mode" "$@")" "$N"; done
  echo
}

echo "White noise, SNR over the whole band against the sound while it plays (N=$N)"
echo "| SNR dB | phase | pulse |"
echo "|---|---|---|"
for snr in -6 -3 0 3 6 10 20; do row "$snr" --snr "$snr"; done
echo
echo "Clock offset of B against A, at 20 dB SNR (N=$N)"
echo "| ppm | phase | pulse |"
echo "|---|---|---|"
for ppm in -5000 -2000 -1000 0 200 500 1000 2000 5000; do row "$ppm" --snr 20 --ppm "$ppm"; done
