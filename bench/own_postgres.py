"""A PostgreSQL cluster of a bench's own: its commits, log flushes and CPU
are then the bench's alone (the shared server on 5432 also runs other
engineers' suites), it loads pg_stat_statements, and it runs on the cores
of the process that starts it (so `taskset` pins it with the bench).

    server = OwnPostgres()          # initdb, start, database `test`
    os.environ.update(server.env()) # ORVANE_BENCH_PG_URL/_DSN/_DATA for the children
    ...
    server.stop()

Settings are the server's defaults (fsync and synchronous_commit on), with
room for the benches' connections. Run as root, the cluster belongs to the
`postgres` user (initdb refuses root).
"""

from __future__ import annotations

import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time


def pg_bin(name: str) -> str:
    found = shutil.which(name)
    if found and name != "postgres":
        return found
    candidates = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))
    if not candidates:
        raise SystemExit(f"{name} not found: install the PostgreSQL server (apt-get install postgresql)")
    return candidates[-1]


class OwnPostgres:
    def __init__(self):
        # A directory of its own at the top of the temporary one, which the
        # server's user can reach (a bench's scratch directory is private).
        self.dir = tempfile.mkdtemp(prefix="orvane-bench-pg-")
        workdir = self.dir
        self.data = os.path.join(workdir, "pgdata")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        os.makedirs(self.data)
        if self.as_user:
            shutil.chown(workdir, "postgres")
            shutil.chown(self.data, "postgres")
            os.chmod(workdir, 0o755)
        self._run([pg_bin("initdb"), "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8"])
        opts = (f"-p {self.port} -k {workdir} -c listen_addresses=127.0.0.1 -c max_connections=300 "
                "-c shared_preload_libraries=pg_stat_statements -c shared_buffers=256MB")
        self._run([pg_bin("pg_ctl"), "-D", self.data, "-o", opts, "-l", os.path.join(self.data, "log"), "-w",
                   "start"])
        deadline = time.monotonic() + 30
        while subprocess.run(["pg_isready", "-h", "127.0.0.1", "-p", str(self.port)],
                             capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise SystemExit("the bench's own PostgreSQL did not start")
            time.sleep(0.1)
        base = f"postgresql://postgres@127.0.0.1:{self.port}"
        subprocess.run(["psql", f"{base}/postgres", "-qc", "CREATE DATABASE test"], check=True)
        subprocess.run(["psql", f"{base}/test", "-qc", "CREATE EXTENSION pg_stat_statements"], check=True)
        self.url = f"{base}/test"

    def _run(self, cmd: list[str]) -> None:
        out = subprocess.run(self.as_user + cmd, capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(f"{' '.join(cmd)} failed:\n{out.stdout[-1000:]}{out.stderr[-1000:]}")

    def env(self) -> dict:
        return {"ORVANE_BENCH_PG_URL": self.url, "ORVANE_BENCH_PG_DSN": self.url, "ORVANE_BENCH_PG_DATA": self.data}

    def stop(self) -> None:
        self._run([pg_bin("pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop"])
        shutil.rmtree(self.dir, ignore_errors=True)
