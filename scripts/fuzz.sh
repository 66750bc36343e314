#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a bounded time; exits
# non-zero on a crash, a leak, a slow input or memory past the limit.
#   scripts/fuzz.sh [seconds per fuzzer]   (default 60)
# ORVANE_FUZZ_BUILD_DIR picks the build tree (default build/fuzz). Seeds come
# from each fuzzer's kept corpus (frame_fuzz: tests/cpp/wire/corpus,
# json_fuzz: tests/cpp/json/json_corpus); a failing input lands in
# <build>/crashes/ — copy it into that corpus so the corpus test keeps it as
# a regression.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-60}"
CXX_BIN="${FUZZ_CXX:-clang++-16}"
CC_BIN="${FUZZ_CC:-clang-16}"
BUILD="${ORVANE_FUZZ_BUILD_DIR:-build/fuzz}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

# libstdc++ 12 hides std::expected unless __cpp_concepts reads 202002; clang
# 16 implements what <expected> needs but still reports 201907.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX_BIN" -DCMAKE_C_COMPILER="$CC_BIN" \
  -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L" \
  -DORVANE_BUILD_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_PYTHON=OFF >/dev/null
# ninja reports compile and link errors on stdout: show them when it fails.
if ! cmake --build "$BUILD" --target frame_fuzz json_fuzz >"$BUILD/build.log" 2>&1; then
  grep -E "error|undefined reference|FAILED" "$BUILD/build.log" | head -n 40
  echo "[fuzz] building the fuzzers failed (log: $BUILD/build.log)" >&2
  exit 1
fi

mkdir -p "$BUILD/crashes"
# run_fuzzer <target> <kept seeds> <max input length>
# The working corpus (first directory) grows between runs; the kept seeds are
# only read. -malloc_limit_mb (default: the rss limit) also stops a single
# allocation the size of a declared 64 MiB payload from going unnoticed.
run_fuzzer() {
  local target="$1" seeds="$2" max_len="$3"
  local log="$BUILD/$target.log"
  mkdir -p "$BUILD/corpus-$target"
  if ! "$BUILD/fuzz/$target" "$BUILD/corpus-$target" "$seeds" \
    -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=5 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$BUILD/crashes/" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "[fuzz] $target failed; the input is in $BUILD/crashes/ (add it to $seeds)" >&2
    exit 1
  fi
  echo "[fuzz] $target: $(grep -m1 -oE 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$log" || echo 'ran'): no crash, leak or timeout"
}
# Headers cap at 64 KiB, so frames a little past that reach every limit.
run_fuzzer frame_fuzz tests/cpp/wire/corpus 200000
# Past a few KiB a JSON text only repeats what shorter ones reach; nesting
# past the depth limit needs about 260 bytes.
run_fuzzer json_fuzz tests/cpp/json/json_corpus 8192
