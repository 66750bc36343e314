"""Makes the in-tree package importable when no installed wheel provides it,
and keeps tests marked `serial` off each other under pytest-xdist.

Tests run in parallel worker processes (scripts/test.sh passes -n), so each
owns its temporary directory, database file, schema or key prefix. A test that
needs something fixed (a port, a system-wide name) is marked `serial`: all such
tests go to one worker, in one group, and so never overlap.
"""

import importlib.util
import os
import sys

import pytest

if importlib.util.find_spec("orvane") is None:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("serial"):
            item.add_marker(pytest.mark.xdist_group("serial"))
