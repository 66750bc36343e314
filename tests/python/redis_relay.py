"""A TCP relay in front of a Redis server that loses the replies of chosen
requests, as a network does that loses a connection after the request went
out: it reads the protocol's frames both ways, and once armed the next
request a client sends (any command but those that open a connection, a
pipeline's first) goes on to the server, which carries it out, and no byte of its reply, nor of the replies
that follow it on that connection, reaches the client. Once the server has
answered everything sent to it, the relay cuts both sides, or keeps the
connection open and silent until its client gives up on it.

    relay = RedisRelay(url)
    relay.lose_next(n)           # the next n requests, each on its own
                                 # connection, cut once answered
    relay.lose_next(n, "silent") # the same, each connection left silent
    relay.lost                   # requests whose replies were lost so far
    relay.close()

The relay runs in a process of its own (this file run as a program), for
the reason pg_relay.py gives; RelayProcess drives it.
"""

import sys
import threading

import pg_relay
import silent_relay

_LINE_KINDS = b"+-:_#,("  # a frame of one line
_BULK_KINDS = b"$=!"  # a length, then that many bytes
_AGGREGATE_KINDS = b"*~>"  # a count, then that many frames
_MAP_KINDS = b"%|"  # a count, then twice that many frames


def frame_end(buf, at=0):
    """Where the frame that starts at `at` ends, or None while it is not
    whole (both directions: a request is an array of bulk strings)."""
    line_end = buf.find(b"\r\n", at)
    if line_end < 0:
        return None
    kind, head, after = buf[at:at + 1], buf[at + 1:line_end], line_end + 2
    if kind in (b"", b"\r"):
        return None
    if kind in _LINE_KINDS:
        return after
    n = int(head)
    if kind in _BULK_KINDS:
        if n < 0:
            return after
        return after + n + 2 if len(buf) >= after + n + 2 else None
    if kind in _AGGREGATE_KINDS or kind in _MAP_KINDS:
        for _ in range(max(n, 0) * (2 if kind in _MAP_KINDS else 1)):
            after = frame_end(buf, after)
            if after is None:
                return None
        return after
    raise ValueError(f"not a frame of the protocol: {buf[at:at + 20]!r}")


# What a client sends as it opens a connection: a lost reply to one of these
# fails the connect, before any request of the store's own.
_SETUP = {b"SELECT", b"AUTH", b"HELLO", b"CLIENT", b"PING"}


def command_name(buf, at):
    """The name of the request that starts at `at`, in capitals."""
    parts = buf[at:at + 64].split(b"\r\n")
    return parts[2].upper() if len(parts) > 2 else b""


class _Link(pg_relay._Link):
    """One client connection and its server connection."""

    def __init__(self, relay, client, server):
        self.relay, self.client, self.server = relay, client, server
        self.closed = False
        self.lock = threading.Lock()
        self.sent = 0  # requests forwarded to the server
        self.answered = 0  # replies the server sent
        self.lose_from = None  # the first request whose reply is lost
        self.silent = False  # kept open once answered, not cut

    def client_to_server(self):
        buf = b""
        try:
            while True:
                chunk = self.client.recv(65536)
                if not chunk:
                    break
                buf += chunk
                at = 0
                while (end := frame_end(buf, at)) is not None:
                    with self.lock:
                        if (self.lose_from is None and command_name(buf, at) not in _SETUP
                                and self.relay.aim(self)):
                            # Before the request goes on: no byte of its
                            # answer comes back.
                            self.lose_from = self.sent
                        self.sent += 1
                    at = end
                if at:
                    self.server.sendall(buf[:at])
                    buf = buf[at:]
        except OSError:
            pass
        self.close()

    def server_to_client(self):
        buf = b""
        try:
            while True:
                chunk = self.server.recv(65536)
                if not chunk:
                    break
                buf += chunk
                at, passed, done = 0, 0, False
                while (end := frame_end(buf, at)) is not None:
                    with self.lock:
                        if self.lose_from is None or self.answered < self.lose_from:
                            passed = end
                        self.answered += 1
                        done = self.lose_from is not None and self.answered == self.sent
                    at = end
                    if done:
                        break
                if passed:
                    self.client.sendall(buf[:passed])
                buf = buf[at:]
                if done:
                    # Every request it sent has been carried out: the
                    # connection is lost now, or stays silent.
                    self.relay.lost_one()
                    if not self.silent:
                        break
                    self.drop_the_rest()
                    return
        except OSError:
            pass
        self.close()

    def drop_the_rest(self):
        try:
            while self.server.recv(65536):
                pass
        except OSError:
            pass


class _Relay(silent_relay._Relay):
    """The silent relay's listener and links, with links of this file's
    kind: none goes silent but those it aims a loss at."""

    def __init__(self, url):
        self._want = 0
        self._silent = False
        self.lost = 0
        super().__init__(url)

    def _open_link(self, client, server):
        link = _Link(self, client, server)
        with self._lock:
            self.links = [x for x in self.links if not x.closed] + [link]
        return link

    def lose_next(self, n, silent):
        with self._lock:
            self._want, self._silent = n, silent

    def aim(self, link):
        with self._lock:
            if self._want <= 0:
                return False
            self._want -= 1
            link.silent = self._silent
            return True

    def lost_one(self):
        with self._lock:
            self.lost += 1
            pg_relay.say(f"lost {self.lost}")


def _serve(url):
    relay = _Relay(url)
    pg_relay.say(f"port {relay.port}")
    for line in sys.stdin:
        order = line.split()
        if order[:1] == ["lose"]:
            relay.lose_next(int(order[1]), order[2] == "silent")
        pg_relay.say("ok")
    relay.close()


class RedisRelay(pg_relay.RelayProcess):
    """The relay's process, as a test drives it."""

    def __init__(self, url):
        super().__init__(__file__, url)
        self._url = url

    url = silent_relay.SilentRelay.url

    def lose_next(self, n, then="cut"):
        """The replies of the next `n` requests are lost, each request on a
        connection of its own, which is cut once the server has answered it
        (`then` "cut") or left silent until its client closes it ("silent")."""
        assert then in ("cut", "silent")
        self.order(f"lose {n} {then}")

    @property
    def lost(self):
        """Requests whose replies were lost so far (carried out, the
        connection cut or silent)."""
        return self.count("lost")


if __name__ == "__main__":
    _serve(sys.argv[1])
