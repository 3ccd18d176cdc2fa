#!/usr/bin/env bash
# The README's C example compiles with the strictest flags and runs; its Python example runs.
#   readme_examples.sh README C_COMPILER CORE_STATIC_LIB INCLUDE_DIRS... [-- PYTHON CORE_SHARED_LIB]
set -euo pipefail
readme=$1 cc=$2 core=$3
shift 3
includes=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  includes+=("-I$1")
  shift
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The first block of each language.
block() { awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && $0 == "```" { exit } on' "$readme"; }
block c >"$work/example.c"
block python >"$work/example.py"
[ -s "$work/example.c" ] || { echo "FAIL: no C example in $readme" >&2; exit 1; }
[ -s "$work/example.py" ] || { echo "FAIL: no Python example in $readme" >&2; exit 1; }
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "${includes[@]}" -c "$work/example.c" -o "$work/example.o"
c++ "$work/example.o" "$core" -lm -o "$work/example"
out=$("$work/example")
echo "$out"
grep -q "phase mode: hello, phone" <<<"$out" || { echo "FAIL: the C example printed '$out'" >&2; exit 1; }
if [ "${1:-}" = -- ]; then
  python=$2 shared=$3
  source_tree=$(cd "$(dirname "$readme")" && pwd)
  (cd "$work" && QUORVEL_LIBRARY=$shared PYTHONPATH=$source_tree/python PYTHONDONTWRITEBYTECODE=1 \
    "$python" example.py)
fi
