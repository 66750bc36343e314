// The tie of a workflow's job to its run and node, carried in the job's
// metadata: {"workflow_node_name":..,"workflow_run_id":..}. A compensation
// job names its run but no node. Written at submission, read back by the
// scheduler (which jobs report to the workflow tracker) and by the calls that
// settle a node from its job.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records/job.hpp"

namespace orvane::storage {

struct WorkflowTie {
  std::string run_id;
  std::optional<std::string> node_name;  // none on a compensation job
};

// The metadata of a node's job, compact, members in ascending byte order of
// their names.
std::string workflow_tie_metadata(std::string_view run_id, std::string_view node_name);

// The tie a job's metadata carries: a top-level string "workflow_run_id" and,
// when it is a string, "workflow_node_name"; none otherwise (no metadata, not
// a JSON object, no run id).
std::optional<WorkflowTie> workflow_tie(const Job& job);

}  // namespace orvane::storage
