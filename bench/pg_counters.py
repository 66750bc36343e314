"""What a PostgreSQL drain costs the server, per job, from its statistics
views: the tables of one schema (pg_stat_user_tables, pg_stat_user_indexes),
the database's commits (pg_stat_database), the cluster's log
(pg_stat_wal) and the CPU time of the server processes serving the
database (from /proc, when the server runs on this host). Unlike a rate these do not move with the
machine's load, but the commits are the whole database's and the log's counters
the whole cluster's: they are the drain's own only on a cluster of the
bench's own.

A session's counters reach the views when it goes idle, at most once a
second, or when it ends; `settle` waits for that, so call it after the
sessions being counted have ended or gone idle.
"""

from __future__ import annotations

import os
import time

SETTLE_SECS = 1.5


def settle() -> None:
    time.sleep(SETTLE_SECS)


def backend_cpu_s(db) -> dict[int, float]:
    """CPU seconds (user + system) so far of each server process serving
    this database, the asking session left out: read from /proc, so only when
    the server runs on this host and its processes are readable (empty
    otherwise). Sessions that end between two snapshots are not counted; a
    worker's pool keeps its sessions through a drain."""
    pids = [p for (p,) in db.execute("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                     "AND pid <> pg_backend_pid()").fetchall()]
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[pid] = (int(fields[11]) + int(fields[12])) / tick
    return out


def snapshot(db, schema: str) -> dict:
    t = db.execute(
        "SELECT COALESCE(SUM(seq_tup_read), 0), COALESCE(SUM(idx_tup_fetch), 0), COALESCE(SUM(n_tup_ins), 0), "
        "COALESCE(SUM(n_tup_upd), 0), COALESCE(SUM(n_tup_del), 0), COALESCE(SUM(n_tup_hot_upd), 0) "
        "FROM pg_stat_user_tables WHERE schemaname = %s", (schema,)).fetchone()
    (entries,) = db.execute("SELECT COALESCE(SUM(idx_tup_read), 0) FROM pg_stat_user_indexes WHERE schemaname = %s",
                            (schema,)).fetchone()
    wal = db.execute("SELECT wal_records, wal_bytes, wal_write, wal_sync FROM pg_stat_wal").fetchone()
    (commits,) = db.execute("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()").fetchone()
    return {"cpu": backend_cpu_s(db), "commits": int(commits), "seq_tup_read": int(t[0]), "idx_tup_fetch": int(t[1]), "ins": int(t[2]), "upd": int(t[3]),
            "del": int(t[4]), "hot": int(t[5]), "idx_tup_read": int(entries), "wal_records": int(wal[0]),
            "wal_bytes": int(wal[1]), "wal_write": int(wal[2]), "wal_sync": int(wal[3])}


def per_job(before: dict, after: dict, n: int) -> dict:
    d = {k: after[k] - before[k] for k in before if k != "cpu"}
    cpu = sum(t - before["cpu"].get(pid, 0.0) for pid, t in after["cpu"].items())
    return {"tuples_scanned_per_job": (d["seq_tup_read"] + d["idx_tup_fetch"]) / n,
            "index_entries_per_job": d["idx_tup_read"] / n,
            "rows_written_per_job": (d["ins"] + d["upd"] + d["del"]) / n,
            "commits_per_job": d["commits"] / n,
            "wal_flushes_per_job": d["wal_sync"] / n,
            "wal_bytes_per_job": d["wal_bytes"] / n,
            "server_cpu_us_per_job": cpu * 1e6 / n}


def by_table(db, schema: str) -> list[tuple]:
    """The tables' own counters, for a closer look (see pg_claim_explain.py)."""
    return db.execute(
        "SELECT relname, seq_scan, seq_tup_read, idx_scan, idx_tup_fetch, n_tup_ins, n_tup_upd, n_tup_del, "
        "n_tup_hot_upd FROM pg_stat_user_tables WHERE schemaname = %s ORDER BY relname", (schema,)).fetchall() + \
        db.execute("SELECT indexrelname, idx_scan, idx_tup_read, idx_tup_fetch FROM pg_stat_user_indexes "
                   "WHERE schemaname = %s AND idx_scan > 0 ORDER BY indexrelname", (schema,)).fetchall()
