"""Reading a chaos run's history: the store's rows (through plain SQL on a
connection of the harness's own, or on Redis the job documents and their
keys, read in one script so that they agree) and the run table of tasks.py,
into the plain data that checker.check reads.

The workflow engine's own records are read with the jobs, in the same
transaction or script: its definitions (the graph and step metadata of each
run), runs and nodes, from the tables workflow_definitions, workflow_runs and
workflow_nodes, or on Redis from the hashes wf:def:<id>, wf:run:<id> and
wf:node:<run id>:<node name>."""

import contextlib
import glob
import json
import os
import sqlite3
from urllib.parse import urlsplit

import cloudpickle

from orvane.task_queue import TaskQueue

from chaos import resp, tasks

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

    def redis_keys(self, *families):
        """{key without the prefix: value} of every string, set and list key
        whose first part is one of `families`, as of one instant (a script
        runs alone on the server, so no write lands between two reads)."""
        url = urlsplit(self.spec["db_url"])
        db = int(url.path.strip("/") or 0)
        prefix = self.spec.get("prefix", "orvane:")
        flat = resp.command(url.port or 6379, "EVAL", REDIS_DUMP, 0, prefix, *families, db=db)
        return {k[len(prefix):]: v for k, v in zip(flat[::2], flat[1::2])}

    def has_workflow_tables(self):
        """Whether the workflow engine's tables exist yet (they come with the
        first workflow the store is given)."""
        if getattr(self, "_workflow_tables", False):
            return True
        if self.spec.get("backend", "sqlite") == "sqlite":
            sql = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'workflow_nodes'"
        else:
            sql = ("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'workflow_nodes' "
                   f"AND table_schema = '{self.spec['schema']}'")
        self._workflow_tables = self.rows(sql)[0][0][0] > 0
        return self._workflow_tables

    def integrity(self):
        if self.spec.get("backend", "sqlite") != "sqlite":
            return None
        with self._db() as db:
            return "; ".join(r[0] for r in db.execute("PRAGMA integrity_check").fetchall())


# Every key under ARGV[1] .. family .. ":" for the families ARGV[2..], with
# its value (a hash as its flat field, value list); sorted sets (the indices)
# are left out, the documents and the dependency sets are what the history
# needs.
REDIS_DUMP = """
local out = {}
for i = 2, #ARGV do
  for _, k in ipairs(redis.call('KEYS', ARGV[1] .. ARGV[i] .. ':*')) do
    local t = redis.call('TYPE', k)['ok']
    local v = false
    if t == 'string' then v = redis.call('GET', k)
    elseif t == 'hash' then v = redis.call('HGETALL', k)
    elseif t == 'set' then v = redis.call('SMEMBERS', k)
    elseif t == 'list' then v = redis.call('LRANGE', k, 0, -1) end
    if v then out[#out + 1] = k; out[#out + 1] = v end
  end
end
return out
"""

JOB_COLUMNS = (
    "id, task_name, status, retry_count, max_retries, created_at, scheduled_at, completed_at, unique_key, result, "
    "payload, metadata"
)

WORKFLOW_DEFINITIONS = "SELECT id, name, dag_data, step_metadata FROM workflow_definitions"
WORKFLOW_RUN_COLUMNS = ("id", "definition_id", "state", "started_at", "completed_at", "error", "created_at",
                        "parent_run_id", "parent_node_name")
WORKFLOW_NODE_COLUMNS = ("run_id", "node_name", "job_id", "status", "fan_out_count", "started_at", "completed_at",
                         "error", "compensation_job_id", "compensation_started_at", "compensation_completed_at",
                         "compensation_error")
WORKFLOW_INTEGERS = {"started_at", "completed_at", "created_at", "fan_out_count", "compensation_started_at",
                     "compensation_completed_at"}


def payload_args(payload):
    try:
        args, _ = cloudpickle.loads(bytes(payload))
        return args
    except Exception:
        return None


def payload_key(task, args):
    """The producer's key of a job, from its payload (tasks.job_key)."""
    try:
        return tasks.job_key(task, args)
    except Exception:
        return None


def result_token(result):
    """The run token a stored result names; a fan-out step's result is its
    list of items, each naming the run that made it."""
    if result is None:
        return None
    try:
        value = TaskQueue.deserialize_result(bytes(result))
    except Exception as exc:  # a result that is no run token is reported by the checker
        return f"<unreadable result: {exc}>"
    if isinstance(value, list):
        return value[0].get("by") if value and isinstance(value[0], dict) else f"<fan-out result {value!r}>"
    return value


# The metadata member that marks the load's forged jobs: plain jobs whose
# metadata names a run's node, which no run may take for its own.
FORGED_KEY = "chaos_forged"


def workflow_tie(metadata):
    """(run id, node name, the node a compensation undoes) from a job's
    metadata, or None for a job of no workflow (a forged one included)."""
    try:
        md = json.loads(metadata) if metadata else None
    except ValueError:
        return None
    if not isinstance(md, dict) or "workflow_run_id" not in md or md.get(FORGED_KEY):
        return None
    return md["workflow_run_id"], md.get("workflow_node_name"), md.get("workflow_compensates")


def job_entry(job_id, task, status, retry_count, max_retries, created, scheduled, completed, unique, result, payload,
              metadata=None):
    args = payload_args(payload)
    return {
        "key": payload_key(task, args) if args else None,
        "args": list(args) if args else None,
        "id": job_id, "task": task, "status": status, "retry_count": retry_count,
        "max_retries": max_retries, "created_at": created, "scheduled_at": scheduled, "completed_at": completed,
        "unique_key": unique, "result_token": result_token(result), "depends_on": [],
        "workflow": workflow_tie(metadata),
    }


def workflow_definition(name, dag, step_metadata):
    """A definition's name, its steps' metadata and each step's
    predecessors, from its graph document."""
    doc = json.loads(dag)
    preds = {n["name"]: [] for n in doc.get("nodes", [])}
    for e in doc.get("edges", []):
        preds.setdefault(e["to"], []).append(e["from"])
    return {"name": name, "steps": json.loads(step_metadata), "preds": preds}


def workflow_runs(definitions, runs, nodes):
    """{run id: run} with its definition and its nodes by name, from the
    rows (dicts of the columns) of the three records."""
    out = {}
    for r in runs:
        d = definitions.get(r["definition_id"]) or {"name": None, "steps": {}, "preds": {}}
        out[r["id"]] = {**r, **d, "nodes": {}}
    for n in nodes:
        if n["run_id"] in out:
            out[n["run_id"]]["nodes"][n["node_name"]] = n
    return out


def _hash(flat):
    return dict(zip(flat[::2], flat[1::2]))


def _workflow_record(fields, columns):
    out = {}
    for c in columns:
        v = fields.get(c)
        out[c] = int(v) if v is not None and c in WORKFLOW_INTEGERS else v
    return out


def read_redis(reader):
    """As read_store, from the documents of a Redis store: job:<id> (live)
    and archived:<id> (finished) with job:<id>:depends_on, job_errors:<id>,
    dlq:<id> and metric:<id>."""
    now = tasks.now_ms()
    found = reader.redis_keys("job", "archived", "job_errors", "dlq", "metric", "wf:def", "wf:run", "wf:node")
    docs, deps, errors, dead, completions, metric_rows = {}, {}, {}, {}, {}, {}
    definitions, wf_runs, wf_nodes = {}, [], []
    for key, value in found.items():
        parts = key.split(":")
        family = parts[0]
        if family == "wf":
            if not isinstance(value, list):
                continue
            fields = _hash(value)
            if parts[1] == "def" and len(parts) == 3 and "dag_data" in fields:
                definitions[fields["id"]] = workflow_definition(fields["name"], fields["dag_data"],
                                                                fields["step_metadata"])
            elif parts[1] == "run" and len(parts) == 3 and "id" in fields:
                wf_runs.append(_workflow_record(fields, WORKFLOW_RUN_COLUMNS))
            elif parts[1] == "node" and "node_name" in fields:
                wf_nodes.append(_workflow_record(fields, WORKFLOW_NODE_COLUMNS))
            continue
        if family in ("job", "archived") and len(parts) == 2 and isinstance(value, str):
            doc = json.loads(value)
            # A live document wins over an archived copy: the archive move
            # deletes the live one in the same transaction, so both at once
            # would be the store's fault and shows in the live one's status.
            if family == "job" or doc["id"] not in docs:
                docs[doc["id"]] = doc
        elif family == "job" and len(parts) == 3 and parts[2] == "depends_on":
            deps[parts[1]] = sorted(value)
        elif family == "job_errors" and len(parts) == 2:
            rows = [json.loads(v) for v in value]
            errors[parts[1]] = sorted(({"attempt": r["attempt"], "error": r["error"], "failed_at": r["failed_at"]}
                                       for r in rows), key=lambda e: (e["failed_at"], e["attempt"]))
        elif family == "dlq" and len(parts) == 2 and isinstance(value, str):
            d = json.loads(value)
            dead.setdefault(d["original_job_id"], []).append(
                {"error": d.get("error"), "retry_count": d["retry_count"], "failed_at": d["failed_at"],
                 "metadata": d.get("metadata")})
        elif family == "metric" and len(parts) == 2 and isinstance(value, str):
            m = json.loads(value)
            metric_rows[m["job_id"]] = metric_rows.get(m["job_id"], 0) + 1
            if m.get("succeeded"):
                completions[m["job_id"]] = completions.get(m["job_id"], 0) + 1
    jobs = {}
    for job_id, d in docs.items():
        result = bytes(d["result"]) if d.get("result") is not None else None
        jobs[job_id] = job_entry(job_id, d["task_name"], d["status"].lower(), d["retry_count"], d["max_retries"],
                                 d["created_at"], d["scheduled_at"], d["completed_at"], d.get("unique_key"), result,
                                 bytes(d["payload"]), d.get("metadata"))
        jobs[job_id]["depends_on"] = deps.get(job_id, [])
    for entries in dead.values():
        entries.sort(key=lambda e: e["failed_at"])
    return {"now_ms": now, "jobs": jobs, "errors": errors, "dead": dead, "completions": completions,
            "metric_rows": metric_rows, "workflows": workflow_runs(definitions, wf_runs, wf_nodes)}


def read_store(reader):
    """The store's part of the history (jobs, dependencies, errors, dead
    letters, completions), with the time it was read."""
    if reader.spec.get("backend") == "redis":
        return read_redis(reader)
    workflow_sql = []
    if reader.has_workflow_tables():
        workflow_sql = [WORKFLOW_DEFINITIONS, f"SELECT {', '.join(WORKFLOW_RUN_COLUMNS)} FROM workflow_runs",
                        f"SELECT {', '.join(WORKFLOW_NODE_COLUMNS)} FROM workflow_nodes"]
    live, archived, deps, errors, dead, metrics, all_metrics, *wf = reader.rows(
        f"SELECT {JOB_COLUMNS} FROM jobs",
        f"SELECT {JOB_COLUMNS} FROM archived_jobs",
        "SELECT job_id, depends_on_job_id FROM job_dependencies",
        "SELECT job_id, attempt, error, failed_at FROM job_errors ORDER BY failed_at, attempt",
        "SELECT original_job_id, error, retry_count, failed_at, metadata FROM dead_letter ORDER BY failed_at",
        "SELECT job_id, COUNT(*) FROM task_metrics WHERE succeeded GROUP BY job_id",
        "SELECT job_id, COUNT(*) FROM task_metrics GROUP BY job_id",
        *workflow_sql,
    )
    workflows = {}
    if wf:
        definitions = {i: workflow_definition(name, bytes(dag), md) for i, name, dag, md in wf[0]}
        workflows = workflow_runs(definitions, [dict(zip(WORKFLOW_RUN_COLUMNS, r)) for r in wf[1]],
                                  [dict(zip(WORKFLOW_NODE_COLUMNS, r)) for r in wf[2]])
    jobs = {}
    for row in archived + live:
        job_id, task, status, *rest = row
        jobs[job_id] = job_entry(job_id, task, STATUS.get(status, str(status)), *rest)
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
        "metric_rows": {job_id: n for job_id, n in all_metrics},
        "workflows": workflows,
    }


def read_events(port, stream):
    """{job id: [event]} from the run's events stream (the workers' Redis
    streams sink on the events server of the run's own), each event
    {type, attempt, epoch, reason, time} with the short type ("job.completed")."""
    out = {}
    start = "-"
    while True:
        page = resp.command(port, "XRANGE", stream, start, "+", "COUNT", 5000)
        if start != "-":
            page = page[1:]
        if not page:
            return out
        for _, fields in page:
            doc = json.loads(dict(zip(fields[0::2], fields[1::2]))["event"])
            _, attempt, epoch, kind = doc["id"].rsplit(":", 3)
            out.setdefault(doc["subject"], []).append(
                {"type": kind, "attempt": None if attempt == "-" else int(attempt),
                 "epoch": None if epoch == "-" else int(epoch), "reason": doc["data"].get("reason"),
                 "time": doc["time"]})
        start = page[-1][0]


def read_runs(runs_dir):
    """The run table: every start row joined with its end row, if any, and
    with the step bodies it started ({step: t_ms}) and the step values it
    was given ({step: [value, t_ms]})."""
    starts, ends, bodies, values = {}, {}, {}, {}
    for path in glob.glob(os.path.join(runs_dir, "runs-*.tsv")):
        with open(path) as f:
            for line in f:
                if not line.endswith("\n"):
                    continue  # cannot happen with one write per row; kept for a torn copy
                cols = line.rstrip("\n").split("\t")
                if cols[0] == "S" and len(cols) == 8:
                    _, key, token, attempt, worker, pid, job_id, t = cols
                    starts[token] = {"key": key, "token": token, "attempt": int(attempt), "worker": worker,
                                     "pid": int(pid), "job_id": job_id, "start": int(t), "end": None, "outcome": None,
                                     "bodies": {}, "values": {}}
                elif cols[0] == "E" and len(cols) == 5:
                    ends[cols[2]] = (cols[3], int(cols[4]))
                elif cols[0] == "B" and len(cols) == 5:
                    bodies.setdefault(cols[2], {})[cols[3]] = int(cols[4])
                elif cols[0] == "V" and len(cols) == 6:
                    values.setdefault(cols[2], {})[cols[3]] = [cols[4], int(cols[5])]
    for token, (outcome, t) in ends.items():
        if token in starts:
            starts[token]["outcome"], starts[token]["end"] = outcome, t
    for token, b in bodies.items():
        if token in starts:
            starts[token]["bodies"] = b
    for token, v in values.items():
        if token in starts:
            starts[token]["values"] = v
    return list(starts.values())
