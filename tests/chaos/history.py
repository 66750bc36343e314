"""Reading a chaos run's history: the store's rows (through plain SQL on a
connection of the harness's own) and the run table of tasks.py, into the
plain data that checker.check reads."""

import contextlib
import glob
import os
import sqlite3

import cloudpickle

from orvane.task_queue import TaskQueue

from chaos import tasks

STATUS = {0: "pending", 1: "running", 2: "complete", 3: "failed", 4: "dead", 5: "cancelled"}


class StoreReader:
    """Plain SQL on the store: `rows(sql)` on SQLite or on the run's own
    PostgreSQL schema, booleans read as 0 or 1."""

    def __init__(self, spec):
        self.spec = spec

    @contextlib.contextmanager
    def _db(self):
        if self.spec.get("backend", "sqlite") == "sqlite":
            db = sqlite3.connect(self.spec["db_path"], timeout=60, isolation_level=None)
            try:
                yield db
            finally:
                db.close()
        else:
            import psycopg

            with psycopg.connect(self.spec["db_url"], autocommit=True) as db:
                db.execute(f'SET search_path TO "{self.spec["schema"]}"')
                yield db

    def rows(self, *statements):
        """The rows of each statement, read in one transaction so that they
        agree with each other."""
        with self._db() as db:
            sqlite = isinstance(db, sqlite3.Connection)
            db.execute("BEGIN" if sqlite else "BEGIN ISOLATION LEVEL REPEATABLE READ")
            try:
                out = []
                for sql in statements:
                    cur = db.execute(sql)
                    out.append([tuple(int(v) if isinstance(v, bool) else v for v in row) for row in cur.fetchall()])
                return out
            finally:
                db.execute("COMMIT")

    def integrity(self):
        if self.spec.get("backend", "sqlite") != "sqlite":
            return None
        with self._db() as db:
            return "; ".join(r[0] for r in db.execute("PRAGMA integrity_check").fetchall())


JOB_COLUMNS = (
    "id, task_name, status, retry_count, max_retries, created_at, scheduled_at, completed_at, unique_key, result, payload"
)


def payload_key(payload):
    """The producer's key of a job, the first argument of its payload."""
    try:
        args, _ = cloudpickle.loads(bytes(payload))
        return str(args[0])
    except Exception:
        return None


def read_store(reader):
    """The store's part of the history (jobs, dependencies, errors, dead
    letters, completions), with the time it was read."""
    live, archived, deps, errors, dead, metrics = reader.rows(
        f"SELECT {JOB_COLUMNS} FROM jobs",
        f"SELECT {JOB_COLUMNS} FROM archived_jobs",
        "SELECT job_id, depends_on_job_id FROM job_dependencies",
        "SELECT job_id, attempt, error, failed_at FROM job_errors ORDER BY failed_at, attempt",
        "SELECT original_job_id, error, retry_count, failed_at, metadata FROM dead_letter ORDER BY failed_at",
        "SELECT job_id, COUNT(*) FROM task_metrics WHERE succeeded GROUP BY job_id",
    )
    jobs = {}
    for row in archived + live:
        (job_id, task, status, retry_count, max_retries, created, scheduled, completed, unique, result, payload) = row
        try:
            token = TaskQueue.deserialize_result(bytes(result)) if result is not None else None
        except Exception as exc:  # a result that is no run token is reported by the checker
            token = f"<unreadable result: {exc}>"
        jobs[job_id] = {
            "key": payload_key(payload),
            "id": job_id, "task": task, "status": STATUS.get(status, str(status)), "retry_count": retry_count,
            "max_retries": max_retries, "created_at": created, "scheduled_at": scheduled, "completed_at": completed,
            "unique_key": unique, "result_token": token, "depends_on": [],
        }
    for job_id, dep in deps:
        if job_id in jobs:
            jobs[job_id]["depends_on"].append(dep)
    out_errors = {}
    for job_id, attempt, error, failed_at in errors:
        out_errors.setdefault(job_id, []).append({"attempt": attempt, "error": error, "failed_at": failed_at})
    out_dead = {}
    for job_id, error, retry_count, failed_at, metadata in dead:
        out_dead.setdefault(job_id, []).append(
            {"error": error, "retry_count": retry_count, "failed_at": failed_at, "metadata": metadata})
    return {
        "now_ms": tasks.now_ms(),
        "jobs": jobs,
        "errors": out_errors,
        "dead": out_dead,
        "completions": {job_id: n for job_id, n in metrics},
    }


def read_runs(runs_dir):
    """The run table: every start row joined with its end row, if any."""
    starts, ends = {}, {}
    for path in glob.glob(os.path.join(runs_dir, "runs-*.tsv")):
        with open(path) as f:
            for line in f:
                if not line.endswith("\n"):
                    continue  # cannot happen with one write per row; kept for a torn copy
                cols = line.rstrip("\n").split("\t")
                if cols[0] == "S" and len(cols) == 8:
                    _, key, token, attempt, worker, pid, job_id, t = cols
                    starts[token] = {"key": key, "token": token, "attempt": int(attempt), "worker": worker,
                                     "pid": int(pid), "job_id": job_id, "start": int(t), "end": None, "outcome": None}
                elif cols[0] == "E" and len(cols) == 5:
                    ends[cols[2]] = (cols[3], int(cols[4]))
    for token, (outcome, t) in ends.items():
        if token in starts:
            starts[token]["outcome"], starts[token]["end"] = outcome, t
    return list(starts.values())
