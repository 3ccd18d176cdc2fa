#!/usr/bin/env bash
# Runs every test: the full build with its GoogleTest, tool and JVM tests; the WebAssembly
# package's Node and browser tests; the unit tests cross-built for arm64 and run under qemu-user;
# a short smoke run of each libFuzzer target; then the test suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# The sound card tests start a PulseAudio daemon of their own; here they must run, and a daemon
# that cannot start fails them instead of skipping them.
export QUORVEL_AUDIO_REQUIRED=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The WebAssembly package (web/): built with emscripten, then its Node tests against this build's
# tool, the demo page in chromium under Xvfb on a private PulseAudio daemon talking with this
# build's tool and Java desktop demo (build/quorvel-desktop.jar, build/libQuorvel.so), and the
# packed tarball.
(cd web && npm ci --no-audit --no-fund --loglevel=error && npm run --silent build >/dev/null &&
  QUORVEL_TOOL="$PWD/../build/tools/quorvel/quorvel" npm test --silent)

# arm64, where Android runs (char is unsigned there, the compiler another): the core, libQuorvel.so
# and the unit tests cross-built for aarch64 and run under qemu-user; the sounds of a fixed table
# of frames must equal the native build's, sample for sample (TxDigest.SameSoundsAsReference).
build/tests/tx_digest >build/tx_digest.txt
cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TOOLS=OFF -DQUORVEL_BENCH=OFF \
  -DQUORVEL_JAVA_TESTS=OFF -DQUORVEL_TX_DIGEST_REFERENCE="$PWD/build/tx_digest.txt" >/dev/null
cmake --build build-arm64 -j "$jobs"
ctest --test-dir build-arm64 --output-on-failure -j "$jobs"

# The fuzz targets must keep building and hold for a few seconds each on their own corpus, which
# starts from the seeds kept in fuzz/corpus/<target>/.
cmake -S . -B build-fuzz -G Ninja -DQUORVEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF -DQUORVEL_TOOLS=OFF \
  -DQUORVEL_JNI=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
for fuzzer in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  mkdir -p "build-fuzz/corpus/$name"
  if [[ -d "fuzz/corpus/$name" ]]; then cp -rn "fuzz/corpus/$name/." "build-fuzz/corpus/$name/"; fi
  if ! "$fuzzer" -max_total_time=5 -max_len=4096 "build-fuzz/corpus/$name" >"build-fuzz/$name.log" 2>&1; then
    cat "build-fuzz/$name.log"
    exit 1
  fi
  echo "$name: 5 s, no finding"
done

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_BENCH=OFF -DQUORVEL_JAVA_TESTS=OFF -DQUORVEL_DOWNSTREAM_TESTS=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
