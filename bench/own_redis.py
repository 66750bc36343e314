"""A Redis server of a bench's own, on a port it names, in a scratch directory."""

import subprocess
import time


def start_redis(port: int, workdir: str) -> subprocess.Popen:
    """Starts the server and returns once it answers PING (up to 5 s); the
    caller terminates and waits for it."""
    server = subprocess.Popen(["redis-server", "--port", str(port), "--save", "", "--appendonly", "no",
                               "--dir", workdir], stdout=subprocess.DEVNULL)
    for _ in range(500):
        ping = subprocess.run(["redis-cli", "-p", str(port), "PING"], capture_output=True, text=True)
        if ping.stdout.strip() == "PONG":
            break
        time.sleep(0.01)
    return server
