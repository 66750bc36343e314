"""What a PostgreSQL drain costs the server, per job, from its statistics
views: the tables of one schema (pg_stat_user_tables, pg_stat_user_indexes),
the database's commits (pg_stat_database) and the cluster's log
(pg_stat_wal). Unlike a rate these do not move with the
machine's load, but the commits are the whole database's and the log's counters
the whole cluster's: they are the drain's own only on a cluster of the
bench's own.

A session's counters reach the views when it ends, or when it goes idle:
at once if its last report is a second old, else 10 s later (the server's
idle interval), which is what a pool's connections that were busy up to the
end of a drain wait. `settle` waits that out, so call it after the sessions
being counted have ended or gone idle; at 1.5 s part of a drain's counters
(and of the enqueue before it) landed on the wrong side of a snapshot.
"""

from __future__ import annotations

import os
import time

SETTLE_SECS = float(os.environ.get("ORVANE_BENCH_PG_SETTLE_SECS", "11"))


def settle() -> None:
    time.sleep(SETTLE_SECS)


def snapshot(db, schema: str) -> dict:
    t = db.execute(
        "SELECT COALESCE(SUM(seq_tup_read), 0), COALESCE(SUM(idx_tup_fetch), 0), COALESCE(SUM(n_tup_ins), 0), "
        "COALESCE(SUM(n_tup_upd), 0), COALESCE(SUM(n_tup_del), 0), COALESCE(SUM(n_tup_hot_upd), 0) "
        "FROM pg_stat_user_tables WHERE schemaname = %s", (schema,)).fetchone()
    (entries,) = db.execute("SELECT COALESCE(SUM(idx_tup_read), 0) FROM pg_stat_user_indexes WHERE schemaname = %s",
                            (schema,)).fetchone()
    wal = db.execute("SELECT wal_records, wal_bytes, wal_write, wal_sync FROM pg_stat_wal").fetchone()
    (commits,) = db.execute("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()").fetchone()
    (statements,) = db.execute(
        "SELECT SUM(total_exec_time) FROM public.pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = current_database()").fetchone() if statements_known(db) else (None,)
    return {"statement_ms": float(statements) if statements is not None else float("nan"),
            "server_cpu_s": server_cpu_s(), "commits": int(commits), "seq_tup_read": int(t[0]),
            "idx_tup_fetch": int(t[1]), "ins": int(t[2]), "upd": int(t[3]),
            "del": int(t[4]), "hot": int(t[5]), "idx_tup_read": int(entries), "wal_records": int(wal[0]),
            "wal_bytes": int(wal[1]), "wal_write": int(wal[2]), "wal_sync": int(wal[3])}


def per_job(before: dict, after: dict, n: int) -> dict:
    d = {k: after[k] - before[k] for k in before}
    return {"tuples_scanned_per_job": (d["seq_tup_read"] + d["idx_tup_fetch"]) / n,
            "index_entries_per_job": d["idx_tup_read"] / n,
            "rows_written_per_job": (d["ins"] + d["upd"] + d["del"]) / n,
            "commits_per_job": d["commits"] / n,
            "wal_flushes_per_job": d["wal_sync"] / n,
            "wal_bytes_per_job": d["wal_bytes"] / n,
            "ins_per_job": d["ins"] / n, "upd_per_job": d["upd"] / n, "del_per_job": d["del"] / n,
            "statement_us_per_job": d["statement_ms"] * 1000 / n,
            "server_cpu_us_per_job": d["server_cpu_s"] * 1e6 / n}


def statements_known(db) -> bool:
    """Whether the server records statement times (pg_stat_statements loaded
    at its start and made in this database, as own_postgres.py does)."""
    (loaded, made) = db.execute("SELECT current_setting('shared_preload_libraries'), "
                                "to_regclass('public.pg_stat_statements') IS NOT NULL").fetchone()
    return "pg_stat_statements" in loaded and made


def server_cpu_s() -> float:
    """CPU seconds of the server's processes so far, when it is the bench's own
    cluster (ORVANE_BENCH_PG_DATA, see own_postgres.py): the postmaster's,
    its children's that ended (which it reaped) and its live children's. NaN
    for a server of unknown processes."""
    data = os.environ.get("ORVANE_BENCH_PG_DATA")
    if not data:
        return float("nan")
    with open(os.path.join(data, "postmaster.pid")) as f:
        master = int(f.readline())
    tick = os.sysconf("SC_CLK_TCK")

    def fields(pid: int) -> list[str]:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()

    own = fields(master)
    total = sum(int(x) for x in own[11:15])  # utime stime cutime cstime
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                st = fields(int(entry))
            except OSError:
                continue
            if int(st[1]) == master:
                total += int(st[11]) + int(st[12])
    return total / tick


def by_table(db, schema: str) -> list[tuple]:
    """The tables' own counters, for a closer look (see pg_claim_explain.py)."""
    return db.execute(
        "SELECT relname, seq_scan, seq_tup_read, idx_scan, idx_tup_fetch, n_tup_ins, n_tup_upd, n_tup_del, "
        "n_tup_hot_upd FROM pg_stat_user_tables WHERE schemaname = %s ORDER BY relname", (schema,)).fetchall() + \
        db.execute("SELECT indexrelname, idx_scan, idx_tup_read, idx_tup_fetch FROM pg_stat_user_indexes "
                   "WHERE schemaname = %s AND idx_scan > 0 ORDER BY indexrelname", (schema,)).fetchall()
