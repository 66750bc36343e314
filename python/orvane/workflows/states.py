"""The names a workflow run's state and a node's status take, as stored.

The module hands them as plain ``str``; these aliases let a checker see every
compare against a name the engine does not have. They are real objects, so a
script may annotate with them at run time too::

    from orvane.workflows import NodeStatus, RunState
"""

from typing import Literal, TypeAlias

RunState: TypeAlias = Literal[
    "pending", "running", "paused", "completed", "completed_with_failures",
    "failed", "cancelled", "compensating", "compensated", "compensation_failed",
]
NodeStatus: TypeAlias = Literal[
    "pending", "running", "completed", "failed", "skipped",
    "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed",
]
