"""`python -m orvane.demo` as a user sees it, on a terminal and in a pipe.

Regression: the flaky job's failure records were printed into the middle of
the status line that the demo rewrites with a carriage return.
"""

import os
import pty
import subprocess
import sys

import pytest
from worker_helpers import bound, child_env

FAILURE = "[orvane] Task demo.flaky["


def rendered(raw):
    """The lines a terminal shows for `raw`: a carriage return goes back to
    the line's start, ESC [K clears from there to its end."""
    lines, line, col = [], [], 0
    i = 0
    while i < len(raw):
        if raw.startswith("\x1b[K", i):
            del line[col:]
            i += 3
            continue
        ch = raw[i]
        i += 1
        if ch == "\n":
            lines.append("".join(line))
            line, col = [], 0
        elif ch == "\r":
            col = 0
        else:
            line[col:col + 1] = [ch]
            col += 1
    if line:
        lines.append("".join(line))
    return lines


def run_demo(cwd, on_terminal):
    argv = [sys.executable, "-m", "orvane.demo"]
    if not on_terminal:
        done = subprocess.run(argv, cwd=cwd, env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=bound(120))
        return done.returncode, done.stdout.replace("\r", "\n").splitlines()
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(argv, cwd=cwd, env=child_env(), stdin=subprocess.DEVNULL, stdout=secondary,
                            stderr=secondary)
    os.close(secondary)
    raw = b""
    while True:
        try:
            chunk = os.read(primary, 65536)
        except OSError:  # the terminal's other side closed: the demo has exited
            break
        if not chunk:
            break
        raw += chunk
    os.close(primary)
    return proc.wait(timeout=bound(120)), rendered(raw.decode().replace("\r\n", "\n"))


@pytest.mark.parametrize("on_terminal", [True, False], ids=["on a terminal", "in a pipe"])
def test_the_expected_failure_is_announced_and_logged_on_lines_of_its_own(tmp_path, on_terminal):
    status, lines = run_demo(tmp_path, on_terminal)
    assert status == 0, "\n".join(lines)
    announced = lines.index("one job, demo.flaky, is meant to fail: it is retried twice, then dead-lettered; "
                            "its failures are logged below")
    failures = [n for n, line in enumerate(lines) if FAILURE in line]
    assert len(failures) == 3, "\n".join(lines)  # the first attempt and two retries
    assert announced < failures[0]
    for n in failures:
        assert lines[n].startswith(FAILURE), lines[n]
    assert "  flaky job  dead after 2 retries: ConnectionError: the upstream service is down" in lines
    if on_terminal:
        # The status line stands alone, drawn once more after the last record.
        status_lines = [line for line in lines if line.startswith("  settled ")]
        assert status_lines[-1].startswith("  settled  302/302  pending    0  running  0  dead 1"), status_lines
        assert all(FAILURE not in line for line in status_lines)
