"""Exceptions that carry a meaning for the worker. Plain classes; no state."""


class TaskCancelledError(Exception):
    """Raised inside a task to end its attempt as cancelled rather than failed."""


class StoreUnavailable(RuntimeError):
    """The store did not answer (a refused, cut or timed-out connection, a
    pool that found no connection, a lock another connection holds, a full
    disk, a database file that cannot be opened): what was asked may or may
    not have been done, and the same call may succeed once the store answers.
    A refusal of the call or its input (a malformed URL, a wrong password, a
    database that does not exist, a statement the engine refuses) stays a
    plain RuntimeError: asking again gives the same answer."""


class WorkflowRefusal(ValueError):
    """A workflow request the engine refused for a reason of its own; the
    subclass names the reason, the text says which run and node."""


class WorkflowRunClosed(WorkflowRefusal):
    """The run is no longer open (cancelled, failed, completed): no node of
    it starts, and none of its waiting gates is decided."""


class FanOutAlreadyExpanded(WorkflowRefusal):
    """The fan-out step was expanded already (by another worker, or an
    expansion that stopped part way)."""


class WorkflowNodeHasJob(WorkflowRefusal):
    """The node has its job already (another worker created it)."""


class WorkflowNodeNotFound(WorkflowRefusal, RuntimeError):
    """The run has no such node (or is not in the queue's namespace). A
    RuntimeError too, for callers that catch the store's refusal of a write
    to a missing node."""


class NotAGate(WorkflowRefusal):
    """A decision named a step that was not submitted with a gate: only a
    gate is approved or rejected."""


class GateNotWaiting(WorkflowRefusal):
    """The gate does not wait for approval yet (its predecessors have not
    all settled): it can be decided once it reads ``waiting_approval``."""


class GateAlreadyDecided(WorkflowRefusal):
    """The gate was decided the other way already (the first decision
    stands), or was skipped with its run: there is nothing left to decide.
    The same answer again is not refused."""
