// The Python side of a settled outcome: the queue object's event and its
// middleware hooks. Every module and attribute is looked up afresh per
// outcome, since the package may republish its queue object at any time.
// Thread-safety: interpreter lock held, on the result-loop thread.
#include "python/py_worker/outcome_events.hpp"

#include <cxxabi.h>
#include <nanobind/stl/string.h>

#include <string>

#include "core/log/log.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

namespace {

constexpr std::string_view kTarget = "_orvane::py_queue::worker";

// "<type qualname>: <str(value)>", the form every logged Python error takes.
std::string render(nb::python_error& e) {
  try {
    std::string type = nb::cast<std::string>(nb::str(e.type().attr("__qualname__")));
    std::string text = nb::cast<std::string>(nb::str(e.value()));
    return type + ": " + text;
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter's exit ending this thread: see interpreter_exit.hpp
  } catch (...) {
    PyErr_Clear();
    return e.what();
  }
}

// The module `name`. One already imported is taken from sys.modules, which is
// what an import of it answers, without the import machinery: this runs for
// every outcome of every batch.
nb::object module_named(const char* name) {
  PyObject* found = PyImport_GetModule(nb::str(name).ptr());
  if (found != nullptr && found != Py_None) return nb::steal(found);
  Py_XDECREF(found);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::module_::import_(name);
}

// Calls `hook` with `args` on every middleware of the chain.
void run_hook(nb::handle queue, const std::string& task_name, const char* hook, const nb::tuple& args) {
  nb::object chain = queue.attr("_get_middleware_chain")(task_name);
  for (nb::handle mw : nb::iter(chain)) {
    try {
      PyObject* method = PyObject_GetAttrString(mw.ptr(), hook);
      if (method == nullptr) throw nb::python_error();  // a missing hook counts as one that raised
      nb::object bound = nb::steal(method);
      PyObject* done = PyObject_Call(bound.ptr(), args.ptr(), nullptr);
      if (done == nullptr) throw nb::python_error();
      Py_DECREF(done);
    } catch (nb::python_error& e) {
      const std::string message = std::string("middleware ") + hook + "() error: " + render(e);
      nb::module_::import_("logging").attr("getLogger")("orvane").attr("warning")(message);
    }
  }
}

}  // namespace

nb::object middleware_context(const std::string& job_id, const std::string& task_name, const std::string& queue_name) {
  nb::dict kw;
  kw["id"] = job_id;
  kw["task_name"] = task_name;
  kw["queue_name"] = queue_name;
  // The real count reaches on_retry as its own argument.
  kw["retry_count"] = 0;
  return nb::module_::import_("types").attr("SimpleNamespace")(**kw);
}

void middleware_chain(nb::handle queue, const std::string& task_name, const char* hook, nb::handle context) {
  run_hook(queue, task_name, hook, nb::make_tuple(context));
}

void call_on_retry(nb::handle queue, const std::string& task_name, nb::handle context, nb::handle error,
                   int32_t retry_count) {
  run_hook(queue, task_name, "on_retry", nb::make_tuple(context, error, retry_count));
}

void call_on_dead_letter(nb::handle queue, const std::string& task_name, nb::handle context, nb::handle error) {
  run_hook(queue, task_name, "on_dead_letter", nb::make_tuple(context, error));
}

void dispatch_outcome(const scheduler::ResultOutcome& o) {
  using scheduler::OutcomeKind;
  try {
    nb::object queue = module_named("orvane.context").attr("_queue_ref");
    if (queue.is_none()) return;
    const char* member = nullptr;
    switch (o.kind) {
      case OutcomeKind::Retrying:
        member = "JOB_RETRYING";
        break;
      case OutcomeKind::Dead:
        member = "JOB_DEAD";
        break;
      case OutcomeKind::Cancelled:
        member = "JOB_CANCELLED";
        break;
      default:
        return;
    }
    nb::object event_type = module_named("orvane.events").attr("EventType").attr(member);

    const std::string error = o.error.value_or("");
    nb::dict payload;
    payload["job_id"] = o.job_id;
    payload["task_name"] = o.task_name;
    if (o.kind != OutcomeKind::Cancelled) payload["error"] = error;
    if (o.kind == OutcomeKind::Retrying) payload["retry_count"] = o.retry_count;
    payload["duration_ms"] = o.wall_time_ns > 0 ? nb::object(nb::int_(o.wall_time_ns / 1'000'000)) : nb::none();
    queue.attr("_emit_event")(event_type, payload);

    if (o.kind == OutcomeKind::Cancelled) {
      middleware_chain(queue, o.task_name, "on_cancel", middleware_context(o.job_id, o.task_name, o.queue));
      return;
    }
    if (o.timed_out) {
      middleware_chain(queue, o.task_name, "on_timeout", middleware_context(o.job_id, o.task_name, o.queue));
    }
    nb::object hook_error = nb::borrow(PyExc_RuntimeError)(error);
    nb::object context = middleware_context(o.job_id, o.task_name, o.queue);
    if (o.kind == OutcomeKind::Retrying) {
      call_on_retry(queue, o.task_name, context, hook_error, o.retry_count);
    } else {
      call_on_dead_letter(queue, o.task_name, context, hook_error);
    }
  } catch (nb::python_error& e) {
    ORVANE_LOG_ERROR(kTarget, "[orvane] middleware dispatch error: {}", render(e));
  } catch (const std::exception& e) {
    // A conversion error of the binding layer: still only this outcome's loss.
    PyErr_Clear();
    ORVANE_LOG_ERROR(kTarget, "[orvane] middleware dispatch error: {}", e.what());
  }
}

}  // namespace orvane::python::py_worker
