// AttachedSteps: the step handle of one job an attached executor's prefork
// child runs. Its sessions commit through `relay` (an object of the child
// whose `commit` relays a step_commit over the link and returns the step_ack
// as a mapping) instead of through storage, and replay the snapshot that rode
// in front of the job frame. Thread-safety: call with the interpreter lock
// held; the relay store takes it back itself for the relay call.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "core/records/job.hpp"
#include "core/step/step_store.hpp"

namespace orvane::python::steps {

namespace nb = nanobind;

// How a refused commit turns back into an error: "permanent" is final,
// "superseded" a lost claim, anything else (or nothing) transient.
CoreError refused_commit_error(const std::string& job_id, const std::optional<std::string>& error,
                               const std::optional<std::string>& failure);

// Adds AttachedSteps (exec step).
void register_attached_steps(nb::module_& m);

}  // namespace orvane::python::steps
