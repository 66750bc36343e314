// TaskExecutor: see task_executor.hpp.
#include "python/native_async/task_executor.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "python/interpreter_exit.hpp"
#include "python/py_worker/py_result_sender.hpp"
#include "python/py_worker/task_outcome.hpp"

namespace orvane::native_async {

namespace {

constexpr std::string_view kTarget = "_orvane::native_async::task_executor";
using Clock = std::chrono::steady_clock;

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw nb::python_error();
}

int64_t saturating_ns(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : ns;
}

// The package's advice for a worker that sees no queue object; interpreter lock held.
std::string no_queue_hint() {
  return nb::cast<std::string>(nb::module_::import_("orvane.task_queue").attr("NO_QUEUE_HINT"));
}

nb::object opt_str(const std::optional<std::string>& s) {
  if (!s) return nb::none();
  return nb::str(s->data(), s->size());
}

}  // namespace

TaskExecutor::TaskExecutor(nb::object registry, nb::object retry_filters, nb::object worker_steps)
    : registry_(std::move(registry)),
      retry_filters_(std::move(retry_filters)),
      worker_steps_(std::move(worker_steps)),
      context_(nb::module_::import_("orvane.context")),
      set_context_(context_.attr("_set_context")),
      clear_context_(context_.attr("_clear_context")),
      resolve_task_(nb::module_::import_("orvane.task_queue").attr("resolve_task")) {}

// The direct hit stays native; the "__main__." fallback is the package's own
// rule (resolve_task: a unique suffix match only), so both paths agree.
nb::object TaskExecutor::find_task(const std::string& name) const {
  if (!PyDict_Check(registry_.ptr())) {
    raise(PyExc_TypeError, std::string("task registry must be a dict, got ") + Py_TYPE(registry_.ptr())->tp_name);
  }
  nb::str key(name.data(), name.size());
  if (PyObject* hit = PyDict_GetItemWithError(registry_.ptr(), key.ptr())) return nb::borrow(hit);
  if (PyErr_Occurred()) throw nb::python_error();
  return resolve_task_(registry_, key);
}

scheduler::JobResult TaskExecutor::run_job(const Job& job) const {
  const auto start = Clock::now();
  ORVANE_LOG_INFO(kTarget, "[orvane] Task {}[{}] received", job.task_name, job.id);
  std::optional<std::vector<uint8_t>> out;
  std::optional<scheduler::JobResult> unstorable;  // the result could not be encoded
  {
    python::LockHeld gil;
    try {
      nb::object fn = find_task(job.task_name);
      set_context_(nb::str(job.id.data(), job.id.size()), nb::str(job.task_name.data(), job.task_name.size()),
                   job.retry_count, nb::str(job.queue.data(), job.queue.size()), opt_str(job.namespace_), worker_steps_,
                   opt_str(job.metadata));
      try {
        nb::object queue = context_.attr("_queue_ref");
        if (queue.is_none())
          raise(PyExc_RuntimeError, "refusing to decode the payload of job " + job.id + " (task '" + job.task_name +
                                        "'): no queue is registered in this worker; " + no_queue_hint());
        nb::bytes payload(reinterpret_cast<const char*>(job.payload.data()), job.payload.size());
        nb::object decoded = queue.attr("_deserialize_payload")(job.task_name, payload);
        if (!PyTuple_Check(decoded.ptr()))
          raise(PyExc_TypeError,
                std::string("expected payload to be a tuple (args, kwargs), got ") + Py_TYPE(decoded.ptr())->tp_name);
        const Py_ssize_t size = PyTuple_GET_SIZE(decoded.ptr());
        if (size != 2)
          raise(PyExc_ValueError,
                "expected payload to be a 2-tuple (args, kwargs), got " + std::to_string(size) + "-tuple");
        PyObject* args = PyTuple_GET_ITEM(decoded.ptr(), 0);
        PyObject* kwargs = PyTuple_GET_ITEM(decoded.ptr(), 1);
        if (!PyTuple_Check(args))
          raise(PyExc_TypeError, std::string("payload args must be a tuple, got ") + Py_TYPE(args)->tp_name);
        if (kwargs != Py_None && !PyDict_Check(kwargs))
          raise(PyExc_TypeError, std::string("payload kwargs must be a dict or None, got ") + Py_TYPE(kwargs)->tp_name);
        // The task's own code may run into the interpreter's exit.
        PyObject* raw =
            python::park_if_ended([&] { return PyObject_Call(fn.ptr(), args, kwargs == Py_None ? nullptr : kwargs); });
        if (!raw) throw nb::python_error();
        nb::object result = nb::steal(raw);
        if (PyCoro_CheckExact(result.ptr())) {
          // A coroutine function that was not marked async (reached through
          // a name the pool could not classify): running it here would need
          // a loop of its own per attempt. Close it unawaited, fail clearly.
          result.attr("close")();
          raise(PyExc_TypeError, "task '" + job.task_name +
                                     "' returned a coroutine on the blocking path; register it so that "
                                     "_orvane_is_async is True");
        }
        if (!result.is_none()) {
          queue = context_.attr("_queue_ref");
          if (queue.is_none())
            raise(PyExc_RuntimeError, "no queue is registered in this worker to encode the result of job " + job.id +
                                          "; " + no_queue_hint());
          try {
            out = python::result_bytes(queue.attr("_serialize_result")(job.task_name, result));
          } catch (nb::python_error& e) {
            // Settled once, never retried: another run would return the same kind of value.
            unstorable = python::py_worker::result_failure(e, result, job, saturating_ns(Clock::now() - start));
          }
        }
      } catch (abi::__forced_unwind&) {
        throw;  // ended by the interpreter's exit: no Python call without the lock
      } catch (...) {
        try {
          clear_context_();
        } catch (const std::exception&) {
          PyErr_Clear();
        }
        throw;
      }
      try {
        clear_context_();
      } catch (const std::exception&) {
        PyErr_Clear();
      }
    } catch (nb::python_error& e) {
      return python::py_worker::task_outcome(e, retry_filters_, job, saturating_ns(Clock::now() - start));
    } catch (const std::exception& e) {
      // A conversion error of the binding layer: the attempt's failure.
      PyErr_SetString(PyExc_TypeError, e.what());
      nb::python_error err;
      return python::py_worker::task_outcome(err, retry_filters_, job, saturating_ns(Clock::now() - start));
    }
  }
  if (unstorable) return std::move(*unstorable);
  const int64_t wall = saturating_ns(Clock::now() - start);
  ORVANE_LOG_INFO(kTarget, "[orvane] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id,
                  static_cast<double>(wall) / 1e9);
  return {scheduler::JobSuccess{job.id, job.task_name, std::move(out), wall}};
}

}  // namespace orvane::native_async
