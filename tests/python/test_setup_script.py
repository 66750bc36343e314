"""scripts/setup.sh reports a failed package build.

The script runs against a stand-in virtual environment whose `python`
answers every import check and whose `pip` succeeds or fails on demand, so
the case of a build that fails while an older module still imports is
reproduced without building anything.
"""

import os
import stat
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(REPO, "scripts", "setup.sh")


def stand_in_venv(root, pip_status):
    bin_dir = root / "bin"
    bin_dir.mkdir(parents=True)
    scripts = {
        "python": "#!/bin/sh\nexit 0\n",  # every import works: the old module is still installed
        "patchelf": "#!/bin/sh\nexit 0\n",
        # Only the package build answers `pip_status`; requirement installs pass.
        "pip": "#!/bin/sh\necho 'pip was asked to: '\"$*\"\n"
               "case \"$*\" in *--no-build-isolation*) ;; *) exit 0 ;; esac\n"
               f"echo 'ERROR: build backend failed' >&2\nexit {pip_status}\n",
    }
    for name, text in scripts.items():
        path = bin_dir / name
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(root)


@pytest.mark.parametrize("pip_status, expected", [(1, 1), (0, 0)], ids=["build fails", "build passes"])
def test_setup_exits_with_the_package_builds_outcome(tmp_path, pip_status, expected):
    # Regression: a failed build was piped into `grep ... || true`, so setup
    # exited 0 and the previous module still imported.
    env = dict(os.environ, ORVANE_VENV=stand_in_venv(tmp_path / "venv", pip_status),
               ORVANE_PY_BUILD_DIR=str(tmp_path / "build"))
    done = subprocess.run(["bash", SETUP], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == expected, done.stdout + done.stderr
    assert "pip was asked to: install -q --no-build-isolation" in done.stdout
    if expected:
        assert done.stdout.rstrip().endswith("[setup] building the package failed (pip exit status 1)")
