"""scripts/setup.sh reports the package build: its progress on a long build,
nothing on a warm one, and its failure.

The script runs against a stand-in virtual environment whose `python`
answers every import check and whose `pip` prints what a build prints and
succeeds or fails on demand, so a cold build, a warm one and a build that
fails while an older module still imports are reproduced without building
anything.
"""

import os
import stat
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(REPO, "scripts", "setup.sh")
BUILD_LINE = "[setup] building the native module, several minutes on a first run"


def ninja_lines(total):
    return "".join(f"  [{n}/{total}] Building CXX object src/unit_{n}.cpp.o\n" for n in range(1, total + 1))


def stand_in_venv(root, pip_status, build_output):
    bin_dir = root / "bin"
    bin_dir.mkdir(parents=True)
    (root / "build-output.txt").write_text(build_output)
    scripts = {
        "python": "#!/bin/sh\nexit 0\n",  # every import works: the old module is still installed
        "patchelf": "#!/bin/sh\nexit 0\n",
        # Only the package build prints the build's output and answers
        # `pip_status`; requirement installs pass.
        "pip": "#!/bin/sh\necho 'pip was asked to: '\"$*\"\n"
               "case \"$*\" in *--no-build-isolation*) ;; *) exit 0 ;; esac\n"
               f"cat '{root / 'build-output.txt'}'\n"
               f"echo 'ERROR: build backend failed' >&2\nexit {pip_status}\n",
    }
    for name, text in scripts.items():
        path = bin_dir / name
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(root)


def run_setup(tmp_path, pip_status=0, build_output="", warm=False):
    build_dir = tmp_path / "build"
    if warm:
        build_dir.mkdir()
        (build_dir / "CMakeCache.txt").write_text("")
    env = dict(os.environ, ORVANE_VENV=stand_in_venv(tmp_path / "venv", pip_status, build_output),
               ORVANE_PY_BUILD_DIR=str(build_dir))
    done = subprocess.run(["bash", SETUP], env=env, capture_output=True, text=True, timeout=300)
    # The stand-in pip's own lines are not what a user sees of the build.
    shown = [line for line in done.stdout.splitlines() if not line.startswith("pip was asked to: ")]
    return done, shown, build_dir


@pytest.mark.parametrize("pip_status, expected", [(1, 1), (0, 0)], ids=["build fails", "build passes"])
def test_setup_exits_with_the_package_builds_outcome(tmp_path, pip_status, expected):
    # Regression: a failed build was piped into `grep ... || true`, so setup
    # exited 0 and the previous module still imported.
    done, shown, build_dir = run_setup(tmp_path, pip_status)
    assert done.returncode == expected, done.stdout + done.stderr
    assert "pip was asked to: install -v --no-build-isolation" in (build_dir / "pip-install.log").read_text()
    if expected:
        assert shown[-1] == ("[setup] building the package failed (pip exit status 1; "
                             f"the whole log: {build_dir}/pip-install.log)")


def test_a_first_build_says_so_and_shows_its_progress(tmp_path):
    # Regression: a cold build printed nothing for ten minutes after the
    # requirements, which looked like a hang.
    done, shown, build_dir = run_setup(tmp_path, build_output="  *** Configuring CMake...\n" + ninja_lines(200))
    assert done.returncode == 0, done.stdout + done.stderr
    assert shown[0] == "[setup] installing Python build and test requirements"
    assert shown[1] == BUILD_LINE
    progress = shown[2:]
    assert progress == [f"[setup] compiled {n} of 200 build steps" for n in range(10, 201, 10)]
    assert "[200/200] Building CXX object" in (build_dir / "pip-install.log").read_text()


@pytest.mark.parametrize("build_output", ["  [0/2] Re-checking globbed directories...\n  ninja: no work to do.\n",
                                          ninja_lines(5)], ids=["nothing to compile", "a few sources"])
def test_a_warm_build_stays_quiet(tmp_path, build_output):
    done, shown, _ = run_setup(tmp_path, build_output=build_output, warm=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert shown == ["[setup] installing Python build and test requirements"]


def test_a_failed_build_shows_the_compilers_error_without_the_progress(tmp_path):
    output = (ninja_lines(30) + "  FAILED: src/unit_31.cpp.o\n"
              "  src/unit_31.cpp:7:3: error: 'frobnicate' was not declared in this scope\n"
              "  ninja: build stopped: subcommand failed.\n")
    done, shown, _ = run_setup(tmp_path, pip_status=1, build_output=output, warm=True)
    assert done.returncode == 1
    compiled = [line for line in shown if line.startswith("[setup] compiled")]
    assert compiled[-1] == "[setup] compiled 30 of 30 build steps"
    failure = shown[len(compiled) + 1:]
    assert failure[:3] == ["  FAILED: src/unit_31.cpp.o",
                           "  src/unit_31.cpp:7:3: error: 'frobnicate' was not declared in this scope",
                           "  ninja: build stopped: subcommand failed."]
    assert "ERROR: build backend failed" in failure
    assert not any("Building CXX object" in line for line in done.stdout.splitlines())
