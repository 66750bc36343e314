"""Makes the in-tree package importable when no installed wheel provides it."""

import importlib.util
import os
import sys

if importlib.util.find_spec("orvane") is None:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
