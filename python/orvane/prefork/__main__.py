"""Prefork child: runs the jobs its parent sends over the executor wire protocol.

Frames are one compact JSON header line and a raw payload of the declared
length. The child greets with ``hello``, waits for ``hello_ack``, then runs one
job at a time on the main thread, which also reads the parent's frames
(``job``, ``job_steps``, ``cancel``, ``step_ack``, ``shutdown``) while it waits;
a watcher thread reads them while a job runs long (see ``Child``). It exits on
``shutdown`` or at the end of its input.

``app_path`` names the tasks: ``module`` imports a module that publishes its
task queue (``TaskQueue(...).register()``) and runs that queue's registry;
``module:attr`` names the registry itself, a dict from task name to callable,
or an object with such a ``registry`` (a ``TaskQueue``). Payloads and results
travel as cloudpickle bytes; a payload of ``(args, kwargs)`` is applied as
such, ``None`` (or no payload) calls with no arguments, anything else is the
one positional argument. An ``async def`` task runs to completion on the
child's own event loop; a cancel reaches it as ``asyncio.CancelledError``.

A task's end maps as in the in-process executors: a ``StepSleepSignal`` with
an integer ``wake_at`` is a ``slept`` frame, a ``TaskCancelledError`` (or the
parent's ``cancel``) a ``cancelled`` one, anything else raised a ``failure``
whose text is ``encode_from_parts`` and whose verdict is the exception's own
``orvane_should_retry`` (the per-task retry filters live in the parent).
"""

from __future__ import annotations

import asyncio
import collections
import contextvars
import ctypes
import importlib
import inspect
import json
import os
import re
import select
import signal
import sys
import threading
import time
import traceback
from typing import IO, Any

from orvane import _orvane

# The pool's side of the link is native: its protocol version, frame limits
# and the version this SDK greets with are the module's, never copies.
PROTOCOL_VERSION = _orvane.WORKER_PROTOCOL_VERSION
MAX_HEADER_BYTES = _orvane.FRAME_MAX_HEADER_BYTES
MAX_PAYLOAD_BYTES = _orvane.FRAME_MAX_PAYLOAD_BYTES
TRUNCATED = " [truncated]"
SDK_VERSION = _orvane.SDK_VERSION

# The worker's id, under which the job's durable steps are claimed.
CLAIM_OWNER = os.environ.get("ORVANE_CLAIM_OWNER")

# The watcher reads the parent's frames once one job has run for a nap of
# this long, in waits of WATCH_SLICE_MS; after IDLE_NAPS naps with no job it
# sleeps until the next job starts.
WATCH_AFTER = 0.02
WATCH_SLICE_MS = 20
IDLE_NAPS = 50

_PAYLOAD_TYPES = {"job", "job_steps"}
_KNOWN = {"hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"}


class TaskCancelled(BaseException):
    """Raised inside a running task when the parent cancels its job."""


class LinkClosed(Exception):
    pass


class Link:
    """Frame reader and writer over the two pipes.

    Reading is shared between the main thread and the watcher (see
    ``Child``): whoever holds ``read_lock`` reads from the pipe into the buffer
    and takes the complete frames out of it. A thread that waits for a frame
    (the main thread for its next job or for a step_ack) checks for it and
    reads on under that one lock, so no other thread can take the frame it
    waits for between the look and the read. Writes are serialised by a lock
    of their own.
    """

    _READ_BYTES = 65536

    def __init__(self, rfd: int, wfile: IO[bytes]) -> None:
        self.fd = rfd
        self.read_lock = threading.Lock()
        self._buf = bytearray()  # guarded by read_lock
        self._eof = False  # guarded by read_lock
        self._poll = select.poll()
        self._poll.register(rfd, select.POLLIN)
        self._w = wfile
        self._lock = threading.Lock()

    def fill(self, wait: bool) -> None:
        """One read from the pipe into the buffer; waits for bytes when
        ``wait``, else reads only what is there. Call with ``read_lock``."""
        if self._eof or (not wait and not self._poll.poll(0)):
            return
        chunk = os.read(self.fd, self._READ_BYTES)
        if chunk:
            self._buf += chunk
        else:
            self._eof = True

    def take(self) -> tuple[dict[str, Any], bytes, bytes] | None:
        """The next complete frame in the buffer (header, payload, header
        line), or None until more is read; LinkClosed at the end of input or
        on a malformed frame. Call with ``read_lock``."""
        buf = self._buf
        nl = buf.find(b"\n", 0, MAX_HEADER_BYTES)
        if nl < 0:
            if len(buf) >= MAX_HEADER_BYTES:
                raise LinkClosed(f"frame header exceeds {MAX_HEADER_BYTES} bytes")
            if self._eof:
                raise LinkClosed("peer closed mid-header" if buf else "peer closed the connection")
            return None
        line = bytes(buf[: nl + 1])
        header = json.loads(line)
        if isinstance(header, list):  # array form: the tag first
            kind = header[0] if header else None
            header = {"type": kind}
        if not isinstance(header, dict) or not isinstance(header.get("type"), str):
            raise LinkClosed("malformed frame header")
        if header["type"] in _KNOWN:
            n = header.get("payload_len") if header["type"] in _PAYLOAD_TYPES else 0
        else:  # unknown types are skipped with whatever length they declare
            n = header.get("payload_len") or header.get("result_len") or header.get("extra_len")
        n = n or 0
        if not isinstance(n, int) or n < 0 or n > MAX_PAYLOAD_BYTES:
            raise LinkClosed("frame payload too large")
        end = nl + 1 + n
        if len(buf) < end:
            if self._eof:
                raise LinkClosed("unexpected end of file")
            return None
        payload = bytes(buf[nl + 1 : end])
        del buf[:end]
        return header, payload, line

    def read(self) -> tuple[dict[str, Any], bytes]:
        """The next frame's header and payload, waiting for it; LinkClosed at
        the end of input or on a malformed frame."""
        with self.read_lock:
            while (frame := self.take()) is None:
                self.fill(wait=True)
            return frame[0], frame[1]

    def write(self, fields: dict[str, Any], payload: bytes = b"", shrink: str | None = None) -> None:
        """Writes one frame. ``shrink`` names a text field that may be cut so
        the header stays within what the parent accepts; a long traceback must
        not end the link."""
        data = _encode(fields)
        if len(data) + 1 > MAX_HEADER_BYTES and shrink and isinstance(fields.get(shrink), str):
            fields = dict(fields)
            text = fields[shrink]
            while len(data) + 1 > MAX_HEADER_BYTES and len(text) > len(TRUNCATED):
                excess = len(data) + 1 - MAX_HEADER_BYTES
                text = text[: max(0, len(text) - excess - len(TRUNCATED))] + TRUNCATED
                fields[shrink] = text
                data = _encode(fields)
        if len(data) + 1 > MAX_HEADER_BYTES:
            raise ValueError(f"frame header exceeds {MAX_HEADER_BYTES} bytes")
        with self._lock:
            try:
                self._w.write(data + b"\n" + payload)
                self._w.flush()
            except BrokenPipeError as exc:
                # The parent is gone (killed, say): nobody is left to tell.
                raise LinkClosed("peer closed the connection") from exc


_SURROGATE = re.compile("[\ud800-\udfff]")
# json.dumps with these options builds an encoder per call.
_ENCODE = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode


def _encode(fields):
    # Lone surrogates (undecodable bytes smuggled in through surrogateescape)
    # are not UTF-8; they go out as U+FFFD, which "replace" would make "?".
    # Scanning every header for them costs a quarter of encoding it: only a
    # header that fails to encode is scanned.
    text = _ENCODE(fields)
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return _SURROGATE.sub("\ufffd", text).encode("utf-8")


def _load_registry(app_path):
    """The task registry ``app_path`` names (see the module's docstring)."""
    module_name, _, attr = app_path.partition(":")
    if not module_name or (":" in app_path and not attr):
        raise ValueError(f"app_path {app_path!r} is neither 'module' nor 'module:attr'")
    obj = importlib.import_module(module_name)
    if not attr:
        from orvane import context

        queue = context._queue_ref
        if queue is None or not isinstance(getattr(queue, "registry", None), dict):
            raise ValueError(
                f"app_path {app_path!r}: importing the module published no task queue; call "
                f"TaskQueue(...).register() in it, or name the registry as 'module:attr'"
            )
        return queue.registry
    for part in attr.split("."):
        obj = getattr(obj, part)
    if not isinstance(obj, dict) and isinstance(getattr(obj, "registry", None), dict):
        obj = obj.registry
    if not isinstance(obj, dict):
        raise TypeError(f"app_path {app_path!r} names a {type(obj).__name__}, not a dict of tasks")
    return obj


def _find_task(registry, task_name):
    """The in-process pools' rule: the exact name, else the one task a
    ``__main__.`` name fits (KeyError when several do), else None."""
    from orvane.task_queue import find_task

    return find_task(registry, task_name)


def _describe(exc):
    return f"{type(exc).__qualname__}: {exc}"


def _error_text(exc):
    """The attempt's error as the in-process executors store it: ``Type:
    message`` on the first line, then the traceback."""
    try:
        from orvane.task_errors import encode_from_parts

        return encode_from_parts(type(exc), exc, exc.__traceback__)
    except Exception:  # noqa: BLE001 - never lose the failure over its text
        return "".join(traceback.format_exception(exc)).rstrip("\n")


def _sleep_wake_at(exc):
    """The wake time of a durable sleep that unwound the task, else None."""
    try:
        from orvane.steps.errors import StepSleepSignal

        if isinstance(exc, StepSleepSignal):
            wake_at = exc.wake_at
            if isinstance(wake_at, int) and not isinstance(wake_at, bool) and -(2**63) <= wake_at < 2**63:
                return wake_at
    except Exception:  # noqa: BLE001 - not a sleep, then
        pass
    return None


def _is_cancellation(exc):
    try:
        from orvane.exceptions import TaskCancelledError

        return isinstance(exc, TaskCancelledError)
    except Exception:  # noqa: BLE001
        return False


def _should_retry(exc, task_name):
    """An exception's own ``orvane_should_retry`` verdict; retried otherwise.
    The per-task retry filters live in the parent and are not seen here."""
    try:
        from orvane.task_errors import retry_verdict

        return retry_verdict(exc, None, task_name)
    except Exception:  # noqa: BLE001
        return True


class Child:
    """One child's state: the registry, the queued jobs and the running one."""

    def __init__(self, link: Link, app_path: str) -> None:
        self.link = link
        self.app_path = app_path
        self.registry: dict[Any, Any] | None = None
        # Jobs read and not started yet, a None for the end; guarded by lock.
        self.jobs: collections.deque[tuple[dict[str, Any], bytes, bytes] | None] = collections.deque()
        self.shut_down = False  # the parent's shutdown came; read-lock holder only
        self.snapshots: dict[Any, bytes] = {}
        self.step_acks: dict[tuple[Any, Any], dict[str, Any]] = {}  # guarded by acks_cv
        self.acks_cv = threading.Condition()
        self.link_open = True  # guarded by acks_cv
        self.relays_steps = False  # the parent's hello_ack listed "steps"
        self.lock = threading.Lock()
        # Wakes the watcher from its sleep when a job starts, and for the end.
        self.state_cv = threading.Condition(self.lock)
        self.watcher_asleep = False  # guarded by lock
        self.ended = False  # the main thread is done: the watcher ends; guarded by lock
        self.current: str | None = None  # job id running on the main thread; guarded by lock
        self.attempt = 0  # counts the jobs started, so the watcher tells them apart; guarded by lock
        self.interrupt_self = False  # a cancel the main thread read for its own job; main thread only
        self._is_async: dict[Any, bool] = {}  # task function -> a coroutine function's; main thread only
        self.current_task: asyncio.Task[Any] | None = None  # a coroutine job's task; guarded by lock
        self.cancel_seen = False  # a cancel for the current job came; guarded by lock
        self.current_async = False  # the current job is a coroutine function's; guarded by lock
        self.loop: asyncio.AbstractEventLoop | None = None  # for coroutine jobs, made at the first one
        self.pending: set[Any] = set()  # jobs read but not started; guarded by lock
        self.cancelled: set[Any] = set()  # cancels for pending jobs; guarded by lock
        self.main_ident = threading.get_ident()
        self._worker_steps: Any = None  # the inherited step handle, once looked up
        self._steps_looked_up = False

    # ---- reading the parent's frames ----------------------------------------
    #
    # The main thread reads the frames itself whenever it waits: for its next
    # job, and for the step_ack of a commit. A job handed across threads would
    # cost every job two wake-ups and a pass of the interpreter lock, the
    # larger part of what a short job costs here. While a job runs, a frame
    # waits in the pipe until the main thread is back, which is soon for a
    # short job; for a long one the watcher thread reads them (a cancel must
    # reach a job that runs, and the end of the link must end a job nobody
    # will take the result of). The watcher starts reading once the same job
    # has run for a nap (WATCH_AFTER), so a short job costs it nothing.
    #
    #   napping --a job seen running at two naps in a row--> watching
    #   watching --that job ends--> napping
    #   napping --idle for IDLE_NAPS naps--> asleep --a job starts--> napping
    #
    # Reads go through Link.read_lock (see Link); the thread that holds it
    # handles every complete frame it finds.

    def handle(self, header: dict[str, Any], payload: bytes, line: bytes) -> None:
        """Takes one frame in: queues a job, records a snapshot or an ack,
        routes a cancel. Call with the link's read lock."""
        kind = header["type"]
        if self.shut_down:
            return  # the parent sends nothing after its shutdown
        if kind == "job":
            with self.lock:
                self.pending.add(header.get("id"))
                self.jobs.append((header, payload, line))
        elif kind == "job_steps":
            self.snapshots[header.get("job_id")] = payload
        elif kind == "cancel":
            self._cancel(header.get("job_id"))
        elif kind == "step_ack":
            with self.acks_cv:
                self.step_acks[(header.get("job_id"), header.get("seq"))] = header
                self.acks_cv.notify_all()
        elif kind == "shutdown":
            # The running job may finish; the end of input from here on
            # still means the parent is gone or gave up on us.
            self.shut_down = True
            with self.lock:
                self.jobs.append(None)
        # hello_ack after the handshake and unknown types are ignored

    def pump(self, wait: bool) -> bool:
        """Handles the complete frames in hand; when there were none, reads
        once from the pipe (waiting for bytes when ``wait``) and handles what
        came. False once the link has ended. Call with the link's read lock."""
        with self.acks_cv:
            if not self.link_open:
                return False
        try:
            if not self.handle_buffered():
                self.link.fill(wait)
                self.handle_buffered()
        except LinkClosed:
            self.link_ended()
            return False
        except Exception as exc:  # noqa: BLE001 - any read failure ends the link
            print(f"[orvane] prefork child reader stopped: {_describe(exc)}", file=sys.stderr)
            self.link_ended()
            return False
        return True

    def handle_buffered(self) -> bool:
        """Handles every complete frame in the link's buffer; True when there
        was one. Call with the link's read lock."""
        handled = False
        while (frame := self.link.take()) is not None:
            self.handle(*frame)
            handled = True
        return handled

    def link_ended(self) -> None:
        with self.acks_cv:
            self.link_open = False
            self.acks_cv.notify_all()
        with self.lock:
            running = self.current
            self.jobs.append(None)
            self.state_cv.notify_all()
        # Nobody will take the running job's result or stop it now: a task
        # that never returns would otherwise keep this process alive for good.
        if running is not None:
            print(f"[orvane] prefork child exiting with job {running} unfinished: its link closed",
                  file=sys.stderr, flush=True)
            os._exit(1)

    def next_job(self) -> tuple[dict[str, Any], bytes, bytes] | None:
        """The next job to run, reading the parent's frames until one is
        there; None on shutdown or at the end of the link."""
        with self.link.read_lock:
            while True:
                with self.lock:
                    if self.jobs:
                        item = self.jobs.popleft()
                        break
                self.pump(wait=True)
            if item is not None:
                # A cancel the parent kept for this job follows its frame at
                # once: what has come is read, so the job ends unstarted.
                self.pump(wait=False)
            return item

    def watch_loop(self) -> None:
        """The watcher thread (see above)."""
        seen = None
        idle = 0
        while True:
            with self.lock:
                while True:
                    if self.ended:
                        return
                    running = self.attempt if self.current is not None else None
                    if running is not None and running == seen:
                        break
                    seen = running
                    idle = idle + 1 if running is None else 0
                    if idle > IDLE_NAPS:
                        self.watcher_asleep = True
                        self.state_cv.wait()
                        self.watcher_asleep = False
                        idle = 0
                    else:
                        self.state_cv.wait(WATCH_AFTER)
            self.watch(running)
            seen = None

    def watch(self, attempt: int) -> None:
        """Reads the parent's frames while attempt ``attempt`` runs."""
        poller = select.poll()
        poller.register(self.link.fd, select.POLLIN)
        while True:
            with self.lock:
                if self.current is None or self.attempt != attempt or self.ended:
                    return
            if not poller.poll(WATCH_SLICE_MS):
                continue
            # Held by the main thread only while it waits for a frame itself.
            if not self.link.read_lock.acquire(timeout=WATCH_AFTER):
                continue
            try:
                if not self.pump(wait=False):
                    return
            finally:
                self.link.read_lock.release()

    def _cancel(self, job_id):
        with self.lock:
            if job_id is None:
                return
            if job_id != self.current:
                # The job frame is read before its cancel, so it may be queued.
                if job_id in self.pending:
                    self.cancelled.add(job_id)
                return
            self.cancel_seen = True
            if self.current_task is not None:
                # An exception thrown into the loop's own code would break
                # the loop: the coroutine is cancelled the asyncio way.
                self.loop.call_soon_threadsafe(self.current_task.cancel)
                return
            if self.current_async:
                return  # _await cancels the task as soon as it exists
            if threading.get_ident() == self.main_ident:
                # Read while the job waits for a step_ack: raised there once
                # the frames in hand are handled, not in the middle of them.
                self.interrupt_self = True
                return
            ctypes.pythonapi.PyThreadState_SetAsyncExc(
                ctypes.c_ulong(self.main_ident), ctypes.py_object(TaskCancelled)
            )

    def _await(self, coro):
        """Runs a coroutine job's coroutine to its end on the child's loop."""
        if self.loop is None:
            # Made in an empty context: the loop's own handles (its self-pipe
            # reader) keep the context they were made in for the loop's life,
            # which would otherwise be this first job's, with its step handle.
            self.loop = contextvars.Context().run(asyncio.new_event_loop)
            asyncio.set_event_loop(self.loop)
        task = self.loop.create_task(coro)
        with self.lock:
            self.current_task = task
            if self.cancel_seen:
                task.cancel()
        try:
            return self.loop.run_until_complete(task)
        finally:
            with self.lock:
                self.current_task = None

    # ---- main thread -------------------------------------------------------

    def is_coroutine_function(self, fn: Any) -> bool:
        """inspect's answer for a task function, asked once per function."""
        try:
            known = self._is_async.get(fn)
        except TypeError:  # an unhashable callable
            return inspect.iscoroutinefunction(fn)
        if known is None:
            known = self._is_async[fn] = inspect.iscoroutinefunction(fn)
        return known

    def worker_steps(self) -> Any:
        """The step handle this child inherited from its worker (the claim
        owner in ``ORVANE_CLAIM_OWNER``, over the published queue's storage),
        or None; looked up at the first job."""
        if not self._steps_looked_up:
            self._steps_looked_up = True
            try:
                from orvane import context

                native = getattr(context._queue_ref, "native", None)
                if native is not None:
                    self._worker_steps = native.inherited_worker_steps()
            except Exception as exc:  # noqa: BLE001 - steps then refuse, the job still runs
                print(f"[orvane] prefork child has no durable steps: {_describe(exc)}", file=sys.stderr, flush=True)
        return self._worker_steps

    def step_handle(self, header: dict[str, Any], line: bytes) -> Any:
        """The step handle of one job: the worker's inherited one in a worker
        run; otherwise (a remote executor's child) an ``AttachedSteps`` whose
        commits go to the parent, which relays them to the scheduler."""
        if CLAIM_OWNER:
            return self.worker_steps()
        snapshot = self.snapshots.pop(header.get("id"), b"")
        try:
            return _orvane.AttachedSteps(
                StepRelay(self, header.get("lease")), line.decode("utf-8").rstrip("\n"), snapshot, self.relays_steps
            )
        except Exception as exc:  # noqa: BLE001 - steps then refuse, the job still runs
            print(f"[orvane] prefork child has no durable steps: {_describe(exc)}", file=sys.stderr, flush=True)
            return None

    def commit_step(self, fields: dict[str, Any], result: bytes) -> dict[str, Any]:
        """Sends one step_commit and waits for the parent's step_ack."""
        key = (fields["job_id"], fields["seq"])
        with self.acks_cv:
            self.step_acks.pop(key, None)
        self.link.write(fields, result)
        with self.link.read_lock:
            while True:
                with self.acks_cv:
                    if key in self.step_acks:
                        ack = self.step_acks.pop(key)
                        break
                    if not self.link_open:
                        raise LinkClosed("the link to the parent closed before the step was acknowledged")
                self.pump(wait=True)
        if self.interrupt_self:
            self.interrupt_self = False
            raise TaskCancelled()
        return ack

    def run(self) -> int:
        """Loads the registry, greets the parent, then runs jobs until the end.

        Returns the exit status: 2 when the registry cannot be loaded, which
        ends the child before its greeting, so that the parent refuses to
        start instead of failing every job it would be sent.
        """
        try:
            self.registry = _load_registry(self.app_path)
        except Exception as exc:  # noqa: BLE001 - the parent names the last line
            traceback.print_exc(file=sys.stderr)
            print(f"[orvane] prefork child cannot start: could not load app_path {self.app_path!r}: "
                  f"{_describe(exc)}", file=sys.stderr, flush=True)
            return 2
        _restore_stderr()
        self.link.write(
            {
                "type": "hello",
                "executor_id": f"prefork-{os.getpid()}",
                "sdk": _orvane.SDK,
                "version": SDK_VERSION,
                "tasks": sorted(self.registry) if self.registry else [],
                "slots": 1,
                "protocol_version": PROTOCOL_VERSION,
                "capabilities": [_orvane.CAP_LEASE, _orvane.CAP_STEPS],
            }
        )
        while True:
            header, _ = self.link.read()
            if header["type"] == "hello_ack":
                caps = header.get("capabilities")
                self.relays_steps = isinstance(caps, list) and "steps" in caps
                break
            if header["type"] == "shutdown":
                return 0
        threading.Thread(target=self.watch_loop, name="orvane-prefork-child-watcher", daemon=True).start()
        try:
            while True:
                item = self.next_job()
                if item is None:
                    return 0
                self.run_job(*item)
        finally:
            with self.lock:
                self.ended = True
                self.state_cv.notify_all()
            # The watcher thread may still hold this object as the process
            # exits, and a daemon thread's frames outlive interpreter
            # shutdown: native objects reachable from here would be reported
            # as leaked at every exit.
            self._worker_steps = None
            self.registry = None
            self._is_async.clear()
            if self.loop is not None:
                asyncio.set_event_loop(None)
                self.loop.close()
                self.loop = None

    def run_job(self, header: dict[str, Any], payload: bytes, line: bytes = b"") -> None:
        """Runs one job on this thread and writes its outcome frame."""
        JobRun(self, header, payload, line).run()


def _call_task(fn: Any, value: Any) -> Any:
    """Calls ``fn`` the way the payload asks: ``(args, kwargs)``, no
    argument for None, else the one value."""
    if (
        isinstance(value, tuple)
        and len(value) == 2
        and isinstance(value[0], (tuple, list))
        and isinstance(value[1], dict)
    ):
        return fn(*value[0], **value[1])
    if value is None:
        return fn()
    return fn(value)


class JobRun:
    """One job on the child's main thread, in three steps: ``resolve`` finds
    its task (or ends the job: unknown task, cancelled before it started),
    ``invoke`` runs it (or reports how it ended: raised, slept, cancelled),
    ``report`` sends the success frame. Every path writes exactly one outcome
    frame."""

    def __init__(self, child: Child, header: dict[str, Any], payload: bytes, line: bytes) -> None:
        self.child = child
        self.header = header
        self.payload = payload
        self.line = line
        self.job_id = header["id"]
        self.task_name = header["task_name"]
        self.lease = header.get("lease")
        self.start = time.monotonic_ns()

    def run(self) -> None:
        fn = self.resolve()
        if fn is None:
            return
        returned, result = self.invoke(fn)
        if returned:
            self.report(result)

    def send(self, fields: dict[str, Any], data: bytes = b"", shrink: str | None = None) -> None:
        fields["job_id"] = self.job_id
        if self.lease is not None:
            fields["lease"] = self.lease
        self.child.link.write(fields, data, shrink)

    def elapsed(self) -> int:
        return time.monotonic_ns() - self.start

    def failure(self, error: str, should_retry: bool) -> None:
        self.send(
            {
                "type": "failure",
                "job_id": self.job_id,
                "error": error,
                "retry_count": self.header.get("retry_count", 0),
                "max_retries": self.header.get("max_retries", 0),
                "task_name": self.task_name,
                "wall_time_ns": self.elapsed(),
                "should_retry": should_retry,
                "timed_out": False,
            },
            shrink="error",
        )

    def cancelled(self, wall_time_ns: int) -> None:
        self.send(
            {"type": "cancelled", "job_id": self.job_id, "task_name": self.task_name, "wall_time_ns": wall_time_ns}
        )

    def resolve(self) -> Any:
        """The task to run, marked as the child's current job; None when the
        job ended here, its frame sent."""
        child, job_id, task_name = self.child, self.job_id, self.task_name
        fn, unresolved = None, None
        if child.registry is not None:
            try:
                fn = _find_task(child.registry, task_name)
            except KeyError as exc:  # more than one task fits a __main__ name
                unresolved = exc
        is_async = fn is not None and child.is_coroutine_function(fn)
        with child.lock:
            child.pending.discard(job_id)
            cancelled_early = job_id in child.cancelled
            child.cancelled.discard(job_id)
            if not cancelled_early and fn is not None:
                child.current = job_id
                child.attempt += 1
                child.cancel_seen = False
                child.current_async = is_async
                if child.watcher_asleep:
                    child.state_cv.notify()
        if unresolved is not None:
            self.failure(_error_text(unresolved), _should_retry(unresolved, task_name))
            return None
        if fn is None:
            self.failure(
                f"task not registered: {task_name}; the registry that app_path {child.app_path!r} names has no "
                f"such task: define it there, with @tq.task({task_name!r}) when it is a TaskQueue's .registry",
                False,
            )
            return None
        if cancelled_early:
            self.cancelled(0)
            return None
        return fn

    def invoke(self, fn: Any) -> tuple[bool, Any]:
        """Runs the task in the job's context: ``(True, result)`` when it
        returned, ``(False, None)`` when its end was reported here."""
        child, header = self.child, self.header
        from orvane import context

        context._set_context(
            self.job_id,
            self.task_name,
            header.get("retry_count", 0),
            header.get("queue", ""),
            header.get("namespace"),
            child.step_handle(header, self.line),
            header.get("metadata"),
        )
        try:
            try:
                result = _call_task(fn, _import_payload(self.payload))
                # A native coroutine only: asyncio's test also takes a plain
                # generator for one, and would run a returned generator as a task.
                if inspect.iscoroutine(result):
                    result = child._await(result)
            finally:
                self.leave_context()
        except (TaskCancelled, asyncio.CancelledError) as exc:
            if isinstance(exc, asyncio.CancelledError) and not child.cancel_seen:
                # Not the parent's cancel: the coroutine cancelled itself.
                self.failure(_error_text(exc), _should_retry(exc, self.task_name))
            else:
                self.cancelled(self.elapsed())
            return False, None
        except BaseException as exc:  # noqa: BLE001 - the task's own end, whatever it raised
            self.raised(exc)
            return False, None
        return True, result

    def leave_context(self) -> None:
        """Ends the job's context and its mark as the current job."""
        child = self.child
        from orvane import context

        try:
            context._clear_context()
        except Exception as exc:  # noqa: BLE001 - the outcome still goes out
            print(f"[orvane] closing the steps of job {self.job_id} failed: {_describe(exc)}", file=sys.stderr)
        with child.lock:
            child.current = None
            child.current_async = False
            if child.cancel_seen:
                # Drop a cancel that arrived as the task was returning.
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(child.main_ident), None)

    def raised(self, exc: BaseException) -> None:
        """Reports a task that raised: a durable sleep, a cancellation or a
        failure."""
        wake_at = _sleep_wake_at(exc)
        if wake_at is not None:
            self.send(
                {
                    "type": "slept",
                    "job_id": self.job_id,
                    "task_name": self.task_name,
                    "wake_at": wake_at,
                    "wall_time_ns": self.elapsed(),
                }
            )
        elif _is_cancellation(exc):
            self.cancelled(self.elapsed())
        else:
            self.failure(_error_text(exc), _should_retry(exc, self.task_name))

    def report(self, result: Any) -> None:
        """Sends the success frame with the encoded result, or a failure when
        it does not encode or is too large."""
        task_name = self.task_name
        try:
            data = None if result is None else _export_result(result)
        except Exception as exc:  # noqa: BLE001 - any failure to encode is the result's
            from orvane.task_errors import result_error_text

            self.failure(result_error_text(task_name, result, exc), False)
            return
        if data is not None and len(data) > MAX_PAYLOAD_BYTES:
            self.failure(f"the result of {len(data)} bytes exceeds the {MAX_PAYLOAD_BYTES} byte limit", False)
            return
        self.send(
            {
                "type": "success",
                "job_id": self.job_id,
                "result_len": None if data is None else len(data),
                "task_name": task_name,
                "wall_time_ns": self.elapsed(),
            },
            data or b"",
        )


class StepRelay:
    """The relay an ``AttachedSteps`` commits through: one step_commit frame
    to the parent per step, answered by its step_ack."""

    def __init__(self, child: Child, lease: str | None) -> None:
        self._child = child
        self._lease = lease

    def commit(self, job_id, seq, step_key, kind, wake_at, result):
        fields: dict[str, Any] = {
            "type": "step_commit",
            "job_id": job_id,
            "seq": seq,
            "step_key": step_key,
            "kind": kind,
            "payload_len": len(result),
        }
        if wake_at is not None:
            fields["wake_at"] = wake_at
        if self._lease is not None:
            fields["lease"] = self._lease
        return self._child.commit_step(fields, bytes(result))


def _import_payload(payload):
    if not payload:
        return None
    import cloudpickle

    return cloudpickle.loads(payload)


def _export_result(result):
    import cloudpickle

    return cloudpickle.dumps(result)


def _restore_stderr() -> None:
    """Puts the parent's own standard error back on fds 1 and 2.

    Until the greeting, the parent reads this child's standard error through
    a pipe, so that a child that cannot start is reported with its last words;
    from here on output goes where the parent's does, and outlives the parent.
    """
    fd = os.environ.pop("ORVANE_PREFORK_STDERR_FD", None)
    if not fd or not fd.isdigit():
        return
    sys.stderr.flush()
    os.dup2(int(fd), 2)
    os.dup2(int(fd), 1)
    os.close(int(fd))


def main(argv: list[str]) -> int:
    """The child program: ``argv[1]`` is the app path; returns the exit status."""
    app_path = argv[1] if len(argv) > 1 else ""
    # Frames own the real standard output; anything a task prints goes to stderr.
    out_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    # Ctrl-C reaches the whole process group: the parent decides how its
    # children wind down (a shutdown frame after the drain), not the signal.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    link = Link(0, os.fdopen(out_fd, "wb", buffering=8192))
    try:
        return Child(link, app_path).run()
    except LinkClosed:
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
