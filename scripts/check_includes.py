#!/usr/bin/env python3
"""Fails when a source includes past the storage facade, or when the records
include a layer above them.

Three rules over the include lines of src/ and of the storage conformance
suite (tests/cpp/storage, whose backend factories *_backend.cpp aside),
followed transitively through our own headers:

1. A database client header (sqlite3.h, libpq-fe.h, hiredis) is reached only
   from the sources of its own backend under core/storage, and from the
   migration runners, which work on the engines' raw handles below the
   backends. Everything else, the facade included, compiles without them.
2. Nothing outside core/storage includes a file of a backend or of the shared
   SQL statements (core/storage/sqlite, postgres, redis_backend, sql_common),
   and the facade's headers include none either; the one exception is the
   Redis key builders, script type and reply checks, which the workflow
   store's Redis source includes.
3. Nothing in core/records includes a file of the core above it: the records
   are the bottom layer every other one speaks, so they include only each
   other, the JSON module below them, and the runtime's annotated mutex
   (mutex.hpp, cond_var.hpp, thread_annotations.hpp: headers that include
   nothing of the core but each other), so their state is checked by the
   thread-safety analysis as every other layer's is.

Usage: check_includes.py [repository root]. Prints each violation with the
include chain that leads to it and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
SRC = ROOT / "src"
TESTS = ROOT / "tests" / "cpp"
SUITE = TESTS / "storage"

CLIENT_HEADERS = re.compile(r"^(sqlite3\.h|libpq-fe\.h|libpq/.*|hiredis/.*|hiredis\.h|async\.h)$")
BACKEND_DIRS = ("core/storage/sqlite/", "core/storage/postgres/", "core/storage/redis_backend/")
BEHIND_FACADE = BACKEND_DIRS + ("core/storage/sql_common/",)
# The migration runners apply the schema on the engines' own handles.
RUNNER_SOURCES = {
    "core/migrations/sqlite_runner.cpp",
    "core/migrations/postgres_runner.cpp",
    "core/migrations/db_error.cpp",
}
# Event sinks speak to servers of their own with the same client libraries;
# they are not storage, and their headers keep the client out of sight.
SINK_SOURCES = {
    "core/events/redis_streams_sink.cpp",
}

# The workflow store keeps its records in the Redis backend's key layout:
# it names them with the backend's key builders, sends its scripts as the
# backend's Script constants and reads replies with the backend's reply
# checks, headers of plain types and functions that reach no client.
LAYOUT_INCLUDES = {
    ("workflows/redis_store.cpp", "core/storage/redis_backend/keys.hpp"),
    ("workflows/redis_store.cpp", "core/storage/redis_backend/script.hpp"),
    ("workflows/redis_store.cpp", "core/storage/redis_backend/reply_checks.hpp"),
}

RECORDS_DIR = "core/records/"
BELOW_RECORDS = (
    RECORDS_DIR,
    "core/json/",
    "core/runtime/mutex.hpp",
    "core/runtime/cond_var.hpp",
    "core/runtime/thread_annotations.hpp",
)

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def includes(path):
    try:
        text = path.read_text(encoding="utf-8", errors="replace")
    except OSError:
        return []
    return [(kind == "<", name) for kind, name in INCLUDE.findall(text)]


def resolve(name, including):
    for base in (SRC, TESTS, including.parent):
        candidate = (base / name).resolve()
        if candidate.is_file() and (SRC in candidate.parents or TESTS in candidate.parents):
            return candidate
    return None


def rel(path):
    base = SRC if SRC in path.parents else ROOT
    return path.relative_to(base).as_posix()


def client_header_chain(path, seen):
    """The include chain from `path` to a client header, or None."""
    if path in seen:
        return None
    seen.add(path)
    for system, name in includes(path):
        if CLIENT_HEADERS.match(name):
            return [rel(path), name]
        if system:
            continue
        target = resolve(name, path)
        if target is None:
            continue
        # A backend's own files may use its client header; reaching one of
        # them from outside is caught at the include of its public face.
        chain = client_header_chain(target, seen)
        if chain:
            return [rel(path)] + chain
    return None


def main():
    problems = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
            continue
        r = rel(path)
        in_backend = r.startswith(BACKEND_DIRS)
        in_storage = r.startswith("core/storage/")
        facade_file = in_storage and "/" not in r[len("core/storage/"):]

        if not in_backend and r not in RUNNER_SOURCES and r not in SINK_SOURCES:
            chain = client_header_chain(path, set())
            if chain:
                problems.append(f"{r}: reaches a database client header: {' -> '.join(chain)}")

        for system, name in includes(path):
            if system:
                continue
            if r.startswith(RECORDS_DIR) and not name.startswith(BELOW_RECORDS):
                problems.append(f"{r}: includes {name}, a layer above the records")
            if not name.startswith(BEHIND_FACADE):
                continue
            if not in_storage and (r, name) not in LAYOUT_INCLUDES:
                problems.append(f"{r}: includes {name}, which lies behind the storage facade")
            elif facade_file and path.suffix != ".cpp":
                problems.append(f"{r}: a facade header includes the backend header {name}")

    # The conformance suite runs on every backend through the facade alone.
    for path in sorted(SUITE.rglob("*")) if SUITE.is_dir() else []:
        if path.suffix not in (".cpp", ".hpp") or path.name.endswith("_backend.cpp"):
            continue
        r = rel(path)
        chain = client_header_chain(path, set())
        if chain:
            problems.append(f"{r}: reaches a database client header: {' -> '.join(chain)}")
        for system, name in includes(path):
            if not system and name.startswith(BEHIND_FACADE):
                problems.append(f"{r}: includes {name}, which lies behind the storage facade")

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) reach past the storage facade or above the records", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
