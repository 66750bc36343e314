"""orvane: a durable job queue and workflow engine with a native core."""

from orvane import _orvane  # noqa: F401
from orvane import log_config as _log_config

# Native log records reach `logging` from the first import on (see log_config).
_log_config.configure()
