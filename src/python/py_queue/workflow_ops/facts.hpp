// What the native side knows of workflows that the package's tracker reads
// instead of working it out again: a job's tie to its run and node (the one
// reader, core/storage/workflow_tie) and a definition's steps in the
// engine's own topological order (workflows::load_definition_dag).
// Thread-safety: module exec step and calls with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "core/records/workflow_tie.hpp"

namespace orvane::py_queue::workflow_ops {

// (run id, node name or None, compensated node or None) as Python sees a tie.
nanobind::object tie_to_py(const std::optional<storage::WorkflowTie>& tie);

// Adds _workflow_tie, _definition_steps and WORKFLOW_COMPENSATES_KEY to the
// module, outside __all__.
void register_workflow_facts(nanobind::module_& m);

}  // namespace orvane::py_queue::workflow_ops
