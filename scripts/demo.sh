#!/usr/bin/env bash
# The main job: builds and installs orvane, then runs the demo worker over the
# embedded SQLite default (.orvane/orvane.db).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
VENV="${ORVANE_VENV:-$PWD/.venv}"
exec "$VENV/bin/python" -m orvane.demo "$@"
