// The Python side of a settled outcome: the queue object's events and its
// middleware hooks, run on the result-loop thread with the interpreter lock.
#include "python/py_worker/outcome_events.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "core/log/log.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

// The Python-side events and middleware hooks of one settled outcome.
void dispatch_outcome(const scheduler::ResultOutcome& o) {
  using scheduler::OutcomeKind;
  if (o.kind != OutcomeKind::Retrying && o.kind != OutcomeKind::Dead && o.kind != OutcomeKind::Cancelled) return;
  try {
    nb::object queue = nb::module_::import_("orvane.context").attr("_queue_ref");
    if (queue.is_none()) return;
    nb::object types = nb::module_::import_("orvane.events").attr("EventType");
    const char* member = o.kind == OutcomeKind::Retrying ? "JOB_RETRYING"
                         : o.kind == OutcomeKind::Dead   ? "JOB_DEAD"
                                                         : "JOB_CANCELLED";
    nb::dict payload;
    payload["job_id"] = o.job_id;
    payload["task_name"] = o.task_name;
    if (o.kind != OutcomeKind::Cancelled) payload["error"] = o.error.value_or("");
    if (o.kind == OutcomeKind::Retrying) payload["retry_count"] = o.retry_count;
    payload["duration_ms"] = o.wall_time_ns > 0 ? nb::object(nb::int_(o.wall_time_ns / 1'000'000)) : nb::none();
    queue.attr("_emit_event")(types.attr(member), payload);

    nb::object ns_type = nb::module_::import_("types").attr("SimpleNamespace");
    auto context = [&] {
      nb::dict kw;
      kw["id"] = o.job_id;
      kw["task_name"] = o.task_name;
      kw["queue_name"] = o.queue;
      kw["retry_count"] = 0;
      return ns_type(**kw);
    };
    auto run_hook = [&](const char* hook, nb::tuple args) {
      for (nb::handle mw : nb::iter(queue.attr("_get_middleware_chain")(o.task_name))) {
        if (!nb::hasattr(mw, hook)) continue;
        try {
          mw.attr(hook)(*args);
        } catch (nb::python_error& e) {
          ORVANE_LOG_WARN("_orvane::py_queue::worker", "[orvane] middleware {} failed: {}", hook, e.what());
        }
      }
    };
    nb::object error = nb::module_::import_("builtins").attr("RuntimeError")(o.error.value_or(""));
    if (o.timed_out && o.kind != OutcomeKind::Cancelled) run_hook("on_timeout", nb::make_tuple(context()));
    if (o.kind == OutcomeKind::Retrying) run_hook("on_retry", nb::make_tuple(context(), error, o.retry_count));
    if (o.kind == OutcomeKind::Dead) run_hook("on_dead_letter", nb::make_tuple(context(), error));
    if (o.kind == OutcomeKind::Cancelled) run_hook("on_cancel", nb::make_tuple(context()));
  } catch (nb::python_error& e) {
    ORVANE_LOG_ERROR("_orvane::py_queue::worker", "[orvane] middleware dispatch error: {}", e.what());
  }
}

}  // namespace orvane::python::py_worker
