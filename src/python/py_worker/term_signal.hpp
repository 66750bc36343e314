// SIGTERM during a worker run. It is the stop signal of service managers and
// container runtimes, and by default it ends the process at once, taking
// the running attempts with it. While a run lasts on the main thread, and
// when the process still has the default SIGTERM disposition, the first
// SIGTERM stops the run the way request_shutdown does (a drain of up to the
// run's drain timeout) and any later one stops it at once, as Ctrl-C does,
// ending run_worker with SystemExit(143), the status of a death by SIGTERM.
//
//   default --run starts on the main thread--> installed
//   installed --first SIGTERM--> draining (the run's stop request)
//   draining --another SIGTERM--> SystemExit raised where signals are checked
//   installed/draining --run returns--> the previous handler is back
//
// An application's own disposition (a handler of its own, or SIG_IGN) is
// left alone, and a handler the application installs during the run is not
// replaced when the run ends.
//
// Thread-safety: construct and destroy with the interpreter lock held, on
// the thread that calls run_worker; the handler runs on the main thread
// where Python runs signal handlers.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>
#include <string>

#include "python/py_queue/py_queue.hpp"

namespace orvane::python::py_worker {

class TermSignalGuard {
 public:
  TermSignalGuard(py_queue::PyQueue& q, std::string worker_id, std::chrono::milliseconds drain);
  ~TermSignalGuard();
  TermSignalGuard(const TermSignalGuard&) = delete;
  TermSignalGuard& operator=(const TermSignalGuard&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;  // null when nothing was installed
  nanobind::object previous_;
  nanobind::object handler_;
};

}  // namespace orvane::python::py_worker
