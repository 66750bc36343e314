// WorkerSteps and derive_step_key, with their binding tables.
#include "python/steps/worker_steps.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <cstdlib>

#include "core/step/key.hpp"
#include "core/storage/storage_step_store.hpp"
#include "python/module_names.hpp"
#include "python/py_queue/arg_binder.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/steps/step_errors.hpp"
#include "python/steps/step_session.hpp"

namespace orvane::python::steps {
namespace {

// The limits both openers pass; the store clamps them to its ceilings.
constexpr StepLimits kSessionLimits{262144, 4194304, 1000};

// Both arguments are checked rather than trusted: a session opened for the
// wrong job or a superseded attempt would write into a sequence that is not
// its own, and finding out here reads better than the fence's refusal.
Result<step::Session> open_session(const WorkerSteps& w, const std::string& job_id, int32_t attempt) {
  // Runs with the interpreter lock released, so nothing in this function may touch a Python
  // object. Errors are returned as results for the caller to raise once it has the lock again.
  auto job = w.storage.get_job(job_id, w.ns);
  ORVANE_TRY(job);
  // The read has two layers: the result above says whether it worked, and this inner optional
  // whether the job was found. A job that is gone counts as a lost claim, not as a storage
  // failure.
  if (!*job) return fail(CoreError::claim_lost(fmt::format("{}: job {} no longer exists", job_id, job_id)));
  // If the job has moved on to attempt 3, a worker still running attempt 2 stops here with a lost
  // claim.
  if ((*job)->retry_count != attempt) {
    return fail(CoreError::claim_lost(
        fmt::format("{}: job {} is on attempt {} and this one is {}", job_id, job_id, (*job)->retry_count, attempt)));
  }
  // The store gets its own storage handle and a lease naming this owner and attempt, so the
  // session does not depend on the WorkerSteps object staying alive.
  auto store =
      std::make_unique<storage::StorageStepStore>(w.storage.clone_handle(), StepLease{w.owner, attempt, std::nullopt});
  return step::Session::open(std::move(store), **job, kSessionLimits);
}

// All three arguments are converted first, so a bad `occurrence` is refused even when a key makes
// it irrelevant. For the name "charge", the key "42" gives "charge:42", and no key with occurrence
// 2 gives "charge#2".
nb::object derive_step_key(nb::handle name_arg, nb::handle key_arg, nb::handle occurrence_arg) {
  const std::string name = py_queue::to_text(name_arg, "name");
  const std::optional<std::string> key = py_queue::to_opt_text(key_arg, "key");
  const uint32_t occurrence = py_queue::to_u32(occurrence_arg, "occurrence");
  std::string out;
  if (key) {
    auto derived = step::key::derive(name, *key);
    if (!derived) raise_step_error(derived.error());
    out = std::move(*derived);
  } else {
    // derive reports a bad name or key itself, but numbered returns a plain string and cannot
    // fail, so the name has to be validated beforehand.
    if (auto st = step::key::validate_name(name); !st) raise_step_error(st.error());
    out = step::key::numbered(name, occurrence);
  }
  return nb::str(out.data(), out.size());
}

// A plain method definition, so the docstring carries a text signature that
// `inspect.signature` can read.
PyObject* derive_step_key_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  // Must keep the order of the format string "O|OO" below, and the null entry ends the list.
  static const char* names[] = {"name", "key", "occurrence", nullptr};
  PyObject* name = nullptr;
  // All three pointers are borrowed references. `key` defaults to None, while a null `occurrence`
  // marks an argument that was not given.
  PyObject* key = Py_None;
  PyObject* occurrence = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:derive_step_key", const_cast<char**>(names), &name, &key,
                                   &occurrence)) {
    // The parser has already set the Python exception.
    return nullptr;
  }
  try {
    // Needs a name of its own: the call below receives a handle, which owns nothing, so the
    // integer must live until the call returns.
    nb::object zero = nb::int_(0);
    return derive_step_key(name, key, occurrence ? nb::handle(occurrence) : zero).release().ptr();
  } catch (...) {
    return py_queue::fail_from_current_exception();
  }
}

}  // namespace

// The variable's text is copied into the owner string at once, so later changes to the environment
// do not affect the handle.
std::optional<WorkerSteps> WorkerSteps::from_inherited_claim(storage::Storage storage, std::optional<std::string> ns) {
  const char* owner = std::getenv("ORVANE_CLAIM_OWNER");
  if (owner == nullptr || *owner == '\0') return std::nullopt;
  return WorkerSteps{std::move(storage), std::move(ns), owner};
}

nb::object new_worker_steps(WorkerSteps steps) { return nb::cast(std::move(steps), nb::rv_policy::move); }

void register_worker_steps(nb::module_& m) {
  add_name(m, "WorkerSteps");
  nb::class_<WorkerSteps> cls(m, "WorkerSteps", nb::is_final(),
                              "The storage handle and execution claim one worker opens its steps under.\n\n"
                              "Made by `run_worker` for its in-process pools and by "
                              "`PyQueue.inherited_worker_steps` in a prefork child.");
  qualify_type_name(cls);
  cls.def_prop_ro(
         "owner", [](const WorkerSteps& w) { return w.owner; }, "The worker id every step opened here is fenced on.")
      .def(
          "open_step_session",
          [](const WorkerSteps& w, nb::handle job_id_arg, nb::handle attempt_arg) {
            // Both arguments are turned into plain C++ values while the interpreter lock is still
            // held, since open_session runs without it.
            const std::string job_id = py_queue::to_text(job_id_arg, "job_id");
            const int32_t attempt = py_queue::to_i32(attempt_arg, "attempt");
            // Declared outside the block so that the result outlives it. The error is then raised,
            // or the Python session made, with the interpreter lock back.
            std::optional<Result<step::Session>> opened;
            {
              nb::gil_scoped_release released;
              opened.emplace(open_session(w, job_id, attempt));
            }
            if (!*opened) raise_step_error(opened->error());
            return new_step_session(std::move(**opened));
          },
          nb::arg("job_id"), nb::arg("attempt"),
          "Open the durable-step session for one attempt of `job_id`.\n\n"
          "`attempt` is the `retry_count` the job was dispatched with. Both arguments are checked rather "
          "than trusted: a session opened for the wrong job or a superseded attempt would write into a "
          "sequence that is not its own, and finding out here gives a clearer error than the fence's "
          "refusal on the first commit.");
}

void register_derive_step_key(nb::module_& m) {
  // Static because CPython keeps a pointer to the definition for as long as the function object
  // lives.
  static PyMethodDef def{"derive_step_key",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&derive_step_key_entry)),
                         METH_VARARGS | METH_KEYWORDS,
                         "derive_step_key(name, key=None, occurrence=0)\n--\n\n"
                         "Derive a step's identity under the core's rules, without a session.\n\n"
                         "With a key the identity is `name:key` whatever the occurrence; without one it is "
                         "`name#occurrence`. A name or key a worker would refuse is refused here too."};
  // PyCFunction_NewEx returns a new reference, or null with an exception set; stealing null gives
  // an invalid object, which the next check turns into a throw. The last argument becomes the
  // function's `__module__`.
  nb::object fn = nb::steal(PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
  if (!fn.is_valid()) throw nb::python_error();
  add_object(m, "derive_step_key", fn);
}

}  // namespace orvane::python::steps
