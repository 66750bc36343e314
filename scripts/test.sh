#!/usr/bin/env bash
# Runs every test: the format check, the C++ unit tests through ctest (under ASan and UBSan),
# clang's thread-safety analysis of the core, the fuzzer, the wheel check, then
# pytest against the installed package.
# Needs PostgreSQL, Redis and NATS on 127.0.0.1 (see .ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time, so that a slow run shows where it went.
stage_start=$SECONDS
stage_done() {
  echo "[time] $1: $((SECONDS - stage_start)) s (run so far: ${SECONDS} s)"
  stage_start=$SECONDS
}

./scripts/setup.sh
export ORVANE_SETUP_DONE=1
stage_done "setup and package build"

VENV="${ORVANE_VENV:-$PWD/.venv}"
JOBS="${JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export ORVANE_PYTHON="$VENV/bin/python"
BUILD="${ORVANE_CPP_BUILD_DIR:-build/cpp}"

# The C++ sources as .clang-format lays them out: a diff fails the run.
./scripts/format.sh --check
stage_done "format check"

# The stubs against the module as built, then the package against the stubs.
export MYPY_CACHE_DIR="$(dirname "$BUILD")/mypy"
"$VENV/bin/python" -m mypy.stubtest orvane._orvane --allowlist tests/stubtest/allowlist.txt
"$VENV/bin/python" -m mypy
stage_done "stubtest and mypy"

# The full listing goes to a log; failures, or the summary with the tests that
# did not run, are printed.
# run_ctest <build tree> [ctest arguments, e.g. -L to narrow the run]
run_ctest() {
  local tree=$1; shift
  if ! ctest --test-dir "$tree" --output-on-failure -j "$JOBS" "$@" > "$tree/ctest.log" 2>&1; then
    grep -vE "^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+:.* Passed)" "$tree/ctest.log"
    exit 1
  fi
  sed -n "/tests passed, /,\$p" "$tree/ctest.log"
}

# The C++ tests are built once, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and that build runs every suite: a second,
# plain build of all of them would cost a cold run on two cores about twenty
# minutes for the same cases. -O1 without
# NDEBUG keeps the build quick and the assertions on, and line tables alone
# (-g1) are all a sanitizer's report needs while costing a third less to
# compile.
ASAN_BUILD="${ORVANE_ASAN_BUILD_DIR:-$(dirname "$BUILD")/asan}"
cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DORVANE_ASAN=ON -DORVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build "$ASAN_BUILD" -j "$JOBS"
stage_done "C++ test build (ASan and UBSan)"

# The sanitizer run spends most of its time waiting on the servers and on
# worker threads, so the stages after it that compile or fuzz (and need
# nothing of it) run beside it; its summary and its verdict come once they
# are done.
ASAN_CTEST_LOG="$ASAN_BUILD/ctest.summary"
set -m  # a process group of its own, so that it can be stopped whole
(
  UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$ASAN_BUILD"
  echo "[time] ctest (ASan and UBSan), beside the stages below: $((SECONDS - stage_start)) s"
) >"$ASAN_CTEST_LOG" 2>&1 &
asan_ctest=$!
set +m
# A failing stage below ends the run: the sanitizer run and its tests go with it.
trap 'kill -- "-$asan_ctest" 2>/dev/null || true' EXIT
stage_start=$SECONDS

# The few cases the sanitizers cannot host (a fork while other threads
# allocate can hang in the sanitizer's allocator) skip there and run here, in
# a plain build of only their areas: its objects of the core are the package
# build's, shared through ccache.
plain_areas=$(grep -rl "__SANITIZE_ADDRESS__" tests/cpp --include="*_test.cpp" | cut -d/ -f3 | sort -u)
if [ -n "$plain_areas" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$VENV/bin/python" -DORVANE_BUILD_PYTHON=OFF >/dev/null
  # shellcheck disable=SC2046 # one target per area
  cmake --build "$BUILD" -j "$JOBS" --target $(printf "%s_tests " $plain_areas)
  stage_done "C++ build of the areas the sanitizers skip in part ($(echo $plain_areas))"
  run_ctest "$BUILD" -L "^($(echo $plain_areas | tr ' ' '|'))\$"
  stage_done "ctest of those areas"
fi

# The locking annotations, checked by clang's thread-safety analysis over the
# sources of the core (syntax-only compiles behind ccache: an unchanged source
# is not analysed again).
ORVANE_TSA_BUILD_DIR="${ORVANE_TSA_BUILD_DIR:-$(dirname "$BUILD")/tsa}" ./scripts/thread_safety.sh
stage_done "thread-safety analysis"

# The frame fuzzer, bounded: a crash, leak or slow input fails the run.
ORVANE_FUZZ_BUILD_DIR="${ORVANE_FUZZ_BUILD_DIR:-$(dirname "$BUILD")/fuzz}" \
  ./scripts/fuzz.sh "${ORVANE_FUZZ_SECONDS:-30}"
stage_done "fuzzers"

# The wheel users install: stripped, self-contained, no build paths.
./scripts/wheel.sh "$(dirname "$BUILD")/dist"
stage_done "wheel"

asan_status=0
wait "$asan_ctest" || asan_status=$?
trap - EXIT
cat "$ASAN_CTEST_LOG"
[ "$asan_status" -eq 0 ] || exit "$asan_status"
stage_done "the rest of the sanitizer ctest"

# pytest exits 5 when it collects nothing: that is a failure here, never a pass.
# The tests mostly wait on workers and child processes, so more processes than
# cores pay; tests marked serial share one of them (tests/python/conftest.py).
cd tests/python
status=0
"$VENV/bin/python" -m pytest -q -p no:cacheprovider -n "${PYTEST_WORKERS:-4}" --dist loadgroup "$@" || status=$?
stage_done "pytest"
exit "$status"
