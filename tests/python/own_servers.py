"""Servers of a test's own (a second Redis, a second NATS with JetStream, a
second PostgreSQL), on
a free port and in a temporary directory, that the test stops and starts to
make an outage; the machine's shared servers are never stopped. Also the
few NATS client calls the event tests read back with."""

import asyncio
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import nats
from nats.js.api import StorageType

from worker_helpers import START

NATS_URL = "nats://127.0.0.1:4222"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class OwnServer:
    """`argv(port, dir)` gives the command line. `start` waits until the port
    takes connections and, with `ready(port)`, until the server says it serves;
    `stop` ends the process (SIGTERM) and waits for it."""

    def __init__(self, argv, stop_signal=None, user=None, ready=None):
        self.argv = argv
        self.stop_signal = stop_signal
        self.user = user
        self.ready = ready
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="orvane-server-")
        self.proc = None

    def start(self):
        command = self.argv(self.port, self.dir)
        if shutil.which(command[0]) is None:
            raise RuntimeError(f"{command[0]} is not installed")
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, user=self.user)
        deadline = time.monotonic() + START  # a server restarting its store on a loaded machine
        while not (_answers(self.port) and (self.ready is None or self.ready(self.port))):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{command[0]} did not start on port {self.port}")
            time.sleep(0.05)

    def stop(self):
        if self.proc is not None:
            if self.stop_signal is None:
                self.proc.terminate()
            else:
                self.proc.send_signal(self.stop_signal)
            self.proc.wait(30)
            self.proc = None

    @property
    def url(self):
        return f"127.0.0.1:{self.port}"

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def _redis_serves(port):
    # A restarted server takes connections while it still reads its
    # append-only file, and answers every command with LOADING until done.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


def own_redis():
    # An append-only file, so that the stream outlives a restart.
    return OwnServer(
        lambda port, d: [
            "redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "yes", "--dir", d,
        ],
        ready=_redis_serves,
    )


def own_nats():
    # File storage, so that the stream and its messages outlive a restart.
    binary = shutil.which("nats-server") or "/usr/sbin/nats-server"
    return OwnServer(lambda port, d: [binary, "-a", "127.0.0.1", "-p", str(port), "-js", "-sd", d])


def _postgres_binary(name):
    found = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))
    if not found:
        raise RuntimeError(f"{name} is not installed")
    return found[-1]


def own_postgres(max_connections=100):
    """A PostgreSQL cluster of the test's own in its temporary directory
    (trust auth, database "postgres"), stopped with a fast shutdown, which
    cuts its clients off as an outage does; `start` again restarts it on the
    same port and data. As root the server runs as the "postgres" user (it
    refuses to run as root). Its URL: `postgres_url(server)`."""
    user = "postgres" if os.geteuid() == 0 else None
    server = OwnServer(
        lambda port, d: [
            _postgres_binary("postgres"), "-D", os.path.join(d, "data"), "-p", str(port), "-k", d,
            "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", f"max_connections={max_connections}",
        ],
        stop_signal=signal.SIGINT,
        user=user,
    )
    if user is not None:
        shutil.chown(server.dir, user)
    subprocess.run([_postgres_binary("initdb"), "-D", os.path.join(server.dir, "data"), "--auth=trust", "-U", "postgres"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, user=user)
    return server


def postgres_url(server):
    return f"postgresql://postgres@127.0.0.1:{server.port}/postgres"


def run(coro):
    return asyncio.run(coro)


async def _add_stream(url, name, subject, storage):
    nc = await nats.connect(url, connect_timeout=5, max_reconnect_attempts=0)
    try:
        await nc.jetstream().add_stream(name=name, subjects=[subject], storage=storage)
    finally:
        await nc.close()


def add_stream(name, subject, url=NATS_URL, storage=StorageType.MEMORY):
    run(_add_stream(url, name, subject, storage))


async def _read_stream(url, name, subject, expected):
    nc = await nats.connect(url, connect_timeout=5, max_reconnect_attempts=0)
    try:
        js = nc.jetstream()
        sub = await js.pull_subscribe(subject, durable="reader", stream=name)
        out = []
        while len(out) < expected:
            # The stream holds them already, but a loaded machine can take
            # seconds to hand a batch over; the bound costs time only when
            # some never came.
            try:
                batch = await sub.fetch(256, timeout=START)
            except nats.errors.TimeoutError:
                break
            for m in batch:
                await m.ack()
                out.append((m.subject, dict(m.headers or {}), m.data))
        # Anything beyond `expected` would be a repeat: look for it too.
        try:
            extra = await sub.fetch(1, timeout=0.5)
            out.extend((m.subject, dict(m.headers or {}), m.data) for m in extra)
        except nats.errors.TimeoutError:
            pass
        return out
    finally:
        await nc.close()


def read_stream(name, subject, expected, url=NATS_URL):
    """Every message of the stream through a durable pull consumer, as
    (subject, headers, body), each acknowledged."""
    return run(_read_stream(url, name, subject, expected))


async def _delete_stream(url, name):
    nc = await nats.connect(url, connect_timeout=5, max_reconnect_attempts=0)
    try:
        await nc.jetstream().delete_stream(name)
    finally:
        await nc.close()


def delete_stream(name, url=NATS_URL):
    run(_delete_stream(url, name))


def pgbouncer_binary():
    """The pooler's binary (Debian's pgbouncer package), or None."""
    return shutil.which("pgbouncer") or next((p for p in ("/usr/sbin/pgbouncer",) if os.path.exists(p)), None)


def own_pgbouncer(pool_mode, upstream_port=5432, database="test", pool_size=20):
    """A PgBouncer of the test's own in front of the machine's PostgreSQL
    (trust auth, user "postgres", `database`), on a free port, pooling in
    `pool_mode` ("session" or "transaction") with `pool_size` server
    sessions. As root it runs as the "postgres" user (it refuses to run as
    root). Its URL: `pooled_url(pooler)`."""
    binary = pgbouncer_binary()
    if binary is None:
        raise RuntimeError("pgbouncer is not installed")
    user = "postgres" if os.geteuid() == 0 else None

    def argv(port, d):
        with open(os.path.join(d, "users.txt"), "w") as f:
            f.write('"postgres" ""\n')
        with open(os.path.join(d, "pgbouncer.ini"), "w") as f:
            f.write(f"""[databases]
{database} = host=127.0.0.1 port={upstream_port} dbname={database}
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {port}
unix_socket_dir =
auth_type = trust
auth_file = {d}/users.txt
pool_mode = {pool_mode}
default_pool_size = {pool_size}
max_client_conn = 500
ignore_startup_parameters = extra_float_digits,options
logfile = {d}/pgbouncer.log
""")
        if user is not None:
            for name in ("users.txt", "pgbouncer.ini"):
                shutil.chown(os.path.join(d, name), user)
        return [binary, os.path.join(d, "pgbouncer.ini")]

    server = OwnServer(argv, user=user)
    if user is not None:
        shutil.chown(server.dir, user)
    return server


def pooled_url(pooler, database="test"):
    return f"postgresql://postgres@127.0.0.1:{pooler.port}/{database}"
