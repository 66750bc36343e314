#!/usr/bin/env bash
# Runs every test: the C++ unit tests through ctest, then pytest against the
# installed package. Needs PostgreSQL, Redis and NATS on 127.0.0.1 (see .ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

VENV="${ORVANE_VENV:-$PWD/.venv}"
JOBS="${JOBS:-$(nproc)}"
export ORVANE_PYTHON="$VENV/bin/python"

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$VENV/bin/python" -DORVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp -j "$JOBS"
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"

# pytest exits 5 when it collects nothing: that is a failure here, never a pass.
cd tests/python
"$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"
