"""Checks a built wheel for what must not reach a user's install.

Usage: check_wheel.py WHEEL SOURCE_ROOT

Fails (exit 1, one line per finding) when a shared object in the wheel carries
debug sections or a static symbol table, needs a library that is neither in the
wheel nor part of the C and C++ runtimes every manylinux system provides, or
when any file records the source root, a path relative to a build tree, or the
build environment.
"""

from __future__ import annotations

import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

# The runtime libraries a manylinux wheel may take from the system: glibc's,
# the compiler's, and zlib, which every manylinux policy lists (the bundled
# libcurl and librdkafka need it). Anything else must travel inside the wheel.
SYSTEM_LIBRARIES = frozenset({
    "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
    "librt.so.1", "libresolv.so.2", "libutil.so.1", "libgcc_s.so.1", "libstdc++.so.6",
    "libz.so.1",
})

# Where auditwheel puts the copied libraries.
LIBS_DIR = "orvane.libs"


def readelf(flag: str, path: Path) -> str:
    return subprocess.run(["readelf", "-W", flag, str(path)], check=True,
                          capture_output=True, text=True).stdout


def section_names(path: Path) -> list[str]:
    names = []
    for line in readelf("-S", path).splitlines():
        line = line.strip()
        if line.startswith("[") and "]" in line:
            rest = line.split("]", 1)[1].split()
            if rest:
                names.append(rest[0])
    return names


def needed(path: Path) -> list[str]:
    return [line.split("[", 1)[1].rstrip("]")
            for line in readelf("-d", path).splitlines() if "(NEEDED)" in line]


def check(wheel: Path, source_root: Path) -> list[str]:
    findings = []
    forbidden = {
        str(source_root).encode(): "the source root",
        sysconfig.get_paths()["purelib"].encode(): "the build environment",
    }
    # The libraries auditwheel copies in were built by the distribution, whose
    # own relative build paths they keep; this form is checked in ours only.
    ours_only = {b"../src/": "a path relative to the build tree"}
    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(wheel) as zf:
            zf.extractall(tmp)
        files = [p for p in Path(tmp).rglob("*") if p.is_file()]
        bundled = {p.name for p in files}
        for path in files:
            name = path.relative_to(tmp)
            data = path.read_bytes()
            checks = forbidden if name.parts[0] == LIBS_DIR else forbidden | ours_only
            for needle, what in checks.items():
                if needle in data:
                    findings.append(f"{name}: records {what} ({needle.decode()})")
            if not data.startswith(b"\x7fELF"):
                continue
            for section in section_names(path):
                if section.startswith((".debug", ".zdebug")) or section == ".symtab":
                    findings.append(f"{name}: carries section {section}")
            for lib in needed(path):
                if lib not in bundled and lib not in SYSTEM_LIBRARIES:
                    findings.append(f"{name}: needs {lib} from the system")
    return findings


def main() -> int:
    wheel, source_root = Path(sys.argv[1]), Path(sys.argv[2]).resolve()
    findings = check(wheel, source_root)
    for line in findings:
        print(f"[wheel] {line}")
    if findings:
        return 1
    print(f"[wheel] {wheel.name}: {wheel.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
