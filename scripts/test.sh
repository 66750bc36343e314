#!/usr/bin/env bash
# Runs every test: the format check, the type stubs and mypy, pytest against
# the installed package, the C++ unit tests through ctest (under ASan and
# UBSan, and the threaded areas again under ThreadSanitizer), clang's
# thread-safety analysis of the core and the extension module, the fuzzers
# and the wheel check. Needs PostgreSQL, Redis and NATS on 127.0.0.1 (see
# .ci/run).
#
# The test runs mostly wait (on the servers, on worker threads and child
# processes), so two of them run beside compiles that need nothing of them:
# pytest beside the sanitizer builds, the ASan ctest beside the analysis, the
# fuzzers and the wheel; the ThreadSanitizer ctest comes last. The compiles
# beside a test run are niced, so the tests get the processor whenever they
# want it; the test runs never overlap each other.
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

# A stage beside the ones that follow: in a process group of its own (so that
# a run that fails or is interrupted elsewhere stops it whole), its output
# kept in a log that finish_beside prints, with its time, and its status.
beside_pids=()
stop_beside() { for pid in "${beside_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done; }
trap stop_beside EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# start_beside <stage> <log> <command...>; sets beside_pid
start_beside() {
  local stage=$1 log=$2; shift 2
  set -m
  (
    started=$SECONDS rc=0
    ("$@") || rc=$?
    echo "[time] $stage: $((SECONDS - started)) s, beside the stages after it"
    exit "$rc"
  ) </dev/null >"$log" 2>&1 &
  beside_pid=$!
  set +m
  beside_pids+=("$beside_pid")
}
# finish_beside <pid> <log>: waits, prints the log; the stage's status
finish_beside() {
  local rc=0
  wait "$1" || rc=$?
  cat "$2"
  return "$rc"
}
BESIDE="nice -n 10"

# pytest exits 5 when it collects nothing: that is a failure here, never a pass.
# The tests mostly wait on workers and child processes, so more processes than
# cores pay; tests marked serial share one of them (tests/python/conftest.py).
run_pytest() {
  cd tests/python
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider -n "${PYTEST_WORKERS:-4}" --dist loadgroup "$@"
}
PYTEST_LOG="$(dirname "$BUILD")/pytest.log"
mkdir -p "$(dirname "$PYTEST_LOG")"
start_beside pytest "$PYTEST_LOG" run_pytest "$@"
pytest_pid=$beside_pid

# The C++ tests are built once, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and that build runs every suite: a second,
# plain build of all of them would cost a cold run on two cores about ten
# minutes more, and its run as many, for the same cases. -O1 without NDEBUG
# keeps the build quick and the assertions on, and line tables alone (-g1)
# are all a sanitizer's report needs while costing a third less to compile.
# The test sources themselves, which do little work of their own, are
# compiled at -O0: half the compile time of -O1 under the sanitizers.
ASAN_BUILD="${ORVANE_ASAN_BUILD_DIR:-$(dirname "$BUILD")/asan}"
cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DORVANE_TEST_CXX_FLAGS="-O0" -DORVANE_ASAN=ON -DORVANE_BUILD_PYTHON=OFF >/dev/null
$BESIDE cmake --build "$ASAN_BUILD" -j "$JOBS"
stage_done "C++ test build (ASan and UBSan), beside pytest"

# The few cases the sanitizers cannot host (a fork while other threads
# allocate can hang in the sanitizer's allocator) skip there and run in a
# plain build of only their areas: its objects of the core are the package
# build's, shared through ccache.
# ccache keys an object on the compiler's name too, and the package build
# names g++ where a plain CMake tree names c++: this tree takes the package
# build's compilers, or on a cold cache it compiles the whole core again.
plain_areas=$(grep -rl "__SANITIZE_ADDRESS__" tests/cpp --include="*_test.cpp" | cut -d/ -f3 | sort -u)
if [ -n "$plain_areas" ]; then
  PY_CACHE="${ORVANE_PY_BUILD_DIR:-build/py}/CMakeCache.txt"
  package_compilers=()
  for lang in C CXX; do
    compiler=$(sed -n "s/^CMAKE_${lang}_COMPILER:FILEPATH=//p" "$PY_CACHE" 2>/dev/null)
    [ -n "$compiler" ] && package_compilers+=("-DCMAKE_${lang}_COMPILER=$compiler")
  done
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${package_compilers[@]}" \
    -DPython_EXECUTABLE="$VENV/bin/python" -DORVANE_BUILD_PYTHON=OFF >/dev/null
  # shellcheck disable=SC2046 # one target per area
  $BESIDE cmake --build "$BUILD" -j "$JOBS" --target $(printf "%s_tests " $plain_areas)
  stage_done "C++ build of the areas the sanitizers skip in part ($(echo $plain_areas)), beside pytest"
fi

# The areas whose code runs on threads of its own, built again under
# ThreadSanitizer and run on the real stores after the other C++ tests: the
# scheduler and the worker run, the runtime's primitives, the prefork pool, the
# storage backends and the workflow stores. Only their test targets are
# built, so the cost stays a fraction of the ASan tree's; the build shares
# nothing with the other trees' objects, and the same -O1 -g1 and -O0 test
# sources keep it quick. A report fails its test (the sanitizer's exit
# status); our own code is mended, never suppressed.
tsan_areas="scheduler worker_run runtime prefork storage workflows"
TSAN_BUILD="${ORVANE_TSAN_BUILD_DIR:-$(dirname "$BUILD")/tsan}"
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DORVANE_TEST_CXX_FLAGS="-O0" -DORVANE_TSAN=ON -DORVANE_BUILD_PYTHON=OFF >/dev/null
# shellcheck disable=SC2046 # one target per area
$BESIDE cmake --build "$TSAN_BUILD" -j "$JOBS" --target $(printf "%s_tests " $tsan_areas)
stage_done "C++ build under ThreadSanitizer ($tsan_areas), beside pytest"

# pytest's outcome decides the run's status at the end; the C++ stages run
# either way, as they did when pytest came last.
pytest_status=0
finish_beside "$pytest_pid" "$PYTEST_LOG" || pytest_status=$?
stage_done "pytest (the rest of it)"

if [ -n "$plain_areas" ]; then
  run_ctest "$BUILD" -L "^($(echo $plain_areas | tr ' ' '|'))\$"
  stage_done "ctest of those areas"
fi

ASAN_CTEST_LOG="$ASAN_BUILD/ctest.summary"
run_asan_ctest() { UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$ASAN_BUILD"; }
start_beside "ctest (ASan and UBSan)" "$ASAN_CTEST_LOG" run_asan_ctest
asan_pid=$beside_pid

# The locking annotations, checked by clang's thread-safety analysis over the
# sources of the core and the extension module (syntax-only compiles behind
# ccache: an unchanged source is not analysed again).
ORVANE_TSA_BUILD_DIR="${ORVANE_TSA_BUILD_DIR:-$(dirname "$BUILD")/tsa}" $BESIDE ./scripts/thread_safety.sh
stage_done "thread-safety analysis, beside ctest"

# The fuzzers, bounded: a crash, a leak or a slow input (5 s for one input,
# far past what even a niced fuzzer needs) fails the run.
ORVANE_FUZZ_BUILD_DIR="${ORVANE_FUZZ_BUILD_DIR:-$(dirname "$BUILD")/fuzz}" \
  $BESIDE ./scripts/fuzz.sh "${ORVANE_FUZZ_SECONDS:-30}"
stage_done "fuzzers, beside ctest"

# The wheel users install: stripped, self-contained, no build paths.
./scripts/wheel.sh "$(dirname "$BUILD")/dist"
stage_done "wheel, beside ctest"

finish_beside "$asan_pid" "$ASAN_CTEST_LOG"
stage_done "ctest (ASan and UBSan; the rest of it)"

# Last, so that it overlaps no other test run. second_deadlock_stack shows
# where each lock of a lock-order report was taken, not only the last one.
TSAN_OPTIONS="second_deadlock_stack=1" run_ctest "$TSAN_BUILD" -L "^($(echo $tsan_areas | tr ' ' '|'))\$"
stage_done "ctest under ThreadSanitizer"
trap - EXIT
exit "$pytest_status"
