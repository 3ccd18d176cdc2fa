#!/usr/bin/env bash
# The engine's layers, lowest first, and the one rule between them: a file includes only files of
# its own layer or of lower ones. Prints every include that climbs and exits 1 when there is any.
#   0 public   include/quorvel (the vocabulary every layer shares)
#   1 base     src/dsp, src/dot16, src/crc, src/timer, src/sound, src/codec, src/rate_stream
#   2 modem    src/modem (the transmitters and receivers)
#   3 link     src/link, src/frontend, src/engine (the Engine context and what works on it)
#   4 bridge   src/bridge (libQuorvel.so's exported surface), src/capi (the C interface)
# The tools (tools/) are clients of the public interface like any user: a file under tools/
# includes <quorvel/...> headers of include/quorvel, system headers, and files of the tools
# themselves (its own folder, or the simulator in tools/sim that the tools share), never src/.
# Usage: tools/check_layers.sh [SOURCE_DIR]   (default: the tree this script is in)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

names=(public base modem link bridge)

layer_of() {
  case $1 in
    include/quorvel/*) echo 0 ;;
    src/dsp.* | src/dot16.h | src/crc.* | src/timer.* | src/sound.* | src/codec/* | src/rate_stream.*) echo 1 ;;
    src/modem/*) echo 2 ;;
    src/link/* | src/frontend/* | src/engine.*) echo 3 ;;
    src/bridge/* | src/capi/*) echo 4 ;;
    *) echo -1 ;;
  esac
}

# The file a quoted include names, as the build finds it: beside the including file, then under
# src/ and include/. quorvel/version.h is generated into the build tree from cmake/version.h.in.
resolve() {
  local from=$1 name=$2
  for candidate in "$(dirname "$from")/$name" "src/$name" "include/$name"; do
    if [[ -f $candidate ]]; then
      realpath --relative-to=. "$candidate"
      return
    fi
  done
  [[ $name == quorvel/version.h ]] && echo "include/quorvel/version.h"
}

edges=0
climbing=0
unresolved=0
while IFS= read -r file; do
  from_layer=$(layer_of "$file")
  if ((from_layer < 0)); then
    echo "UNPLACED $file is in no layer"
    unresolved=$((unresolved + 1))
    continue
  fi
  while IFS= read -r name; do
    target=$(resolve "$file" "$name")
    if [[ -z $target ]]; then
      echo "UNRESOLVED $file includes \"$name\""
      unresolved=$((unresolved + 1))
      continue
    fi
    to_layer=$(layer_of "$target")
    if ((to_layer < 0)); then
      echo "UNPLACED $file includes $target, which is in no layer"
      unresolved=$((unresolved + 1))
      continue
    fi
    edges=$((edges + 1))
    if ((to_layer > from_layer)); then
      echo "CLIMBS $file (${names[from_layer]}) includes $target (${names[to_layer]})"
      climbing=$((climbing + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src include/quorvel -name '*.h' -o -name '*.cpp' | sort)

echo "$edges includes between the engine's own files, $climbing climbing, $unresolved unresolved or unplaced"

# The tools: a quoted include must be a file of tools/ (beside the including file or in tools/sim);
# an angle include that names quorvel/ must be a public header.
tool_includes=0
tool_faults=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  while IFS= read -r name; do
    tool_includes=$((tool_includes + 1))
    found=""
    for candidate in "$dir/$name" "tools/sim/$name"; do
      if [[ -f $candidate ]]; then
        found=$(realpath --relative-to=. "$candidate")
        break
      fi
    done
    if [[ -z $found || $found != tools/* ]]; then
      echo "PRIVATE $file includes \"$name\", which is no file of the tools (use <quorvel/...>)"
      tool_faults=$((tool_faults + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  while IFS= read -r name; do
    tool_includes=$((tool_includes + 1))
    if [[ ! -f include/$name && $name != quorvel/version.h ]]; then
      echo "PRIVATE $file includes <$name>, which is no public header of include/quorvel"
      tool_faults=$((tool_faults + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\(quorvel\/[^>]*\)>.*/\1/p' "$file")
done < <(find tools -name '*.h' -o -name '*.cpp' | sort)
echo "$tool_includes includes in the tools, $tool_faults reaching past the public interface"

((climbing == 0 && unresolved == 0 && tool_faults == 0))
