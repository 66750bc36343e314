// The interpreter side of a worker run: the hooks that worker_run::run_worker
// calls, and the in-process pool (native async pool plus the package's
// AsyncTaskExecutor) for runs that are not prefork runs.
//
// Included by PyQueue.run_worker (run_worker_binding.cpp).
//
// Thread-safety: every hook but on_draining runs on the result-loop thread
// with the lock held; `without_lock` releases it around native waits;
// on_draining runs on the run's heartbeat thread and never takes the lock. The hooks hold Python
// references: build and destroy them with the lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/log/log.hpp"
#include "core/worker_run/worker_run.hpp"
#include "python/interpreter_exit.hpp"
#include "python/native_async/pool.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_worker/async_executor.hpp"
#include "python/py_worker/outcome_events.hpp"
#include "python/py_worker/workflow_tracking.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

// The Python exception that ended a run, re-raised unchanged once the run has
// stopped, drained and unregistered.
struct PendingError {
  std::optional<nb::python_error> error;
};

// The interpreter-facing hooks of one run: signals, stop requests, outcome
// hooks and releasing the lock around waits. The pool comes from the caller.
inline worker_run::RunHooks python_hooks(const py_queue::PyQueue& q, std::string worker_id,
                                         std::shared_ptr<PendingError> pending) {
  worker_run::RunHooks h;
  h.check_signals = [pending]() -> Status {
    if (PyErr_CheckSignals() == 0) return {};
    pending->error.emplace();
    return fail(CoreError::other(pending->error->what()));
  };
  py_queue::RunControl* control = &q.run_control();
  h.stop_requested = [control, worker_id] { return control->stop_requested(worker_id); };
  h.watch_stop = [control, worker_id](std::function<void()> stop) -> std::function<void()> {
    const uint64_t token = control->watch_stop(worker_id, stop);
    // A request made before the watch (a run started while one is set).
    if (control->stop_requested(worker_id)) stop();
    return [control, token] { control->unwatch_stop(token); };
  };
  // On the run's heartbeat thread: native state and the log queue only.
  h.on_draining = [control, worker_id] {
    if (control->request_drain(worker_id)) {
      ORVANE_LOG_INFO("_orvane::py_queue::worker", "[orvane] drain requested: finishing running tasks, then stopping");
    }
  };
  // Event hooks are Python code, which the interpreter's exit may end on a
  // daemon thread.
  // Workflow jobs also go to the tracker, with the queue running them.
  h.on_outcome = [native = nb::find(q)](const scheduler::ResultOutcome& o) {
    park_if_ended([&] {
      dispatch_outcome(o);
      track_workflow_outcome(native, o);
    });
  };
  h.without_lock = [](const std::function<void()>& wait) {
    // On a daemon thread the run parks once the interpreter is exiting, and
    // ends with the process.
    LockReleased released;
    wait();
  };
  return h;
}

// The in-process pool of a run: builds and starts the AsyncTaskExecutor
// around the run's result sink, then the native async pool over it; stops
// the executor before the pool is joined (its coroutines hold async slots).
inline void use_in_process_pool(worker_run::RunHooks& h, nb::object registry, nb::object filters, nb::object steps,
                                uint64_t async_limit, std::shared_ptr<PendingError> pending) {
  struct State {
    nb::object registry, filters, steps, executor;
  };
  auto state = std::make_shared<State>(State{std::move(registry), std::move(filters), std::move(steps), {}});
  h.make_pool = [state, async_limit,
                 pending](const worker_run::PoolSetup& setup) -> Result<std::shared_ptr<worker_run::WorkerPool>> {
    try {
      // Coroutines report through the watchdog, which discards what an
      // attempt it timed out reports later.
      auto watchdog = std::make_shared<worker_run::AttemptWatchdog>(setup.results);
      state->executor = build_async_executor(watchdog->sink(), state->registry, async_limit, state->steps);
      native_async::PoolConfig config{state->registry, state->filters, state->executor, state->steps,
                                      setup.threads,   async_limit,    watchdog};
      return std::make_shared<native_async::NativeAsyncPool>(std::move(config));
    } catch (nb::python_error& e) {
      pending->error.emplace(std::move(e));
      return fail(CoreError::other(pending->error->what()));
    }
  };
  h.before_join = [state](std::chrono::steady_clock::time_point deadline) {
    if (state->executor.is_valid()) stop_async_executor(state->executor, deadline);
  };
}

}  // namespace orvane::python::py_worker
