#!/usr/bin/env python3
"""Fails when a Redis key is built outside the key builders.

Every key family of the Redis backend has one builder in
src/core/storage/redis_backend/keys.cpp (declared in keys.hpp), so the
layout reads in one file. The family names are taken from that file: each
first part of a `join(prefix, {"<family>", ...})` and each name
`family_name` returns. Then, in every other source of the backend and in the
workflow store's Redis sources, outside comments:

1. no string literal (C++ or Lua) begins with a family name followed by
   ":" (a key spelled by hand, or a prefix glued on), nor is the name of a
   family that is a whole key by itself (a bare name such as "queue" is
   also a document field, and is allowed);
2. nothing calls a part joiner `key(..., {...})`;
3. no key part is glued onto a key, in C++ (`+ ":pending"`) or in Lua
   (`.. ':depends_on'`).

Usage: check_redis_keys.py [repository root]. Prints each violation as
"<path>:<line>: <what>" and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
BACKEND = ROOT / "src" / "core" / "storage" / "redis_backend"
BUILDERS = BACKEND / "keys.cpp"
WORKFLOW_GLOB = "src/workflows/redis_*.[ch]pp"

JOIN_FAMILY = re.compile(r'\bjoin\(\w+, \{"([A-Za-z_]+)"')
LONE_FAMILY = re.compile(r'\bjoin\(\w+, \{"([A-Za-z_]+)"\}\)')
NAMED_FAMILY = re.compile(r'return "([A-Za-z_]+)";')
# A C++ string literal (not a raw one) or a Lua literal in single quotes.
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"|\'((?:[^\'\\\n]|\\.)*)\'')
JOINER_CALL = re.compile(r"\bkey\([^;{}]*,\s*\{")
GLUED_PART = re.compile(r"""(\+\s*"|\.\.\s*')(:[A-Za-z_]+)["']""")


def families(text):
    """The family names, and those that are a whole key by themselves."""
    return set(JOIN_FAMILY.findall(text)) | set(NAMED_FAMILY.findall(text)), set(LONE_FAMILY.findall(text))


def code_of(line):
    """The line up to its comment (`//` in C++, `--` in Lua), strings kept."""
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif line.startswith("//", i) or line.startswith("--", i):
            return line[:i]
        i += 1
    return line


def violations_in(path, names, lone):
    found = []
    rel = path.relative_to(ROOT)
    for number, line in enumerate(path.read_text().splitlines(), 1):
        code = code_of(line)
        if not code:
            continue
        if JOINER_CALL.search(code):
            found.append(f"{rel}:{number}: joins key parts by hand")
        for match in GLUED_PART.finditer(code):
            found.append(f"{rel}:{number}: glues the key part '{match.group(2)}' on")
        for match in LITERAL.finditer(code):
            text = match.group(1) if match.group(1) is not None else match.group(2)
            head = text.split(":", 1)[0]
            if (text in lone) or (head in names and text.startswith(head + ":")):
                found.append(f"{rel}:{number}: spells the key family '{head}' ({match.group(0)})")
    return found


def main():
    names, lone = families(BUILDERS.read_text())
    if not names:
        print(f"{BUILDERS.relative_to(ROOT)}: no key family found", file=sys.stderr)
        return 1
    sources = sorted(p for p in BACKEND.glob("*.[ch]pp") if p.name not in ("keys.cpp", "keys.hpp"))
    sources += sorted(ROOT.glob(WORKFLOW_GLOB))
    found = [v for path in sources for v in violations_in(path, names, lone)]
    for v in found:
        print(v)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
