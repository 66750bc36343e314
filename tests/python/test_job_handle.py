"""PyJob snapshots, and object lifetimes across interpreter exit."""

import os
import subprocess
import sys
import textwrap

import pytest

from orvane._orvane import PyJob, PyQueue


def test_a_job_is_a_read_only_snapshot(tmp_path):
    q = PyQueue(db_path=str(tmp_path / "q.db"))
    job = q.enqueue("t", b"p", priority=1)
    q.update_progress(job.id, 40)
    assert job.progress is None, "the snapshot must not follow the stored job"
    assert q.get_job(job.id).progress == 40
    for name in ("id", "status", "payload_bytes", "namespace"):
        with pytest.raises(AttributeError):
            setattr(job, name, None)
    with pytest.raises(AttributeError):
        job.colour = "red"
    with pytest.raises(TypeError):
        PyJob()
    with pytest.raises(TypeError):
        type("Sub", (PyJob,), {})
    assert job.id == job.id and job.payload_bytes == job.payload_bytes


def test_no_native_object_leaks_at_interpreter_exit(tmp_path):
    script = textwrap.dedent(
        """
        from orvane import _orvane, log_config
        log_config.configure()
        q = _orvane.PyQueue(db_path="q.db")
        keep = [q.enqueue("t", b"x"), q.list_jobs(), q.stats()]
        q.enqueue_batch(["a", "b"], [b"", b""])
        try:
            q.enqueue("t", "not bytes")
        except TypeError:
            pass
        _orvane._emit_log_record("warn", "orvane::exit", "at exit")
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "leak" not in done.stderr, done.stderr
