#!/usr/bin/env bash
# Writes the golden corpus anew from the code as it stands: the recordings listed in
# tests/golden/corpus.txt (made with quorvel simulate --record, stored as 16-bit FLAC), the
# expected event streams in tests/golden/expected/ (the exact receivers) and
# tests/golden/expected_robust/ (the robust ones) and the sound digests in tests/golden/sounds.txt.
#
# The corpus is what proves that a change of the engine leaves every verdict, delivery, error,
# timer firing and transmitted sample as it was. Run this only when a change of behaviour is
# meant, and say so in the commit: a corpus written after an unintended change proves nothing.
#
#   tools/golden/make_corpus.sh [BUILD_DIR]     (default: build; configured and built here)
#   tools/golden/make_corpus.sh --expected-only [BUILD_DIR]   keep the recordings, rewrite the rest
set -euo pipefail
cd "$(dirname "$0")/../.."

recordings=1
if [[ "${1:-}" == "--expected-only" ]]; then
  recordings=0
  shift
fi
build=${1:-build}
corpus=tests/golden

command -v sox >/dev/null || { echo "make_corpus.sh: needs sox (apt-get install sox)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target quorvel golden_test golden_sounds_test
quorvel=$build/tools/quorvel/quorvel

if ((recordings)); then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  rm -f "$corpus"/*.flac
  while read -r name channels options; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    # shellcheck disable=SC2086  # the options are words
    "$quorvel" simulate $options --record "$tmp/$name.flac" >"$tmp/$name.txt" || {
      rc=$?
      # Exit code 3: the conversation did not complete, which some recordings are made to show.
      ((rc == 3)) || { cat "$tmp/$name.txt"; exit "$rc"; }
    }
    if ((channels == 1)); then
      # B's microphone alone; -D: no dither, the samples are copied as they are.
      sox -D "$tmp/$name.flac" -b 16 "$corpus/$name.flac" remix 1
      # Checked against the first channel of the stereo file, taken sample by sample.
      cmp <(sox "$tmp/$name.flac" -t s16 - |
        perl -e 'local $/; my @s = unpack("s<*", <STDIN>);
                 print pack("s<*", @s[map { 2 * $_ } 0 .. $#s / 2]);') \
        <(sox "$corpus/$name.flac" -t s16 -) || { echo "$name: channel copy differs" >&2; exit 1; }
    else
      cp "$tmp/$name.flac" "$corpus/$name.flac"
    fi
    echo "$name: $(tail -n 2 "$tmp/$name.txt" | head -n 1)"
  done <"$corpus/corpus.txt"
fi

rm -rf "$corpus/expected" "$corpus/expected_robust"
mkdir -p "$corpus/expected" "$corpus/expected_robust"
QUORVEL_GOLDEN_UPDATE=1 "$build/tests/golden_test" --gtest_brief=1 | grep -v '^\[' || true
QUORVEL_GOLDEN_UPDATE=1 "$build/tests/golden_sounds_test" --gtest_brief=1 >/dev/null
"$build/tests/golden_test" --gtest_brief=1
"$build/tests/golden_sounds_test" --gtest_brief=1
du -sh "$corpus"
