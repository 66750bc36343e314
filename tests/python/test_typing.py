"""A user's script checked with `mypy --strict` against the package's types
agrees with what the module does when the script runs: a call the module
refuses is an error for the checker, and a name the checker accepts exists.
"""

import os
import re
import subprocess
import sys
import textwrap

# Annotations taken where the docs say to take them; every call is one the
# module accepts. It runs too, so a type name the stub declares but the module
# lacks would fail here at run time while the checker passed it.
GOOD = textwrap.dedent("""\
    from orvane import _orvane
    from orvane.workflows import NodeStatus, RunState

    state: RunState = "completed"
    status: NodeStatus = "waiting_approval"
    q = _orvane.PyQueue(db_path="jobs.db", retention={})
    parent = q.enqueue("t", b"\\x80\\x04N.")
    child = q.enqueue("t", b"\\x80\\x04N.", depends_on=[parent.id])
    also = q.enqueue("t", b"\\x80\\x04N.", depends_on=(parent.id,))
    batch = q.enqueue_batch(["t", "t"], [b"\\x80\\x04N.", b"\\x80\\x04N."], queues=["mail", None])
    names: list[str] = ["mail", "mail"]
    q.enqueue_batch(["t", "t"], [b"\\x80\\x04N.", b"\\x80\\x04N."], queues=names)
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "t")
    b.add_step("b", "t", after=["a"])
    print(state, status, len(batch), q.get_dependencies(child.id) == [parent.id])
""")

# Each a call the module refuses at run time (a str where it takes several
# texts, a type name it does not have), with what it raises.
BAD = [
    ('q.enqueue("t", b"\\x80\\x04N.", depends_on="job-id")', TypeError),
    ('q.run_worker({}, [], queues="default")', TypeError),
    ('q.enqueue_batch(["t"], [b"\\x80\\x04N."], queues="mail")', TypeError),
    ('_orvane.PyWorkflowBuilder().add_step("b", "t", after="a")', TypeError),
    ('_orvane.Executor("tcp://127.0.0.1:9", "app", "tasks", 1)', TypeError),
    ('state: _orvane.RunState = "completed"', AttributeError),
    ('status: _orvane.NodeStatus = "pending"', AttributeError),
]
PRELUDE = 'from orvane import _orvane\n\nq = _orvane.PyQueue(db_path="jobs.db", retention={})\n'


def mypy_strict(path, cwd):
    env = dict(os.environ, MYPY_CACHE_DIR=str(cwd / ".mypy_cache"))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", str(path)],
                          cwd=cwd, env=env, capture_output=True, text=True)


def test_a_strict_users_script_that_the_checker_passes_also_runs(tmp_path):
    script = tmp_path / "app.py"
    script.write_text(GOOD, encoding="utf-8")
    checked = mypy_strict(script, tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split() == ["completed", "waiting_approval", "2", "True"]


def test_every_call_the_module_refuses_is_an_error_for_the_checker(tmp_path):
    script = tmp_path / "app.py"
    first = PRELUDE.count("\n") + 1
    script.write_text(PRELUDE + "".join(line + "\n" for line, _ in BAD), encoding="utf-8")
    checked = mypy_strict(script, tmp_path)
    flagged = {int(n) for n in re.findall(r"^.*app\.py:(\d+): error", checked.stdout, re.M)}
    missed = [line for i, (line, _) in enumerate(BAD) if first + i not in flagged]
    assert missed == [], checked.stdout
    for line, refusal in BAD:
        one = tmp_path / "one.py"
        one.write_text(PRELUDE + line + "\n", encoding="utf-8")
        ran = subprocess.run([sys.executable, str(one)], cwd=tmp_path, capture_output=True, text=True)
        assert ran.returncode != 0 and f"{refusal.__name__}:" in ran.stderr, (line, ran.stderr)
