#!/usr/bin/env bash
# Checks the locking annotations of the core and of the extension module
# (GUARDED_BY, REQUIRES: see src/core/runtime/thread_annotations.hpp) with
# clang's thread-safety analysis: every source under src/ is compiled with
#   -Wthread-safety -Werror
# for its diagnostics only (-fsyntax-only: the analysis needs no object code).
# The runs go through ccache, which keeps a clean syntax-only result, so a
# source whose text and headers did not change is not analysed again. The
# core's sources are analysed in the build's unity batches
# (cmake/OrvaneUnity.cmake): the analysis is per function, so a batch checks
# exactly what its sources would alone, with the headers parsed once per batch
# instead of per source. The module's sources stay one compile each, as the
# package build compiles them.
#   scripts/thread_safety.sh
# ORVANE_TSA_BUILD_DIR picks the tree that holds the compile commands
# (default build/tsa); JOBS the number of parallel compiles. The module's
# compiles need the headers of nanobind and Python 3.11, taken from the
# virtual environment scripts/setup.sh makes (ORVANE_VENV, default .venv).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${ORVANE_TSA_BUILD_DIR:-build/tsa}"
JOBS="${JOBS:-$(nproc)}"
PYTHON="${ORVANE_VENV:-$PWD/.venv}/bin/python"
if ! "$PYTHON" -c "import nanobind" 2>/dev/null; then
  echo "[thread-safety] $PYTHON cannot import nanobind: run scripts/setup.sh first" >&2
  exit 1
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

# libstdc++ 12 hides std::expected unless __cpp_concepts reads 202002; clang
# 16 implements what <expected> needs but still reports 201907.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${TSA_CXX:-clang++-16}" -DCMAKE_C_COMPILER="${TSA_CC:-clang-16}" \
  -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wthread-safety -Werror" \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PYTHON" >/dev/null

# One command per line: each compile of a file under src/, without its
# outputs, as a syntax-only run behind ccache (the compile database leaves the
# build's launcher out). nanobind's own sources, which the module's build
# compiles too, lie outside src/ and are left out. The include directories
# other than src/ and the build tree (nanobind's, Python's) become system
# ones, as every other third-party header already is: a warning of theirs is
# not ours to fail on, and a header of ours is checked as before.
python3 - "$BUILD/compile_commands.json" "$PWD/src/" "$(cd "$BUILD" && pwd)/" "$(command -v ccache || true)" \
  >"$BUILD/tsa_commands" <<'PY'
import json, shlex, sys
commands, root, tree, launcher = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4:5]
batches = tree + "src/"
launcher = [arg for arg in launcher if arg]
for entry in commands:
    if not entry["file"].startswith(root) and not entry["file"].startswith(batches):
        continue
    args, kept, skip = shlex.split(entry["command"]), [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT"):
            skip = True
        elif arg.startswith("-I/") and not arg[2:].startswith((root.rstrip("/"), tree.rstrip("/"))):
            kept += ["-isystem", arg[2:]]
        elif arg not in ("-c", "-MD"):
            kept.append(arg)
    print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(launcher + kept + ["-fsyntax-only"]))
PY

LOG="$BUILD/tsa.log"
if ! xargs -P "$JOBS" -d '\n' -I{} bash -c '{}' <"$BUILD/tsa_commands" >"$LOG" 2>&1; then
  grep -E "error:|warning:" "$LOG" | sort -u | head -n 40
  echo "[thread-safety] the analysis failed; the full output is in $LOG" >&2
  exit 1
fi
echo "[thread-safety] the sources of the core and the module pass -Wthread-safety -Werror ($(wc -l <"$BUILD/tsa_commands") compiles)"
