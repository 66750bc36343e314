"""The README's code, and that of every page under docs/, runs as a reader
would run it: every Python block as a script of its own, in an empty
directory, against the servers CI starts.

A block that starts a worker stops it itself; one that hangs is killed with
its process group at the bound below and fails. The shell block holds the
repository's commands, which CI runs as they are: what is checked of it is
that `.ci/run` still runs the test command the README gives.
"""

import glob
import os
import re
import signal
import subprocess
import sys

import pytest
from conftest import PG_URL, REDIS_HOST, REDIS_PORT
from worker_helpers import bound

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
README = os.path.join(ROOT, "README.md")
# The pages a reader is sent to from the README, each run the same way.
PAGES = [README] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
# Every worker a block starts ends once its jobs do; this only catches one
# that never would.
BLOCK_TIMEOUT = bound(20)


def blocks(language, pages=(README,)):
    found = []
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        name = os.path.relpath(page, ROOT)
        for match in FENCE.finditer(text):
            if match.group(1) == language:
                line = text.count("\n", 0, match.start()) + 1
                found.append(pytest.param(match.group(2), id=f"{name}:{line}"))
    return found


def servers_of_this_run(code):
    # The README names the servers at their usual addresses; a run on servers
    # of its own (conftest.py) points the blocks there.
    code = code.replace("postgresql://postgres@127.0.0.1:5432/test", PG_URL)
    return code.replace("redis://127.0.0.1:6379", f"redis://{REDIS_HOST}:{REDIS_PORT}")


@pytest.mark.parametrize("code", blocks("python", PAGES))
def test_a_python_block_runs_as_written_from_an_empty_directory(code, tmp_path):
    script = tmp_path / "block.py"
    script.write_text(servers_of_this_run(code), encoding="utf-8")
    env = dict(os.environ, ORVANE_PYTHON=sys.executable)
    proc = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=BLOCK_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        pytest.fail(f"the block did not end within {BLOCK_TIMEOUT:.0f} s:\n{out}")
    assert proc.returncode == 0, out


def test_the_readme_gives_the_test_command_that_ci_runs():
    commands = [line.split("#")[0].strip() for code in blocks("sh") for line in code.values[0].splitlines()]
    test_command = next(c for c in commands if c.endswith("test.sh"))
    with open(os.path.join(ROOT, ".ci", "run"), encoding="utf-8") as f:
        ci = f.read()
    assert re.search(rf"^exec {re.escape(test_command)}\b", ci, re.M), test_command


def test_the_source_map_has_a_paragraph_for_every_directory_of_src():
    src = os.path.join(ROOT, "src")
    with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
        named = set(re.findall(r"`(?:src/)?([a-z_/]+)`", f.read()))
    dirs = {os.path.relpath(d, src) for d, _, _ in os.walk(src)} - {"."}
    assert sorted(dirs - named) == []


def test_every_link_of_the_pages_to_a_file_of_the_tree_finds_it():
    # The topics move between pages; a link left behind would send a reader nowhere.
    missing = []
    for page in PAGES:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
            if "://" in target:
                continue
            if not os.path.exists(os.path.join(os.path.dirname(page), target)):
                missing.append(f"{os.path.relpath(page, ROOT)}: {target}")
    assert missing == []
