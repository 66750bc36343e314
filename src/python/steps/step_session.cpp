// StepSession and its binding table, with StepDecision and StepSleepOutcome.
#include "python/steps/step_session.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <limits>

#include "core/records/clock.hpp"
#include "python/module_names.hpp"
#include "python/py_queue/convert.hpp"
#include "python/steps/step_errors.hpp"

namespace orvane::python::steps {
namespace {

// Built once on first use and copied into each failing result. It is an ordinary core error, so it
// reaches Python through raise_step_error like the others.
const CoreError& poisoned_error() {
  static const CoreError e = CoreError::other("step session is poisoned");
  return e;
}

}  // namespace

// The state sits behind a shared pointer so that a StepSession can be moved into its Python object
// although the mutex stays in place. Copies would share one session, lock and flag.
StepSession::StepSession(step::Session session) : state_(std::make_shared<State>(std::move(session))) {}

// The common path of every method but finish. `body` must return a Result, since a poisoned
// session is reported through that same type. A core error is only stored inside the block and
// raised after it, because building a Python exception needs the interpreter lock.
template <class F>
auto StepSession::locked(F&& body) {
  using R = std::invoke_result_t<F&, step::Session&>;
  std::optional<R> out;
  {
    // The order of these two guards matters. The mutex, taken last, is released first, so the
    // interpreter lock is not awaited on the way out with the mutex held. Nor does a thread
    // waiting for the mutex hold the interpreter lock, which lets a body such as a relay commit
    // take it back without deadlock.
    nb::gil_scoped_release released;
    runtime::MutexLock lock(state_->mutex);
    if (state_->poisoned) {
      out.emplace(std::unexpected(poisoned_error()));
    } else {
      try {
        out.emplace(body(state_->session));
      } catch (...) {
        // Only an exception poisons the session, since it may have stopped the body halfway. An
        // error returned as a Result leaves the session usable.
        state_->poisoned = true;
        throw;
      }
    }
  }
  // From here on the result holds a value, which is why callers dereference it without a check.
  if (!*out) raise_step_error(out->error());
  return std::move(*out);
}

StepDecision StepSession::begin_run(std::string name, std::optional<std::string> key) {
  // Capturing by reference is fine because locked runs the body before it returns.
  return *locked([&](step::Session& s) { return s.begin_run(name, key); });
}

void StepSession::commit_run(const StepDecision& decision, std::string encoded) {
  // A decision without a token came with a stored result. Testing this before locked keeps a
  // caller's mistake from touching the session or its poisoned flag.
  if (!decision.token) {
    PyErr_SetString(PyExc_RuntimeError, "commit_run was given a memoized decision, which has nothing to commit");
    throw nb::python_error();
  }
  // Copied while the interpreter lock is still held, because `decision` lives in a Python object
  // and the body runs without that lock.
  const step::PendingStep token = *decision.token;
  // The returned value is ignored, but a failed commit still raises inside locked. `encoded` can
  // be moved because the body runs at most once.
  locked([&](step::Session& s) { return s.commit_run(token, std::move(encoded)); });
}

// Serves both sleep_for and sleep_until: `arg` is an absolute instant when `until` is true and a
// duration otherwise, both in milliseconds.
StepSleepOutcome StepSession::sleep(std::optional<std::string> name, std::optional<std::string> key, bool until,
                                    int64_t arg) {
  return *locked([&](step::Session& s) {
    // Read once, after any wait for the session lock, and used both for the candidate and for the
    // session's own comparison, so the two cannot disagree.
    const int64_t now = now_ms();
    int64_t candidate = arg;
    // With now = 1000, a duration of 500 gives 1500 and one of -500 gives 500, an instant already
    // past. The `arg > 0` test also keeps `max - arg` from overflowing for negative durations.
    if (!until) {
      // A deadline past the largest instant is that instant.
      candidate = (arg > 0 && now > std::numeric_limits<int64_t>::max() - arg) ? std::numeric_limits<int64_t>::max()
                                                                               : now + arg;
    }
    return s.sleep(name, key, candidate, now);
  });
}

std::string StepSession::run_key() {
  // The return type is spelled out because locked needs a Result, even though run_key itself gives
  // a plain value.
  return *locked([](step::Session& s) -> Result<std::string> { return s.run_key(); });
}

std::string StepSession::idempotency_key(const std::string& step_key) {
  return *locked([&](step::Session& s) -> Result<std::string> { return s.idempotency_key(step_key); });
}

// Does not go through locked, which would raise on a poisoned session; here that case returns
// quietly, and the guards still restore both locks.
void StepSession::finish() {
  std::optional<std::string> warning;
  {
    nb::gil_scoped_release released;
    runtime::MutexLock lock(state_->mutex);
    if (state_->poisoned) return;
    // Kept in a local so that logging happens after the session lock is released and the
    // interpreter lock is back.
    warning = state_->session.unrun_steps_warning();
  }
  if (warning) step::log_unrun_steps(*warning);
}

// Moves the session into a new Python object that owns it. register_step_session must have run
// first, or nanobind has no type to cast to.
nb::object new_step_session(step::Session session) {
  return nb::cast(StepSession(std::move(session)), nb::rv_policy::move);
}

namespace {

// Keeps "no result" and "empty result" apart: an empty stored string becomes b"", not None, so the
// caller does not run the closure again.
nb::object opt_bytes(const std::optional<std::string>& v) {
  if (!v) return nb::none();
  return nb::bytes(v->data(), v->size());
}

std::optional<std::string> opt_key(nb::handle h, const char* name) { return py_queue::to_opt_text(h, name); }

}  // namespace

// The lambdas take raw handles and convert them through the py_queue helpers, passing each
// argument's name, instead of leaving conversion to nanobind's casters. No constructor is bound
// for the three types, so their instances come from C++.
void register_step_session(nb::module_& m) {
  add_name(m, "StepSession");
  nb::class_<StepSession> session(
      m, "StepSession", nb::is_final(),
      "One attempt's durable steps.\n\n"
      "Opened through `WorkerSteps.open_step_session`. For each step call `begin_run`, run the step's "
      "closure only when the decision carries no stored result, and hand its encoded result back to "
      "`commit_run`; sleep through `sleep_for` or `sleep_until`; call `finish` when the attempt ends.");
  qualify_type_name(session);
  session
      .def(
          "begin_run",
          [](StepSession& s, nb::handle name, nb::handle key) {
            return s.begin_run(py_queue::to_text(name, "name"), opt_key(key, "key"));
          },
          nb::arg("name"), nb::arg("key") = nb::none(),
          "Decide what this step must do, without running anything.\n\n"
          "A step whose code no longer matches what was recorded (another name or kind at this point) "
          "raises StepDivergedError here, before the closure runs.")
      .def(
          "commit_run",
          [](StepSession& s, nb::handle decision, nb::handle encoded) {
            StepDecision* d = nullptr;
            // nanobind casts None to a null pointer and reports success, hence the extra test
            // before `*d` is used.
            if (!nb::try_cast<StepDecision*>(decision, d) || !d) {
              py_queue::conversion_error(PyExc_TypeError, "expected a StepDecision", "decision");
            }
            if (!PyBytes_Check(encoded.ptr())) {
              py_queue::conversion_error(PyExc_TypeError, "expected bytes", "encoded");
            }
            // Copied with its explicit length, so zero bytes are kept and the data stays valid
            // once the interpreter lock is released.
            std::string bytes(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
            s.commit_run(*d, std::move(bytes));
          },
          nb::arg("decision"), nb::arg("encoded"),
          "Commit the encoded result of the step `begin_run` handed out.\n\n"
          "`encoded` is the final stored form (after the serializer and any codec); the caps are "
          "measured on it.")
      .def(
          "sleep_for",
          [](StepSession& s, nb::handle duration, nb::handle name, nb::handle key) {
            return s.sleep(opt_key(name, "name"), opt_key(key, "key"), false,
                           py_queue::to_i64(duration, "duration_ms"));
          },
          nb::arg("duration_ms"), nb::arg("name") = nb::none(), nb::arg("key") = nb::none(),
          "Sleep for `duration_ms`, ending the attempt if the deadline is ahead.\n\n"
          "The clock is read once inside the core and the deadline is only a candidate: storage keeps the "
          "deadline of a sleep already recorded at this point, so a replayed sleep of one hour wakes at the "
          "first instant and not an hour after every crash.")
      .def(
          "sleep_until",
          [](StepSession& s, nb::handle wake_at, nb::handle name, nb::handle key) {
            return s.sleep(opt_key(name, "name"), opt_key(key, "key"), true, py_queue::to_i64(wake_at, "wake_at"));
          },
          nb::arg("wake_at"), nb::arg("name") = nb::none(), nb::arg("key") = nb::none(),
          "Sleep until an absolute instant, in Unix milliseconds.")
      .def("run_key", &StepSession::run_key,
           "The id this durable run began under: the job's own, except across a `retry_dead`, which makes a "
           "new job for the same run.")
      .def(
          "idempotency_key",
          [](StepSession& s, nb::handle step_key) {
            return s.idempotency_key(py_queue::to_text(step_key, "step_key"));
          },
          nb::arg("step_key"), "The key to hand the downstream service for `step_key`.")
      .def("finish", &StepSession::finish,
           "Close the attempt out, warning about recorded steps the code no longer runs.\n\n"
           "Never raises: the side effects already happened.");

  // The token has no property, so Python can only carry it back inside the decision object, which
  // is why commit_run takes the whole object.
  add_name(m, "StepDecision");
  nb::class_<StepDecision> decision(m, "StepDecision", nb::is_final(),
                                    "What `begin_run` decided, and the token `commit_run` needs back.");
  qualify_type_name(decision);
  decision
      .def_prop_ro(
          "memoized", [](const StepDecision& d) { return opt_bytes(d.memoized); },
          "The step's stored result, or `None` when the closure must run.")
      .def_prop_ro(
          "step_key", [](const StepDecision& d) { return d.step_key; },
          "Identity of this step \u2014 `name#occurrence`, or the explicit key.")
      .def_prop_ro(
          "idempotency_key", [](const StepDecision& d) { return d.idempotency_key; },
          "The key to hand the downstream service for this step.");

  add_name(m, "StepSleepOutcome");
  nb::class_<StepSleepOutcome> outcome(m, "StepSleepOutcome", nb::is_final(),
                                       "Outcome of a sleep, as the shell sees it.\n\n"
                                       "When `elapsed` is False the job is already pending until `wake_at` and "
                                       "the task body must unwind at once.");
  qualify_type_name(outcome);
  outcome.def_prop_ro(
             "step_key", [](const StepSleepOutcome& o) { return o.step_key; }, "The sleep step's key.")
      .def_prop_ro(
          "elapsed", [](const StepSleepOutcome& o) { return o.elapsed; },
          "True when the deadline had already passed and the attempt carries on.")
      .def_prop_ro(
          "wake_at", [](const StepSleepOutcome& o) { return o.wake_at; },
          "The deadline in force, in Unix milliseconds.");
}

}  // namespace orvane::python::steps
