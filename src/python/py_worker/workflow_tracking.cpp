#include "python/py_worker/workflow_tracking.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "core/log/log.hpp"
#include "core/records/workflow_tie.hpp"
#include "python/interpreter_exit.hpp"
#include "python/py_job/py_job.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/workflow_ops/facts.hpp"
#include "python/py_queue/workflow_ops/tracker_call.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

namespace {

constexpr std::string_view kTarget = "_orvane::py_queue::worker";
using py_queue::workflow_ops::tracker_module;

const char* outcome_name(scheduler::OutcomeKind kind) {
  using scheduler::OutcomeKind;
  switch (kind) {
    case OutcomeKind::Completed:
      return "completed";
    case OutcomeKind::Dead:
      return "dead";
    case OutcomeKind::Cancelled:
      return "cancelled";
    default:
      return nullptr;
  }
}

// Calls into the tracker's Python code, which the exiting interpreter may end
// this thread in: the thread then parks there rather than unwinding through
// the run's destructors without the lock.
template <typename F>
void logged(const char* what, F&& call) {
  try {
    python::park_if_ended(std::forward<F>(call));
  } catch (nb::python_error& e) {
    // Ctrl-C landed in the tracker's Python code: raised again at the result
    // loop's next signal check, which stops the run as it would have.
    if (e.matches(PyExc_KeyboardInterrupt)) {
      PyErr_SetInterrupt();
      return;
    }
    ORVANE_LOG_ERROR(kTarget, "[orvane] workflow tracker {} failed: {}", what, e.what());
  } catch (const std::exception& e) {
    PyErr_Clear();
    ORVANE_LOG_ERROR(kTarget, "[orvane] workflow tracker {} failed: {}", what, e.what());
  }
}

}  // namespace

void track_workflow_outcome(nb::handle native_queue, const scheduler::ResultOutcome& o) {
  if (!o.workflow_job || !native_queue.is_valid()) return;
  const char* outcome = outcome_name(o.kind);
  if (outcome == nullptr) return;
  logged("outcome", [&] {
    // The job is read once and its tie parsed once, by `read`, which the
    // tracker calls on its outcome threads rather than here: the result loop
    // goes back to settling the next results meanwhile. The tracker is handed
    // both and reads neither again.
    nb::object read = nb::cpp_function([queue = nb::borrow(native_queue), job_id = o.job_id]() -> nb::object {
      const auto& q = nb::cast<const py_queue::PyQueue&>(queue);
      const storage::Storage& store = q.storage();
      auto job = py_queue::without_gil([&] { return store.get_job(job_id, q.ns()); });
      if (!job) {
        ORVANE_LOG_ERROR(kTarget, "[orvane] workflow tracker outcome failed: reading job {} failed: {}", job_id,
                         job.error().message());
        return nb::none();
      }
      if (!*job) return nb::none();
      auto tie = storage::workflow_tie(**job);
      if (!tie) return nb::none();
      nb::object py_tie = py_queue::workflow_ops::tie_to_py(tie);
      return nb::make_tuple(python::new_py_job(std::move(**job)), py_tie);
    });
    nb::object error = o.error ? nb::object(nb::str(o.error->data(), o.error->size())) : nb::none();
    tracker_module().attr("on_job_settled")(native_queue, read, outcome, error);
  });
}

WorkflowTrackerRun::WorkflowTrackerRun(nb::handle native_queue) {
  if (!native_queue.is_valid()) return;
  logged("start", [&] { handle_ = tracker_module().attr("start_reconciler")(native_queue); });
}

WorkflowTrackerRun::~WorkflowTrackerRun() {
  if (!handle_.is_valid() || handle_.is_none()) return;
  logged("stop", [&] { handle_.attr("stop")(); });
}

}  // namespace orvane::python::py_worker
