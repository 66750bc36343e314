// WorkerSteps: the storage handle and execution claim one worker (or prefork
// child) opens its step sessions under. The owner is read from the worker,
// never set by a caller, so no caller can name another worker's attempt.
// Thread-safety: open_step_session releases the interpreter lock around the
// job read and the opening; the handle itself is immutable.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "core/storage/storage.hpp"

namespace orvane::python::steps {

namespace nb = nanobind;

struct WorkerSteps {
  storage::Storage storage;
  std::optional<std::string> ns;
  std::string owner;

  // The handle a prefork child inherits from its parent through
  // ORVANE_CLAIM_OWNER; none when the variable is unset or empty.
  static std::optional<WorkerSteps> from_inherited_claim(storage::Storage storage, std::optional<std::string> ns);
};

nb::object new_worker_steps(WorkerSteps steps);

// Adds WorkerSteps, and derive_step_key (exec step).
void register_worker_steps(nb::module_& m);
void register_derive_step_key(nb::module_& m);

}  // namespace orvane::python::steps
