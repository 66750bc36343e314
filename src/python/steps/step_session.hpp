// StepSession, StepDecision and StepSleepOutcome: one attempt's durable
// steps as Python objects. A StepSession holds the core session behind its
// own lock, which carries a poisoned flag: a fault that unwinds out of an
// operation while the lock is held leaves every later call failing with
// "step session is poisoned" (finish then does nothing).
//
// Thread-safety: every method but finish releases the interpreter lock
// before taking the session lock and retakes it after unlocking; finish does
// the same, and logs only once both are back in that order, so no path waits
// for the interpreter while holding the session lock.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "core/runtime/mutex.hpp"
#include "core/step/session.hpp"

namespace orvane::python::steps {

namespace nb = nanobind;

// The Python StepDecision and StepSleepOutcome are the core's records; the
// decision's token is never shown to Python.
using StepDecision = step::RunDecision;
using StepSleepOutcome = step::SleepResult;

class StepSession {
 public:
  explicit StepSession(step::Session session);

  StepDecision begin_run(std::string name, std::optional<std::string> key);
  void commit_run(const StepDecision& decision, std::string encoded);
  StepSleepOutcome sleep(std::optional<std::string> name, std::optional<std::string> key, bool until, int64_t arg);
  std::string run_key();
  std::string idempotency_key(const std::string& step_key);
  void finish();

 private:
  struct State {
    runtime::Mutex mutex;
    bool poisoned GUARDED_BY(mutex) = false;
    step::Session session GUARDED_BY(mutex);
    explicit State(step::Session s) : session(std::move(s)) {}
  };
  // Runs `body(session)` without the interpreter lock, under the session
  // lock; a core error is raised through raise_step_error once both locks
  // are back in order.
  template <class F>
  auto locked(F&& body);

  std::shared_ptr<State> state_;
};

// Wraps a core session as a new Python StepSession object.
nb::object new_step_session(step::Session session);

// Adds StepSession, StepDecision and StepSleepOutcome (exec step).
void register_step_session(nb::module_& m);

}  // namespace orvane::python::steps
