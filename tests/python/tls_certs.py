"""Test certificates made at run time with the openssl command: a CA, and
leaf certificates it signs for 127.0.0.1 (server) or for a client."""

from __future__ import annotations

import subprocess
from pathlib import Path


def make_ca(directory: Path, name: str) -> Path:
    """A self-signed CA; its key is `name`.key beside the returned `name`.pem."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-keyout", str(directory / f"{name}.key"), "-out", str(directory / f"{name}.pem")],
        check=True, capture_output=True,
    )
    return directory / f"{name}.pem"


def issue(directory: Path, ca: str, leaf: str, usage: str = "serverAuth") -> tuple[Path, Path]:
    """A certificate for IP 127.0.0.1 signed by the CA `ca`, for `usage`
    ("serverAuth" or "clientAuth"); returns the certificate and key paths."""
    (directory / f"{leaf}.ext").write_text(f"subjectAltName=IP:127.0.0.1\nextendedKeyUsage={usage}\n")
    subprocess.run(
        ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={leaf}",
         "-keyout", str(directory / f"{leaf}.key"), "-out", str(directory / f"{leaf}.csr")],
        check=True, capture_output=True,
    )
    subprocess.run(
        ["openssl", "x509", "-req", "-in", str(directory / f"{leaf}.csr"), "-CA", str(directory / f"{ca}.pem"),
         "-CAkey", str(directory / f"{ca}.key"), "-CAcreateserial", "-days", "2",
         "-extfile", str(directory / f"{leaf}.ext"), "-out", str(directory / f"{leaf}.pem")],
        check=True, capture_output=True,
    )
    return directory / f"{leaf}.pem", directory / f"{leaf}.key"
