// SIGTERM during a worker run; see term_signal.hpp.
#include "python/py_worker/term_signal.hpp"

#include <csignal>

#include "core/log/log.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

namespace {
constexpr const char* kTarget = "_orvane::py_queue::worker";
// The exit status of a process that SIGTERM ended.
constexpr int kTermStatus = 128 + SIGTERM;
}  // namespace

struct TermSignalGuard::State {
  nb::object queue;  // keeps the run control alive while the handler may run
  py_queue::RunControl* control = nullptr;
  std::string worker_id;
  int received = 0;
  bool drain_requested = false;  // this guard added the worker's drain
};

TermSignalGuard::TermSignalGuard(py_queue::PyQueue& q, std::string worker_id, std::chrono::milliseconds drain) {
  nb::module_ threading = nb::module_::import_("threading");
  // Python runs signal handlers on the main thread only, and only it may set them.
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
  nb::module_ signal = nb::module_::import_("signal");
  nb::object sigterm = signal.attr("SIGTERM");
  nb::object current = signal.attr("getsignal")(sigterm);
  if (!current.equal(signal.attr("SIG_DFL"))) return;

  auto state = std::make_shared<State>();
  state->queue = nb::find(q);
  state->control = &q.run_control();
  state->worker_id = std::move(worker_id);
  const long long drain_secs = std::chrono::duration_cast<std::chrono::seconds>(drain).count();
  handler_ = nb::cpp_function([state, drain_secs](nb::handle, nb::handle) {
    if (++state->received > 1) {
      ORVANE_LOG_WARN(kTarget, "[orvane] SIGTERM again: stopping at once");
      nb::object status = nb::int_(kTermStatus);
      PyErr_SetObject(PyExc_SystemExit, status.ptr());
      throw nb::python_error();
    }
    state->drain_requested = state->control->request_drain(state->worker_id);
    ORVANE_LOG_INFO(kTarget,
                    "[orvane] SIGTERM: finishing running tasks (for up to {} s), then stopping; a second SIGTERM "
                    "or Ctrl-C stops at once",
                    drain_secs);
  });
  previous_ = current;
  signal.attr("signal")(sigterm, handler_);
  state_ = std::move(state);
}

TermSignalGuard::~TermSignalGuard() {
  if (!state_) return;
  try {
    nb::module_ signal = nb::module_::import_("signal");
    nb::object sigterm = signal.attr("SIGTERM");
    // A handler the application installed meanwhile is its own to keep.
    if (signal.attr("getsignal")(sigterm).is(handler_)) signal.attr("signal")(sigterm, previous_);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("restoring the SIGTERM handler after run_worker");
  }
  // Ended however the run ended: a later run under this id starts afresh.
  if (state_->drain_requested) state_->control->finish_drain(state_->worker_id);
}

}  // namespace orvane::python::py_worker
