"""A Redis server of a bench's own, on a port it names, in a scratch directory."""

import socket
import subprocess
import time


def start_redis(port: int, workdir: str) -> subprocess.Popen:
    """Starts the server and returns once it answers PING (up to 5 s); the
    caller terminates and waits for it. A port in use is refused: the
    server there is not the bench's to flush."""
    with socket.socket() as probe:
        # As the server binds: a listener there refuses, a closed connection
        # in TIME_WAIT does not.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError as e:
            raise SystemExit(f"port {port} is in use ({e}): give the bench a free one") from e
    server = subprocess.Popen(["redis-server", "--port", str(port), "--save", "", "--appendonly", "no",
                               "--dir", workdir], stdout=subprocess.DEVNULL)
    for _ in range(500):
        if server.poll() is not None:
            raise SystemExit(f"redis-server on port {port} did not start (exit status {server.returncode})")
        ping = subprocess.run(["redis-cli", "-p", str(port), "PING"], capture_output=True, text=True)
        if ping.stdout.strip() == "PONG":
            break
        time.sleep(0.01)
    return server
