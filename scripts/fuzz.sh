#!/usr/bin/env bash
# Builds the frame fuzzer with clang and runs it for a bounded time; exits
# non-zero on a crash, a leak, a slow input or memory past the limit.
#   scripts/fuzz.sh [seconds]   (default 60)
# ORVANE_FUZZ_BUILD_DIR picks the build tree (default build/fuzz). Seeds come
# from tests/cpp/wire/corpus; a failing input lands in <build>/crashes/ — copy
# it into tests/cpp/wire/corpus so the corpus test keeps it as a regression.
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
cmake --build "$BUILD" --target frame_fuzz >/dev/null

mkdir -p "$BUILD/corpus" "$BUILD/crashes"
LOG="$BUILD/fuzz.log"
# The working corpus (first directory) grows between runs; the kept seeds are
# only read. Headers cap at 64 KiB, so inputs a little past that reach every
# limit; -malloc_limit_mb (default: the rss limit) also stops a single
# allocation the size of a declared 64 MiB payload from going unnoticed.
if ! "$BUILD/fuzz/frame_fuzz" "$BUILD/corpus" tests/cpp/wire/corpus \
  -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=5 -max_len=200000 \
  -print_final_stats=1 -artifact_prefix="$BUILD/crashes/" >"$LOG" 2>&1; then
  tail -n 60 "$LOG"
  echo "[fuzz] frame_fuzz failed; the input is in $BUILD/crashes/ (add it to tests/cpp/wire/corpus)" >&2
  exit 1
fi
echo "[fuzz] frame_fuzz: $(grep -m1 -oE 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$LOG" || echo 'ran'): no crash, leak or timeout"
