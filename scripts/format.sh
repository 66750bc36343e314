#!/usr/bin/env bash
# Formats our C++ with the pinned clang-format from the venv; --check only
# reports, and fails when a file would change.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT="${CLANG_FORMAT:-${ORVANE_VENV:-$PWD/.venv}/bin/clang-format}"
[ -x "$CLANG_FORMAT" ] || { echo "[format] $CLANG_FORMAT is missing: run ./scripts/setup.sh"; exit 1; }
# Committed migrations stay byte for byte as they shipped, so they are left out.
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' | grep -vE '^src/core/migrations/m[0-9]{4}_')
if [ "${1:-}" = "--check" ]; then
  if ! "$CLANG_FORMAT" --dry-run --Werror "${files[@]}" 2>/tmp/orvane-format.$$; then
    grep -E '^[^ ].*: (error|warning):' /tmp/orvane-format.$$ | cut -d: -f1 | sort -u | sed 's/^/[format] needs formatting: /'
    rm -f /tmp/orvane-format.$$
    echo "[format] run ./scripts/format.sh to format them"
    exit 1
  fi
  rm -f /tmp/orvane-format.$$
else
  "$CLANG_FORMAT" -i "${files[@]}"
fi
