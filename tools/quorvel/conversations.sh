#!/usr/bin/env bash
# Whole conversations through the simulated room (A's message, B's reply, A's closing farewell;
# each message delivered once) at the points that long messages, phones that hear themselves and
# lost sounds need. Prints a Markdown table; with --check, exits 1 when a point falls below its
# target scaled to N tries (targets of all tries stay all tries, 19/20 allows one failure).
#   N=20 tools/quorvel/conversations.sh          (Q=path/to/quorvel to use another build)
#   N=3 tools/quorvel/conversations.sh --check   (the test command's short version)
set -uo pipefail
Q=${Q:-build/tools/quorvel/quorvel}
N=${N:-20}
check=0
[[ "${1:-}" == "--check" ]] && check=1

# target (out of 20), options
points=(
  "20|--long 600 --mode phase --snr 20 --self-echo -6"
  "20|--long 600 --mode phase --snr 20 --self-echo -12"
  "20|--long 600 --mode phase --snr 10 --self-echo -6"
  "20|--long 600 --mode phase --snr 10 --self-echo -12"
  "20|--long 600 --mode pulse --snr 20 --self-echo -6"
  "20|--long 600 --mode pulse --snr 20 --self-echo -12"
  "20|--long 600 --mode pulse --snr 10 --self-echo -6"
  "20|--long 600 --mode pulse --snr 10 --self-echo -12"
  "20|--long 600 --mode both --snr 20 --self-echo -6"
  "20|--long 600 --mode both --snr 20 --self-echo -12"
  "20|--long 600 --mode both --snr 10 --self-echo -6"
  "20|--long 600 --mode both --snr 10 --self-echo -12"
  "20|--long 4000 --mode phase --snr 20 --self-echo -12"
  "20|--long 4000 --mode pulse --snr 20 --self-echo -12"
  "20|--long 4000 --mode both --snr 20 --self-echo -12"
  "20|--ack 1000 --drop-a 1 --self-echo -12 --long 600 --mode phase"
  "20|--ack 1000 --drop-a 1 --self-echo -12 --long 600 --mode pulse"
  "20|--ack 1000 --drop-a 1 --self-echo -12 --long 600 --mode both"
  "20|--ack 1000 --drop-a 2"
  "19|--ack 1000 --loss 0.2"
  "20|--repeat 50 --mode pulse"
  "20|--repeat 50 --mode phase"
  "20|--long 600 --ack 1000 --drop-a 2 --drop-a 3"
  "20|--long 600 --ack 1000 --drop-a 2 --drop-a 3 --mode phase"
  "19|--long 4000 --ack 1000 --loss 0.1"
  "19|--long 4000 --ack 1000 --loss 0.1 --mode phase"
)

echo "| \`quorvel simulate --tries $N --seconds 300 --quiet\` plus | whole conversation | target |"
echo "|---|---|---|"
failed=0
for p in "${points[@]}"; do
  target=${p%%|*}
  options=${p#*|}
  # shellcheck disable=SC2086  # the options are words
  got=$("$Q" simulate --tries "$N" --seconds 300 --quiet $options |
    sed -n 's/.*whole conversation \([0-9]*\)\/.*/\1/p')
  need=$((N - (20 - target)))
  echo "| \`$options\` | $got/$N | $target/20 |"
  [[ -n "$got" && "$got" -ge "$need" ]] || failed=1
done
if ((check && failed)); then
  echo "conversations.sh: a point fell below its target" >&2
  exit 1
fi
exit 0
