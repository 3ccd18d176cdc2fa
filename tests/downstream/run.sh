#!/usr/bin/env bash
# The downstream tests: a small program of an engine user (main.cpp) built three ways.
#   run.sh install      BUILD WORK  installs BUILD into WORK/prefix, checks the tree, the tool's
#                                   version and the shared core's exports, then builds the program
#                                   with find_package(Quorvel CONFIG) against it
#   run.sh pkgconfig    BUILD WORK  builds it with the flags of pkg-config against WORK/prefix
#   run.sh subdirectory BUILD WORK  builds it with add_subdirectory of the source tree
# Builds use at most two jobs. The environment gives CMAKE_GENERATOR, CC, CXX, QUORVEL_VERSION and
# QUORVEL_TOOL (ON when the build has the quorvel tool).
set -euo pipefail
mode=$1 build=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
source_tree=$(cd "$here/../.." && pwd)
prefix=$work/prefix
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
install)
  rm -rf "$prefix" "$work/package"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  libdir=$(dirname "$(find "$prefix" -name quorvel.pc -path '*/pkgconfig/*')")/..
  for f in "$libdir/cmake/Quorvel/QuorvelConfig.cmake" "$libdir/cmake/Quorvel/QuorvelConfigVersion.cmake" \
    "$libdir/pkgconfig/quorvel.pc" "$libdir/libquorvel-core.a" "$libdir/libquorvel-core.so" \
    "$prefix/include/quorvel/quorvel.h" "$prefix/include/quorvel/version.h"; do
    [ -e "$f" ] || fail "the install tree lacks $f"
  done
  # Only the public headers: every installed header must exist in include/quorvel of the tree.
  for h in "$prefix"/include/quorvel/*; do
    name=$(basename "$h")
    [ "$name" = version.h ] || [ -f "$source_tree/include/quorvel/$name" ] ||
      fail "installed header $name is not a public header"
  done
  [ -z "$(find "$prefix/include" -mindepth 1 -not -path "$prefix/include/quorvel*")" ] ||
    fail "headers outside include/quorvel: $(find "$prefix/include" -mindepth 1 -not -path "$prefix/include/quorvel*")"
  ! grep -q '/src' "$libdir"/cmake/Quorvel/QuorvelTargets*.cmake ||
    fail "the CMake package names a src/ directory"
  if [ "$QUORVEL_TOOL" = ON ]; then
    [ -x "$prefix/bin/quorvel" ] || fail "the install tree lacks bin/quorvel"
    for flag in --version -V; do
      out=$("$prefix/bin/quorvel" "$flag")
      [ "$out" = "quorvel $QUORVEL_VERSION" ] || fail "quorvel $flag printed '$out'"
    done
  fi
  # The shared core exports the public routines and the Host class, nothing else.
  exports=$(nm -D --defined-only -C "$libdir/libquorvel-core.so" | awk '{ $1 = ""; $2 = ""; print }' |
    sed 's/^ *//')
  echo "$exports" | grep -q '^quorvel::createEngine(' || fail "libquorvel-core.so lacks createEngine"
  echo "$exports" | grep -q '^qv_engine_new$' || fail "libquorvel-core.so lacks qv_engine_new"
  foreign=$(echo "$exports" | grep -v -E '^((vtable|typeinfo|typeinfo name) for )?quorvel::|^qv_[a-z0-9_]+$' || true)
  [ -z "$foreign" ] || fail "libquorvel-core.so exports more than the public API: $foreign"
  expect_jni=OFF
  [ -e "$libdir/libQuorvel.so" ] && expect_jni=ON
  cmake -S "$here" -B "$work/package" -DQUORVEL_USE=package -DCMAKE_PREFIX_PATH="$prefix" \
    -DQUORVEL_EXPECT_JNI=$expect_jni >/dev/null
  cmake --build "$work/package" -j 2
  "$work/package/downstream"
  "$work/package/downstream_shared"
  "$work/package/downstream_c"
  if [ "$QUORVEL_TOOL" = ON ]; then
    bash "$source_tree/tests/capi/interop.sh" "$work/package/downstream_c" "$prefix/bin/quorvel"
  fi
  # The Python package as installed: the package directory with the core inside, nothing else.
  python=/usr/bin/python3
  pydir=$(find "$prefix" -type d -name quorvel -path '*-packages/*' | head -n 1)
  if [ -x "$python" ] && [ -n "$pydir" ] && "$python" -c 'import numpy' 2>/dev/null; then
    ls "$pydir"/_lib/libquorvel-core.so* >/dev/null || fail "the Python package lacks its library"
    tool_arg=""
    [ "$QUORVEL_TOOL" = ON ] && tool_arg="$prefix/bin/quorvel"
    (cd "$work" && env -u QUORVEL_LIBRARY PYTHONPATH="$(dirname "$pydir")" PYTHONDONTWRITEBYTECODE=1 \
      "$python" "$source_tree/tests/downstream/two_engines.py" $tool_arg)
  else
    fail "no Python package under $prefix, or no /usr/bin/python3 with numpy"
  fi
  ;;
pkgconfig)
  pc=$(find "$prefix" -name quorvel.pc -path '*/pkgconfig/*')
  [ -n "$pc" ] || fail "no quorvel.pc under $prefix (the install test sets it up)"
  PKG_CONFIG_PATH=$(dirname "$pc")
  export PKG_CONFIG_PATH
  version=$(pkg-config --modversion quorvel)
  [ "$version" = "$QUORVEL_VERSION" ] || fail "quorvel.pc has version $version"
  flags=$(pkg-config --cflags --libs quorvel)
  echo "pkg-config --cflags --libs quorvel: $flags"
  mkdir -p "$work/pkgconfig"
  # shellcheck disable=SC2086 # the flags are words
  "${CXX:-c++}" -std=c++17 -Wall -Wextra "$here/main.cpp" -o "$work/pkgconfig/downstream" $flags
  # Found through the run path that quorvel.pc adds, with no LD_LIBRARY_PATH or ldconfig.
  env -u LD_LIBRARY_PATH "$work/pkgconfig/downstream"
  # A strict C99 program on quorvel_c.h, linked with the static core by the C compiler.
  static=$(pkg-config --libs --static quorvel)
  # shellcheck disable=SC2086 # the flags are words
  "${CC:-cc}" -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags quorvel) \
    "$source_tree/tests/capi/two_engines.c" -o "$work/pkgconfig/downstream_c" \
    "$(pkg-config --variable=libdir quorvel)/libquorvel-core.a" ${static/-lquorvel-core/}
  "$work/pkgconfig/downstream_c"
  ;;
subdirectory)
  rm -rf "$work/subdirectory"
  cmake -S "$here" -B "$work/subdirectory" -DQUORVEL_USE=subdirectory \
    -DQUORVEL_SOURCE="$source_tree" >/dev/null
  cmake --build "$work/subdirectory" -j 2
  "$work/subdirectory/downstream"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
