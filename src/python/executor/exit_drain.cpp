// The exit hook over the live executors; see exit_drain.hpp.
#include "python/executor/exit_drain.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/log/log.hpp"

namespace orvane::python::exit_drain {
namespace {

constexpr const char* kTarget = "_orvane::executor";
using Clock = std::chrono::steady_clock;
// How often the wait gives the interpreter a chance to see a Ctrl-C.
constexpr auto kSignalSlice = std::chrono::milliseconds(100);

// State below is guarded by the interpreter lock.
std::unordered_set<Executor*>& live() {
  static auto* executors = new std::unordered_set<Executor*>();  // never destroyed: ~Executor may run late
  return *executors;
}
pid_t hook_pid = 0;          // the process the hook was registered in; 0: not yet
bool warnings_held = false;  // the hook switched leak reports off for executors still alive

// Shuts one executor down, as `shutdown()` does, but waits for its running
// jobs with the interpreter lock taken back every slice: an interrupt there
// (a second Ctrl-C) leaves them to the scheduler instead of waiting on.
void drain(Executor& ex) {
  auto handle = take_and_stop(ex);
  if (!handle) return;
  const executor::ExecutorLink& link = *handle->link();
  const auto deadline = Clock::now() + handle->shutdown_budget();
  handle->runner().set_drain_deadline(deadline);
  if (uint32_t running = link.jobs_in_flight.load(); running != 0) {
    ORVANE_LOG_INFO(kTarget,
                    "[orvane] executor {} was not shut down before exit; waiting up to {} s for its {} running "
                    "job(s) (interrupt to leave them to the scheduler)",
                    link.executor_id,
                    std::chrono::duration_cast<std::chrono::seconds>(handle->shutdown_budget()).count(), running);
  }
  bool interrupted = false;
  while (!link.results_done.load() && Clock::now() < deadline) {
    {
      nb::gil_scoped_release released;
      std::this_thread::sleep_for(std::min<Clock::duration>(kSignalSlice, deadline - Clock::now()));
    }
    if (PyErr_CheckSignals() != 0) {
      PyErr_Clear();  // the interpreter is ending anyway: the interrupt only ends this wait
      interrupted = true;
      break;
    }
  }
  nb::gil_scoped_release released;
  if (link.results_done.load()) {
    executor::shutdown(std::move(*handle));  // drained: it joins the threads at once
    return;
  }
  ORVANE_LOG_WARN(kTarget, "[orvane] executor {} {} with {} job(s) still running; the scheduler will run them again",
                  link.executor_id, interrupted ? "was interrupted at exit" : "did not drain before exit",
                  link.jobs_in_flight.load());
  handle.reset();  // closes the link and leaves the threads to end with the process
}

void at_exit() {
  // A forked child inherits the hook and copies of the parent's executors,
  // whose threads it does not have.
  if (::getpid() != hook_pid) return;
  std::vector<nb::object> alive;  // held so none is freed while the lock is released
  for (Executor* ex : live()) {
    nb::object obj = nb::find(ex);
    if (obj.is_valid()) alive.push_back(std::move(obj));
  }
  for (const nb::object& obj : alive) drain(nb::cast<Executor&>(obj));
  alive.clear();
  if (!live().empty() && nb::leak_warnings()) {
    nb::set_leak_warnings(false);
    warnings_held = true;
  }
}

}  // namespace

void track(Executor& ex) {
  live().insert(&ex);
  if (hook_pid == ::getpid()) return;
  try {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&at_exit));
    hook_pid = ::getpid();
  } catch (nb::python_error& e) {
    // The executor runs regardless; it is then only freed, not drained, at exit.
    e.discard_as_unraisable("registering the executor's exit hook");
  }
}

void forget(Executor& ex) {
  if (live().erase(&ex) == 0 || !live().empty() || !warnings_held) return;
  warnings_held = false;
  nb::set_leak_warnings(true);
}

}  // namespace orvane::python::exit_drain
