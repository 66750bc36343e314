// The interpreter side of a worker run: the hooks that worker_run::run_worker
// calls, built on the Python package's platform layer (orvane.context,
// orvane.task_queue, orvane.task_errors, orvane.events, orvane.exceptions,
// orvane.steps.errors).
//
// Included by PyQueue.run_worker (run_worker_binding.cpp). Async tasks run on
// the executor threads, one event loop per attempt; the shared event-loop
// executor with job permits is not wired in yet.
//
// Thread-safety: `execute` runs on executor threads and takes the interpreter
// lock itself; every other hook runs on the result-loop thread with the lock
// held, and `without_lock` releases it around native waits.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/storage/job.hpp"
#include "core/worker_run/worker_run.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_worker/outcome_events.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

inline constexpr std::string_view kWorkerTarget = "_orvane::py_worker";

// The Python exception that ended a run, re-raised unchanged once the run has
// stopped, drained and unregistered.
struct PendingError {
  std::optional<nb::python_error> error;
};

[[noreturn]] inline void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw nb::python_error();
}

inline int64_t saturating_ns(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : ns;
}

// The registered callable for `name`. The direct hit stays native; the
// "__main__." fallback is the package's own rule (resolve_task: a unique
// suffix match only), so both paths of the product agree on it.
inline nb::object find_task(nb::handle registry, const std::string& name) {
  if (PyDict_Check(registry.ptr())) {
    if (PyObject* hit = PyDict_GetItemString(registry.ptr(), name.c_str())) return nb::borrow(hit);
  }
  return nb::module_::import_("orvane.task_queue").attr("resolve_task")(registry, name);
}

// Maps the exception of a failed attempt to Slept, Cancelled or Failure.
inline scheduler::JobResult task_outcome(nb::python_error& err, nb::handle filters, const Job& job,
                                         int64_t wall_ns) {
  nb::handle type = err.type();
  nb::handle value = err.value();
  try {
    nb::object sleep = nb::module_::import_("orvane.steps.errors").attr("StepSleepSignal");
    if (PyObject_IsSubclass(type.ptr(), sleep.ptr()) == 1 && nb::hasattr(value, "wake_at")) {
      nb::object wake = value.attr("wake_at");
      if (PyLong_Check(wake.ptr()) && !PyBool_Check(wake.ptr())) {
        const int64_t wake_at = nb::cast<int64_t>(wake);
        ORVANE_LOG_INFO(kWorkerTarget, "[orvane] Task {}[{}] sleeping until {}", job.task_name, job.id, wake_at);
        return {scheduler::JobSlept{job.id, job.task_name, wake_at, wall_ns}};
      }
    }
  } catch (const std::exception&) {
    PyErr_Clear();
  }
  try {
    nb::object cancelled = nb::module_::import_("orvane.exceptions").attr("TaskCancelledError");
    if (PyObject_IsSubclass(type.ptr(), cancelled.ptr()) == 1)
      return {scheduler::JobCancelled{job.id, job.task_name, wall_ns}};
  } catch (const std::exception&) {
    PyErr_Clear();
  }
  std::string text;
  try {
    nb::object tb = err.traceback() ? nb::borrow(err.traceback()) : nb::none();
    text = nb::cast<std::string>(
        nb::module_::import_("orvane.task_errors").attr("encode_from_parts")(type, value, tb));
  } catch (const std::exception&) {
    PyErr_Clear();
    text = err.what();
  }
  bool retry = true;
  try {
    retry = nb::cast<bool>(
        nb::module_::import_("orvane.task_errors").attr("retry_verdict")(value, filters, job.task_name));
  } catch (const std::exception&) {
    PyErr_Clear();
  }
  ORVANE_LOG_ERROR(kWorkerTarget, "[orvane] Task {}[{}] failed: {}", job.task_name, job.id, text);
  return {scheduler::JobFailure{job.id, std::move(text), job.task_name, wall_ns, job.retry_count, job.max_retries,
                                retry, false}};
}

// One blocking attempt: look the task up, decode, call, encode.
inline scheduler::JobResult run_blocking(nb::handle registry, nb::handle filters, nb::handle worker_steps,
                                         const Job& job) {
  const auto start = std::chrono::steady_clock::now();
  ORVANE_LOG_INFO(kWorkerTarget, "[orvane] Task {}[{}] received", job.task_name, job.id);
  nb::gil_scoped_acquire gil;
  try {
    nb::object fn = find_task(registry, job.task_name);
    nb::module_ ctx = nb::module_::import_("orvane.context");
    ctx.attr("_set_context")(job.id, job.task_name, job.retry_count, job.queue,
                             job.namespace_ ? nb::object(nb::str(job.namespace_->c_str())) : nb::none(), worker_steps,
                             job.metadata ? nb::object(nb::str(job.metadata->c_str())) : nb::none());
    std::optional<std::vector<uint8_t>> out;
    try {
      nb::object queue = ctx.attr("_queue_ref");
      // Unpickling runs code chosen by whoever wrote the job row: only a
      // registered queue, which owns the payload format, may decode it.
      if (queue.is_none())
        raise(PyExc_RuntimeError,
              "refusing to decode the payload of job " + job.id + ": no queue is registered in this worker");
      nb::bytes payload(reinterpret_cast<const char*>(job.payload.data()), job.payload.size());
      nb::object decoded = queue.attr("_deserialize_payload")(job.task_name, payload);
      if (!nb::isinstance<nb::tuple>(decoded)) raise(PyExc_TypeError, "expected payload to be a tuple");
      nb::tuple pair = nb::borrow<nb::tuple>(decoded);
      if (pair.size() != 2)
        raise(PyExc_ValueError, "expected payload to be a 2-tuple (args, kwargs), got " +
                                    std::to_string(pair.size()) + "-tuple");
      nb::object args = pair[0];
      nb::object kwargs = pair[1];
      if (!nb::isinstance<nb::tuple>(args)) raise(PyExc_TypeError, "payload args must be a tuple");
      PyObject* raw = PyObject_Call(fn.ptr(), args.ptr(), kwargs.is_none() ? nullptr : kwargs.ptr());
      if (!raw) throw nb::python_error();
      nb::object result = nb::steal(raw);
      // An async task runs to completion in its own event loop on this
      // executor thread: correct outcomes, though without the shared loop's
      // concurrency.
      if (PyCoro_CheckExact(result.ptr())) result = nb::module_::import_("asyncio").attr("run")(result);
      if (!result.is_none()) {
        nb::object encoded = queue.attr("_serialize_result")(job.task_name, result);
        if (nb::isinstance<nb::str>(encoded)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
        nb::bytes b(encoded);
        out.emplace(reinterpret_cast<const uint8_t*>(b.c_str()),
                    reinterpret_cast<const uint8_t*>(b.c_str()) + b.size());
      }
    } catch (...) {
      try {
        ctx.attr("_clear_context")();
      } catch (const std::exception&) {
        PyErr_Clear();
      }
      throw;
    }
    try {
      ctx.attr("_clear_context")();
    } catch (const std::exception&) {
      PyErr_Clear();
    }
    const int64_t wall = saturating_ns(std::chrono::steady_clock::now() - start);
    ORVANE_LOG_INFO(kWorkerTarget, "[orvane] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id,
                    static_cast<double>(wall) / 1e9);
    return {scheduler::JobSuccess{job.id, job.task_name, std::move(out), wall}};
  } catch (nb::python_error& e) {
    return task_outcome(e, filters, job, saturating_ns(std::chrono::steady_clock::now() - start));
  } catch (const std::exception& e) {
    // A conversion error of the binding layer: report it as the attempt's failure.
    PyErr_SetString(PyExc_TypeError, e.what());
    nb::python_error err;
    return task_outcome(err, filters, job, saturating_ns(std::chrono::steady_clock::now() - start));
  }
}

// The hooks of one run. `registry`, `filters` and `steps` stay referenced by
// the hooks; destroy them with the interpreter lock held.
inline worker_run::RunHooks python_hooks(const py_queue::PyQueue& q, std::string worker_id, nb::object registry,
                                         nb::object filters, nb::object steps,
                                         std::shared_ptr<PendingError> pending) {
  worker_run::RunHooks h;
  auto shared = std::make_shared<std::tuple<nb::object, nb::object, nb::object>>(registry, filters, steps);
  h.execute = [shared](const Job& job) {
    return run_blocking(std::get<0>(*shared), std::get<1>(*shared), std::get<2>(*shared), job);
  };
  h.check_signals = [pending]() -> Status {
    if (PyErr_CheckSignals() == 0) return {};
    pending->error.emplace();
    return fail(CoreError::other(pending->error->what()));
  };
  py_queue::RunControl* control = &q.run_control();
  h.stop_requested = [control, worker_id] { return control->stop_requested(worker_id); };
  h.on_outcome = [](const scheduler::ResultOutcome& o) { dispatch_outcome(o); };
  h.without_lock = [](const std::function<void()>& wait) {
    nb::gil_scoped_release release;
    wait();
  };
  return h;
}

}  // namespace orvane::python::py_worker
