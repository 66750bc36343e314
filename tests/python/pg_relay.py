"""A TCP relay in front of a PostgreSQL server that reads just enough of the
wire protocol to aim a cut at one statement: it forwards every connection
both ways, and once armed it lets the next execution of a statement whose
text holds the marker (any statement, without one; a prepared statement's
execution or a simple query) through to the server, up to the sync point
that commits it, waits until the server has answered it (the statement has
committed), drops that answer and closes both sides, as a connection lost
after the statement went out would be: the client sees the server go away
with its request done and no byte of the reply.

    relay = PgCuttingRelay(url, marker="")
    relay.cut_next(n, together_within=s)  # the next n such statements, each
                                         # closed once answered, or together
    relay.cut_everything_at_next()        # every connection, at the next one
    relay.cut                             # statements cut so far
    relay.close()

The relay runs in a process of its own (this file run as a program): a
queue holds the interpreter lock while it waits for most of its answers, so
a relay on threads of the queue's process would wait for the lock the
queue holds while the queue waits for the relay. It takes its orders on
standard input, answers each once it holds and reports each cut on standard
output (RelayProcess, shared by the relays of these tests).

The connections must not use TLS (the URL it gives says sslmode=disable).
"""

import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

SSL_REQUEST, GSS_REQUEST, PROTOCOL_3 = 80877103, 80877104, 196608


def _cstring(body, at):
    end = body.index(b"\0", at)
    return body[at:end], end + 1


class _Link:
    """One client connection and its server connection."""

    def __init__(self, relay, client, server):
        self.relay, self.client, self.server = relay, client, server
        self.muted = False  # the server's bytes are dropped from now on
        self.answered = threading.Event()  # the cut statement's answer came whole
        self.closed = False
        self.statements = {}  # prepared name -> text

    def close(self):
        with self.relay._lock:
            if self.closed:
                return
            self.closed = True
        for s in (self.client, self.server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _read(self, sock, n, buf):
        while len(buf) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def client_to_server(self):
        buf = b""
        try:
            # Untyped start: TLS and GSS requests (answered with one byte,
            # which the other pump forwards), then the startup message.
            while True:
                buf = self._read(self.client, 8, buf)
                length, code = struct.unpack("!ii", buf[:8])
                buf = self._read(self.client, length, buf)
                self.server.sendall(buf[:length])
                buf = buf[length:]
                if code not in (SSL_REQUEST, GSS_REQUEST):
                    break
            until_sync = False
            while True:
                buf = self._read(self.client, 5, buf)
                kind = buf[:1]
                length = struct.unpack("!i", buf[1:5])[0]
                buf = self._read(self.client, 1 + length, buf)
                message, buf = buf[: 1 + length], buf[1 + length:]
                body = message[5:]
                if kind == b"P":
                    name, at = _cstring(body, 0)
                    self.statements[name], _ = _cstring(body, at)
                elif kind == b"Q" and not until_sync:
                    text, _ = _cstring(body, 0)
                    if self.relay.marker in text and self.relay._aim(self):
                        # A simple query is its own sync point.
                        self.muted = True
                        self.server.sendall(message)
                        threading.Thread(target=self.relay._settle, args=(self,), daemon=True).start()
                        return
                elif kind == b"B" and not until_sync:
                    _, at = _cstring(body, 0)
                    name, _ = _cstring(body, at)
                    if self.relay.marker in self.statements.get(name, b"") and self.relay._aim(self):
                        # Muted before the statement goes out: every byte
                        # the server sends from here on is its answer.
                        self.muted = True
                        until_sync = True
                self.server.sendall(message)
                if until_sync and kind == b"S":
                    # Its sync point is out: the server commits it. Nothing
                    # more goes to the server.
                    threading.Thread(target=self.relay._settle, args=(self,), daemon=True).start()
                    return
        except (EOFError, OSError):
            self.close()

    def server_to_client(self):
        buf = b""
        try:
            while True:
                chunk = self.server.recv(65536)
                if not chunk:
                    raise EOFError
                if not self.muted:
                    self.client.sendall(chunk)
                    continue
                buf += chunk
                while len(buf) >= 5:
                    length = struct.unpack("!i", buf[1:5])[0]
                    if len(buf) < 1 + length:
                        break
                    if buf[:1] == b"Z":  # ready for query: the sync point is answered
                        self.answered.set()
                    buf = buf[1 + length:]
        except (EOFError, OSError):
            self.close()


def accept_links(listener, upstream, open_link, running=lambda: True):
    """Serves each client `listener` accepts, while `running()`, through a
    connection of its own to `upstream`: `open_link(client, server)` makes
    and records the link, whose two directions then run on threads of their
    own. Ends once the listener is closed."""
    while running():
        try:
            client, _ = listener.accept()
        except OSError:
            return
        try:
            server = socket.create_connection(upstream)
        except OSError:
            client.close()
            continue
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        link = open_link(client, server)
        threading.Thread(target=link.client_to_server, daemon=True).start()
        threading.Thread(target=link.server_to_client, daemon=True).start()


class _Relay:
    def __init__(self, url, marker, report):
        parts = urllib.parse.urlsplit(url)
        self.upstream = (parts.hostname or "127.0.0.1", parts.port or 5432)
        self.marker = marker.encode()
        self.cut = 0
        self._report = report
        self._lock = threading.Lock()
        self._links = []
        self._want = 0  # statements still to cut
        self._together_within = 0.0
        self._everything = False
        self._held = []  # cut links waiting to be closed together
        self._first_held = None
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._stopping = False
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def cut_next(self, n, together_within):
        with self._lock:
            self._want, self._together_within, self._everything = n, together_within, False

    def cut_everything_at_next(self):
        with self._lock:
            self._want, self._together_within, self._everything = 1, 0.0, True

    def close(self):
        self._stopping = True
        self._listener.close()
        for link in list(self._links):
            link.close()

    def _accept_loop(self):
        accept_links(self._listener, self.upstream, self._open_link, lambda: not self._stopping)

    def _open_link(self, client, server):
        link = _Link(self, client, server)
        with self._lock:
            self._links = [x for x in self._links if not x.closed] + [link]
        return link

    def _aim(self, link):
        with self._lock:
            if self._want <= 0:
                return False
            self._want -= 1
            return True

    def _settle(self, link):
        # Bounded: a server that never answers still has the link cut.
        link.answered.wait(30)
        with self._lock:
            self.cut += 1
            self._report(self.cut)
            if self._everything:
                doomed = list(self._links)
            elif self._together_within > 0:
                self._held.append(link)
                if self._first_held is None:
                    self._first_held = time.monotonic()
                    threading.Thread(target=self._close_held_later, daemon=True).start()
                doomed = list(self._held) if self._want == 0 else []
                if doomed:
                    self._held = []
            else:
                doomed = [link]
        for d in doomed:
            d.close()

    def _close_held_later(self):
        time.sleep(self._together_within)
        with self._lock:
            doomed, self._held = self._held, []
            self._want = 0
        for d in doomed:
            d.close()


_out_lock = threading.Lock()


def say(line):
    """One line to the test driving the relay's process (RelayProcess): an
    order's answer ("ok", maybe with a number) or a count ("<name> <n>")."""
    with _out_lock:
        print(line, flush=True)


def _serve(url, marker):
    relay = _Relay(url, marker, lambda n: say(f"cut {n}"))
    say(f"port {relay.port}")
    for line in sys.stdin:
        order = line.split()
        if order[:1] == ["next"]:
            relay.cut_next(int(order[1]), float(order[2]))
        elif order[:1] == ["everything"]:
            relay.cut_everything_at_next()
        say("ok")
    relay.close()


# How long an order may take to hold: the relay's process answers at once,
# unless the machine is very busy.
ORDER_TIMEOUT_S = 60.0


class RelayProcess:
    """A relay's process as a test drives it: `program` (a relay's file, run
    as a program) with `args`. It says "port N" once it listens, answers each
    order on its standard input with "ok" (maybe with a number) once the
    order holds, and reports counts as "<name> <n>" lines meanwhile."""

    def __init__(self, program, *args):
        self._proc = subprocess.Popen([sys.executable, os.path.abspath(program), *map(str, args)], text=True,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self._proc.stdout.readline().split()
        assert first[:1] == ["port"], f"the relay did not start: {first}"
        self.port = int(first[1])
        self._answers = queue.Queue()
        self._counts = {}
        self._order_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self._proc.stdout:
            words = line.split()
            if words[:1] == ["ok"]:
                self._answers.put(words[1:])
            elif len(words) == 2:
                self._counts[words[0]] = int(words[1])

    def count(self, name):
        """The last count the relay reported under `name` (0 before any)."""
        return self._counts.get(name, 0)

    def order(self, text):
        """Gives the relay an order and waits until it holds; the number of
        its answer, if it has one."""
        with self._order_lock:
            self._proc.stdin.write(text + "\n")
            self._proc.stdin.flush()
            try:
                answer = self._answers.get(timeout=ORDER_TIMEOUT_S)
            except queue.Empty:
                raise AssertionError(f"the relay did not take {text!r}") from None
        return int(answer[0]) if answer else None

    def close(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()


class PgCuttingRelay(RelayProcess):
    """The relay's process, as the test drives it."""

    def __init__(self, url, marker=""):
        super().__init__(__file__, url, marker)
        self._url = url

    @property
    def cut(self):
        """Statements cut so far."""
        return self.count("cut")

    def url(self):
        """The server's URL with the relay in its place, without TLS."""
        parts = urllib.parse.urlsplit(self._url)
        netloc = parts.netloc.rsplit("@", 1)
        user = netloc[0] + "@" if len(netloc) == 2 else ""
        query = [(k, v) for k, v in urllib.parse.parse_qsl(parts.query)
                 if k not in ("sslmode", "gssencmode", "host", "port")]
        query += [("sslmode", "disable"), ("gssencmode", "disable")]
        return urllib.parse.urlunsplit((parts.scheme, f"{user}127.0.0.1:{self.port}", parts.path,
                                        urllib.parse.urlencode(query), ""))

    def cut_next(self, n=1, together_within=0.0):
        """Cuts the next `n` executions of a marked statement, each on its own
        connection; with `together_within`, the cut connections are held
        until all `n` are (or that many seconds after the first) and closed
        together."""
        self.order(f"next {n} {together_within}")

    def cut_everything_at_next(self):
        """At the next marked statement, once answered, closes every
        connection of the relay at once."""
        self.order("everything")


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2])
