"""A store of a bench case's own, on one of the three backends."""

from __future__ import annotations

import contextlib
import subprocess
import tempfile
from collections.abc import Iterator

from own_redis import start_redis
from workflow_latency import PG_DSN, queue_kwargs


@contextlib.contextmanager
def fresh_store(backend: str, top: str, redis_port: int, schema: str, **options) -> Iterator[tuple[dict, str]]:
    """The queue's keyword arguments (with `options`) and a scratch directory:
    SQLite on a new file there, PostgreSQL on `schema`, dropped afterwards,
    Redis on the bench's own server, emptied first."""
    with tempfile.TemporaryDirectory(dir=top) as d:
        if backend == "redis":
            subprocess.run(["redis-cli", "-p", str(redis_port), "FLUSHALL"], stdout=subprocess.DEVNULL, check=True)
        try:
            yield {**queue_kwargs(backend, d, redis_port, schema), **options}, d
        finally:
            if backend == "postgres":
                subprocess.run(["psql", PG_DSN, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                               capture_output=True)


@contextlib.contextmanager
def scratch(backends: list[str], redis_port: int) -> Iterator[str]:
    """A scratch directory for a bench's stores, and the bench's own
    redis-server on `redis_port` while Redis is among `backends`."""
    with tempfile.TemporaryDirectory() as top:
        server = start_redis(redis_port, top) if "redis" in backends else None
        try:
            yield top
        finally:
            if server:
                server.terminate()
                server.wait()
