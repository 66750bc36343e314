"""orvane: a durable job queue and workflow engine with a native core."""

from orvane import _orvane  # noqa: F401
