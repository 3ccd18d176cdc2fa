#!/usr/bin/env bash
# The README's C++ program, as it stands there: taken from the block after "<!-- two_phones.cpp -->",
# compiled with warnings as errors against the static core, run; it must print the conversation.
#   readme_example.sh README CXX CORE_LIBRARY WORK INCLUDE_DIR...
set -euo pipefail
readme=$1 cxx=$2 core=$3 work=$4
shift 4
mkdir -p "$work"
awk '/^<!-- two_phones.cpp -->$/ { found = 1; next }
     found && /^```cpp$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$work/two_phones.cpp"
[ -s "$work/two_phones.cpp" ] || { echo "FAIL: no two_phones.cpp block in $readme"; exit 1; }
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
"$cxx" -std=c++17 -Wall -Wextra -Werror "${includes[@]}" "$work/two_phones.cpp" "$core" \
  -o "$work/two_phones"
out=$("$work/two_phones")
expected=$'B got "Hello B"\nA got "Hi A"\nB got "Bye"'
[ "$out" = "$expected" ] || { echo "FAIL: the program printed:"; echo "$out"; exit 1; }
echo "$out"
