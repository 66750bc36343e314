"""A TCP relay in front of a store's server (any protocol) that can turn the
connections it carries silent, as a dropped NAT or firewall entry, or a
partition that drops packets, does: the client's bytes still reach the
server, and no byte of the server's reply, nor a reset, ever comes back.
A silent connection stays open until its client closes it, and then its
server side is closed too (unless the relay keeps sessions, as across a
partition that the client's goodbye does not cross either).

    relay = SilentRelay(url)
    relay.silence_open()         # every connection open now goes silent
    relay.silence_new(True)      # connections opened from now on too (a
                                 # partition); False serves them normally
    relay.silence_at("marker")   # a connection goes silent as its client
                                 # sends those bytes (the request still
                                 # reaches the server); None: no more
    relay.silence_once_at("m")   # the same for the first such connection
                                 # only
    relay.marked()               # how many connections a marker silenced
    relay.stall_at("marker")     # once, at the first such request, every
                                 # connection goes silent, new ones too
    relay.stalls()               # how many of those have begun
    relay.silent_open()          # silent connections its clients keep open
    relay.keep_sessions(True)    # a silent connection its client closes keeps
                                 # its server session (and the slot it takes)
                                 # until the relay closes
    relay.close()

The relay runs in a process of its own (this file run as a program): a
queue holds the interpreter lock while it waits for most of its answers, so
a relay on threads of the queue's process would wait for the lock the
queue holds while the queue waits for the relay. It takes its orders on
standard input and answers each on standard output once it holds.

PostgreSQL connections through it must not use TLS (the URL it gives says
sslmode=disable).
"""

import socket
import sys
import threading
import urllib.parse

import pg_relay


class _Link(pg_relay._Link):
    """One client connection and its server connection (closed as the
    cutting relay's are)."""

    def __init__(self, relay, client, server, silent):
        self.relay, self.client, self.server = relay, client, server
        self.silent = silent  # the server's bytes are dropped from now on
        self.closed = False
        self.client_gone = False  # closed by its client, its server session kept

    def client_to_server(self):
        seen = b""  # the end of what came before, for a marker split across reads
        try:
            while True:
                chunk = self.client.recv(65536)
                if not chunk:
                    break
                marker = self.relay.marker
                if marker and marker in seen + chunk:
                    # Before the request goes on: no byte of its answer
                    # comes back.
                    self.relay.marked(self)
                seen = (seen + chunk)[-len(marker):] if marker else b""
                self.server.sendall(chunk)
        except OSError:
            pass
        if self.silent and self.relay.keep_sessions:
            # Nothing of the client's end reaches the server: its session
            # stays, until the relay closes.
            self.client_gone = True
            try:
                self.client.close()
            except OSError:
                pass
            return
        self.close()

    def server_to_client(self):
        try:
            while True:
                chunk = self.server.recv(65536)
                if not chunk:
                    break
                if not self.silent:
                    self.client.sendall(chunk)
        except OSError:
            pass
        # A silent connection does not tell its client that the server went.
        if not self.silent:
            self.close()


class _Relay:
    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        default_port = 6379 if parts.scheme.startswith("redis") else 5432
        self.upstream = (parts.hostname or "127.0.0.1", parts.port or default_port)
        self._lock = threading.Lock()
        self.links = []
        self.new_silent = False
        self.marker = b""
        self.marker_stalls = False  # the marker silences every connection, once
        self.marker_once = False  # the marker silences the first connection that sends it
        self.stalls = 0
        self.marked_links = 0
        self.keep_sessions = False
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        pg_relay.accept_links(self._listener, self.upstream, self._open_link)

    def _open_link(self, client, server):
        with self._lock:
            link = _Link(self, client, server, self.new_silent)
            self.links = [x for x in self.links if not x.closed] + [link]
        return link

    def silence_open(self):
        with self._lock:
            for link in self.links:
                link.silent = True
            return sum(1 for x in self.links if not x.closed)

    def marked(self, link):
        with self._lock:
            self.marked_links += 1
            if self.marker_once:
                self.marker, self.marker_once = b"", False
                link.silent = True
                return
            if not self.marker_stalls:
                link.silent = True
                return
            self.marker, self.marker_stalls, self.new_silent = b"", False, True
            self.stalls += 1
            for x in self.links + [link]:
                x.silent = True

    def silent_open(self):
        with self._lock:
            return sum(1 for x in self.links if x.silent and not x.closed and not x.client_gone)

    def close(self):
        self._listener.close()
        for link in list(self.links):
            link.close()


def _serve(url):
    relay = _Relay(url)
    print(f"port {relay.port}", flush=True)
    for line in sys.stdin:
        order = line.split()
        if order[:1] == ["silence"]:
            print(f"ok {relay.silence_open()}", flush=True)
        elif order[:1] == ["new"]:
            with relay._lock:
                relay.new_silent = order[1] == "silent"
            print("ok", flush=True)
        elif order[:1] in (["at"], ["stall"], ["once"]):
            with relay._lock:
                relay.marker = line.rstrip("\n")[len(order[0]) + 1:].encode()
                relay.marker_stalls = order[0] == "stall"
                relay.marker_once = order[0] == "once"
            print("ok", flush=True)
        elif order[:1] == ["stalls"]:
            with relay._lock:
                print(f"ok {relay.stalls}", flush=True)
        elif order[:1] == ["marked"]:
            with relay._lock:
                print(f"ok {relay.marked_links}", flush=True)
        elif order[:1] == ["count"]:
            print(f"ok {relay.silent_open()}", flush=True)
        elif order[:1] == ["keep"]:
            with relay._lock:
                relay.keep_sessions = order[1] == "on"
            print("ok", flush=True)
    relay.close()


class SilentRelay(pg_relay.RelayProcess):
    """The relay's process, as a test drives it."""

    def __init__(self, url):
        super().__init__(__file__, url)
        self._url = url

    def url(self):
        """The server's URL with the relay in its place (PostgreSQL: without
        TLS)."""
        parts = urllib.parse.urlsplit(self._url)
        if not parts.scheme.startswith("redis"):
            return pg_relay.PgCuttingRelay.url(self)
        netloc = parts.netloc.rsplit("@", 1)
        user = netloc[0] + "@" if len(netloc) == 2 else ""
        return urllib.parse.urlunsplit((parts.scheme, f"{user}127.0.0.1:{self.port}", parts.path, parts.query, ""))

    def silence_open(self):
        """Every connection open now goes silent; returns how many there are."""
        return self.order("silence")

    def silence_new(self, on):
        """Whether connections opened from now on go silent at once."""
        self.order("new silent" if on else "new normal")

    def silence_at(self, marker):
        """Every connection, open or new, goes silent as its client sends
        `marker` (a piece of a statement's text); None ends it."""
        self.order(f"at {marker}" if marker else "at")

    def silence_once_at(self, marker):
        """The first connection, open or new, that sends `marker` goes
        silent as it does; the others are served as before."""
        self.order(f"once {marker}")

    def stall_at(self, marker):
        """At the first request holding `marker`, every connection goes
        silent and so does every new one, until silence_new(False)."""
        self.order(f"stall {marker}")

    def stalls(self):
        """How many stalls armed with stall_at have begun."""
        return self.order("stalls")

    def marked(self):
        """How many connections a marker has silenced so far."""
        return self.order("marked")

    def silent_open(self):
        """How many silent connections their clients still keep open."""
        return self.order("count")

    def keep_sessions(self, on):
        """Whether a silent connection its client closes keeps its server
        session, and the server's connection slot, until the relay closes."""
        self.order("keep on" if on else "keep off")


if __name__ == "__main__":
    _serve(sys.argv[1])
