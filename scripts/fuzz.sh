#!/usr/bin/env bash
# Builds the frame fuzzer with clang and runs it for a bounded time.
#   scripts/fuzz.sh [seconds]   (default 60)
# Seeds come from tests/cpp/wire/corpus; new crash inputs land in
# build-fuzz/crashes/ — copy each into tests/cpp/wire/corpus so the
# regression test keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-60}"
CXX_BIN="${FUZZ_CXX:-clang++-16}"
CC_BIN="${FUZZ_CC:-clang-16}"
BUILD=build-fuzz

# libstdc++ 12 hides std::expected unless __cpp_concepts reads 202002; clang
# 16 implements what <expected> needs but still reports 201907.
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_CXX_COMPILER="$CXX_BIN" -DCMAKE_C_COMPILER="$CC_BIN" \
  -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L" \
  -DORVANE_BUILD_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target frame_fuzz

mkdir -p "$BUILD/corpus" "$BUILD/crashes"
"$BUILD/fuzz/frame_fuzz" "$BUILD/corpus" tests/cpp/wire/corpus \
  -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=512 -timeout=5 -max_len=200000 \
  -artifact_prefix="$BUILD/crashes/"
