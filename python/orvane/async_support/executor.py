"""The in-process asynchronous executor: an asyncio loop on its own thread.

The worker hands it coroutine tasks through ``submit_job`` (with the
interpreter lock held, from a native thread) and gets each outcome back
through the result sender's non-blocking ``try_report_*`` methods. A report
answers True when the worker took it (a run that is ending keeps it and
settles it itself), False when the result channel is full (the report is
then retried after a short pause on the loop, never by blocking it) and None
once the run has ended: the result is lost, and logged as such.

Lifecycle:  created --start()--> running --stop()--> stopped
  running: submit_job schedules one asyncio task per job; the job's permit
           lives in that task's frame and is released on every exit path.
           Before the body the permit says whether it may begin: a job
           cancelled while it waited for the loop is reported cancelled
           unstarted, one whose attempt was timed out or settled meanwhile
           runs and reports nothing.
           Every report carries the permit's epoch, so the worker drops the
           report of an attempt that was replaced meanwhile. At the permit's
           time-out the task is cancelled (the worker has reported the
           attempt timed out by then); a coroutine that ignores the
           cancellation runs on, holding its slot, and what it reports is
           discarded.
  stopped: tasks still in flight were cancelled and report nothing: the
           worker run puts their jobs back to Pending with no retry charged
           (a stop is not the job's failure), as it does for the attempts of
           its other pools; later submit_job calls raise RuntimeError.

Thread-safety: start/submit_job/stop may be called from any thread; all job
state is touched only on the loop thread.
"""

from __future__ import annotations

import asyncio
import logging
import threading
import time
import types
from typing import Any

from orvane import context
from orvane.events import EventType
from orvane.exceptions import TaskCancelledError
from orvane.steps.errors import StepSleepSignal
from orvane.task_errors import encode_from_parts, result_error_text, retry_verdict

log = logging.getLogger("orvane.async_support")

_STOPPED_TEXT = "worker stopped before the task finished"


class AsyncTaskExecutor:
    """Runs coroutine tasks on its own event loop, at most ``limit`` at once."""

    def __init__(self, sender: Any, registry: Any, queue_ref: Any, limit: int, worker_steps: Any) -> None:
        self._sender = sender
        self._registry = registry
        self._queue_ref = queue_ref
        self._worker_steps = worker_steps
        self._limit = max(int(limit), 1)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._tasks: set[asyncio.Task[None]] = set()  # loop thread only
        self._semaphore: asyncio.Semaphore | None = None
        self._state_lock = threading.Lock()
        self._stopped = False  # guarded by _state_lock

    # ---- Lifecycle ---------------------------------------------------------
    def start(self) -> None:
        """Starts the loop thread and returns once the loop runs; idempotent."""
        with self._state_lock:
            if self._thread is not None:
                return
            ready = threading.Event()
            self._thread = threading.Thread(target=self._run_loop, args=(ready,), name="orvane-async", daemon=True)
            self._thread.start()
        ready.wait()

    def _run_loop(self, ready: threading.Event) -> None:
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        self._loop = loop
        self._semaphore = asyncio.Semaphore(self._limit)
        ready.set()
        try:
            loop.run_forever()
        finally:
            loop.close()

    def stop(self, timeout: float = 30.0) -> None:
        """Cancels the tasks in flight (reporting nothing for them: the run
        hands their jobs back uncharged) and stops the loop, waiting up to ``timeout`` seconds in all: a task
        that ignores its cancellation, or blocks the loop, is left behind on
        the loop's daemon thread. Idempotent; must not be called from the
        loop thread."""
        if threading.current_thread() is self._thread:
            raise RuntimeError("AsyncTaskExecutor.stop() must not be called from its own loop thread")
        with self._state_lock:
            if self._stopped or self._loop is None:
                self._stopped = True
                return
            self._stopped = True
        deadline = time.monotonic() + max(timeout, 0.0)
        loop = self._loop
        try:
            asyncio.run_coroutine_threadsafe(self._cancel_all(), loop).result(max(deadline - time.monotonic(), 0.0))
        except Exception as exc:  # a task that ignores cancellation must not hang the stop
            log.warning("[orvane] async executor did not settle its tasks: %r", exc)
        loop.call_soon_threadsafe(loop.stop)
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(max(deadline - time.monotonic(), 0.0))

    async def _cancel_all(self) -> None:
        tasks = list(self._tasks)
        for t in tasks:
            t.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)

    # ---- Submission --------------------------------------------------------
    def submit_job(
        self,
        job_id: str,
        task_name: str,
        payload: bytes,
        retry_count: int,
        max_retries: int,
        queue: str,
        permit: Any,
        metadata: str | None,
    ) -> None:
        """Schedules one attempt on the loop and returns at once; ``permit``
        is released when the attempt ends, however it ends."""
        job = types.SimpleNamespace(
            id=str(job_id), task_name=str(task_name), payload=bytes(payload), retry_count=int(retry_count),
            max_retries=int(max_retries), queue=str(queue), metadata=metadata, reported=False,
            epoch=getattr(permit, "epoch", None), timeout_ms=int(getattr(permit, "timeout_ms", 0) or 0),
            timed_out=False,
        )
        # Scheduled under the lock so that no job slips in behind stop()'s
        # cancellation sweep. The coroutine object owns the permit from here:
        # dropping it unrun drops the permit too, and a run releases it in its
        # finally block.
        with self._state_lock:
            if self._stopped or self._loop is None:
                raise RuntimeError("async executor is not running")
            self._loop.call_soon_threadsafe(self._spawn, job, self._run_job(job, permit))

    def _spawn(self, job: types.SimpleNamespace, coro) -> None:
        loop = asyncio.get_running_loop()
        task = loop.create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(lambda t: self._settle_unreported(t, job))
        if job.timeout_ms > 0:
            timer = loop.call_later(job.timeout_ms / 1000.0, self._time_out, task, job)
            task.add_done_callback(lambda t: timer.cancel())

    @staticmethod
    def _time_out(task: asyncio.Task, job: types.SimpleNamespace) -> None:
        # The task sees CancelledError at its next await.
        if not task.done():
            job.timed_out = True
            task.cancel()

    @staticmethod
    def _end_text(job: types.SimpleNamespace) -> str:
        return f"job timed out after {job.timeout_ms}ms" if job.timed_out else _STOPPED_TEXT

    def _stopped_by_stop(self, job: types.SimpleNamespace) -> bool:
        # Cancelled by stop(), not by its time-out: the attempt has no outcome
        # of its own, and a failure reported here would charge the job a retry
        # (a job with none left would go to the dead letters).
        return self._stopped and not job.timed_out

    def _settle_unreported(self, task: asyncio.Task, job: types.SimpleNamespace) -> None:
        self._tasks.discard(task)
        if job.reported or self._stopped_by_stop(job):
            return
        # A task cancelled before its first step never ran its body: hand the
        # job back for a retry with one direct offer.
        job.reported = True
        answer = self._sender.try_report_failure(job.id, job.task_name, self._end_text(job), job.retry_count,
                                                 job.max_retries, 0, True, epoch=job.epoch)
        if answer is not True:
            log.warning("[orvane] result of job %s dropped while stopping", job.id)

    async def _run_job(self, job: types.SimpleNamespace, permit: Any) -> None:
        start = time.perf_counter_ns()
        try:
            assert self._semaphore is not None  # made with the loop, before any job
            async with self._semaphore:
                # The loop may run this long after the submission (a
                # coroutine that never awaits holds it): an attempt cancelled,
                # timed out or settled meanwhile never begins its body.
                begins = self._begins(permit)
                if begins == "cancelled":
                    await self._deliver(job, "try_report_cancelled", job.id, job.task_name, 0)
                    return
                if begins != "start":
                    job.reported = True  # reported already, by whoever ended it
                    return
                await self._attempt(job, start)
        except asyncio.CancelledError:
            # Timed out: hand the job back for a retry rather than leave it
            # Running with nobody to settle it (past its time-out the worker
            # has already done so). Stopped: nothing to report.
            if not job.reported and not self._stopped_by_stop(job):
                await self._report_failure(job, start, self._end_text(job), True)
            raise
        finally:
            release = getattr(permit, "release", None)
            if release is not None:
                try:
                    release()
                except Exception:
                    log.exception("[orvane] releasing the async slot of job %s failed", job.id)

    @staticmethod
    def _begins(permit: Any) -> str:
        begin = getattr(permit, "begin", None)
        return "start" if begin is None else str(begin())

    async def _attempt(self, job: types.SimpleNamespace, start: int) -> None:
        queue = context._queue_ref
        context._set_context(job.id, job.task_name, job.retry_count, job.queue, None, self._worker_steps, job.metadata)
        try:
            from orvane.task_queue import NO_QUEUE_HINT, resolve_task

            fn = resolve_task(self._registry, job.task_name)
            if queue is None:
                # Unpickling runs code chosen by whoever wrote the job row: only
                # a registered queue (which owns the format) may decode it.
                raise RuntimeError(
                    f"refusing to decode the payload of job {job.id} (task '{job.task_name}'): "
                    f"no queue is registered in this worker; {NO_QUEUE_HINT}"
                )
            decoded = queue._deserialize_payload(job.task_name, job.payload)
            if not isinstance(decoded, tuple):
                raise TypeError(f"expected payload to be a tuple, got {type(decoded).__name__}")
            if len(decoded) != 2:
                raise ValueError(f"expected payload to be a 2-tuple (args, kwargs), got {len(decoded)}-tuple")
            args, kwargs = decoded
            self._emit(queue, EventType.JOB_STARTED, {"job_id": job.id, "task_name": job.task_name})
            chain = list(queue._get_middleware_chain(job.task_name))
            ctx = types.SimpleNamespace(id=job.id, task_name=job.task_name, queue_name=job.queue,
                                        retry_count=job.retry_count)
            for mw in chain:
                hook = getattr(mw, "before", None)
                if hook is not None:
                    hook(ctx)
            result = await fn(*args, **(kwargs or {}))
            for mw in reversed(chain):
                hook = getattr(mw, "after", None)
                if hook is not None:
                    hook(ctx, result, None)
            data, unstorable = self._encode_result(queue, job.task_name, result)
        except (asyncio.CancelledError, GeneratorExit):
            # GeneratorExit: the coroutine is being closed (an abandoned attempt
            # collected at the interpreter's exit), so nothing is left to report to.
            raise
        except BaseException as exc:  # noqa: BLE001 - every outcome of the attempt is reported
            await self._report_exception(job, start, exc)
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            return
        finally:
            context._clear_context()
        wall = time.perf_counter_ns() - start
        if unstorable is not None:
            # Settled once: another run would return the same kind of value.
            log.error("[orvane] Task %s[%s] failed: %s", job.task_name, job.id, unstorable)
            await self._deliver(job, "try_report_failure", job.id, job.task_name, unstorable, job.retry_count,
                                job.max_retries, wall, False)
            return
        await self._deliver(job, "try_report_success", job.id, job.task_name, data, wall)
        self._emit(queue, EventType.JOB_COMPLETED,
                   {"job_id": job.id, "task_name": job.task_name, "duration_ms": wall // 1_000_000})

    @staticmethod
    def _encode_result(queue: Any, task_name: str, result: Any) -> tuple[bytes | None, str | None]:
        """The stored form of a task's return value, or the error text when
        it has none."""
        if result is None:
            return None, None
        try:
            return bytes(queue._serialize_result(task_name, result)), None
        except Exception as exc:  # noqa: BLE001 - any failure to encode is the result's
            return None, result_error_text(task_name, result, exc)

    async def _report_exception(self, job, start: int, exc: BaseException) -> None:
        wall = time.perf_counter_ns() - start
        if isinstance(exc, StepSleepSignal):
            wake_at = getattr(exc, "wake_at", None)
            if isinstance(wake_at, int) and not isinstance(wake_at, bool):
                await self._deliver(job, "try_report_slept", job.id, job.task_name, wake_at, wall)
                return
        if isinstance(exc, TaskCancelledError):
            await self._deliver(job, "try_report_cancelled", job.id, job.task_name, wall)
            return
        text = encode_from_parts(type(exc), exc, exc.__traceback__)
        log.error("[orvane] Task %s[%s] failed: %s", job.task_name, job.id, text)
        should_retry = retry_verdict(exc, getattr(context._queue_ref, "_task_retry_filters", None), job.task_name)
        await self._deliver(job, "try_report_failure", job.id, job.task_name, text, job.retry_count, job.max_retries,
                            wall, should_retry)

    async def _report_failure(self, job, start: int, text: str, should_retry: bool) -> None:
        wall = time.perf_counter_ns() - start
        # Shielded: this runs while the task itself is being cancelled.
        await asyncio.shield(self._deliver(job, "try_report_failure", job.id, job.task_name, text, job.retry_count,
                                           job.max_retries, wall, should_retry))

    async def _deliver(self, job: types.SimpleNamespace, method: str, *args: Any) -> None:
        job.reported = True
        send = getattr(self._sender, method)
        pause = 0.001
        cancelled = False
        try:
            while True:
                answer = send(*args, epoch=job.epoch)
                if answer is True:
                    return
                if answer is not False:
                    log.warning("[orvane] result of job %s dropped: the worker's result channel is closed", args[0])
                    return
                try:
                    await asyncio.sleep(pause)
                except asyncio.CancelledError:
                    # A stop while the channel is full: the outcome is already
                    # decided, so keep offering it and cancel afterwards.
                    cancelled = True
                pause = min(pause * 2, 0.05)
        finally:
            if cancelled:
                raise asyncio.CancelledError

    @staticmethod
    def _emit(queue: Any, event_type: EventType, payload: dict) -> None:
        try:
            queue._emit_event(event_type, payload)
        except Exception:
            log.exception("[orvane] emitting %s failed", event_type.value)


__all__ = ["AsyncTaskExecutor"]
