// The tie of a workflow's job to its run and node, carried in the job's
// metadata: {"workflow_node_name":..,"workflow_run_id":..}. A compensation
// job names its run and, under "workflow_compensates", the node it undoes,
// but no node of its own. Written at submission (a compensation's by the
// tracker, with kCompensatesKey), read back by the scheduler (which jobs
// report to the workflow tracker), by the worker that hands an outcome to the
// tracker, and by the calls that settle a node from its job. This is the one
// reader of the tie: the tracker is handed what it parsed.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records/job.hpp"

namespace orvane::storage {

// The metadata member that ties a compensation job to the node it undoes.
inline constexpr std::string_view kCompensatesKey = "workflow_compensates";

struct WorkflowTie {
  std::string run_id;
  std::optional<std::string> node_name;    // none on a compensation job
  std::optional<std::string> compensates;  // the node a compensation job undoes
};

// The metadata of a node's job, compact, members in ascending byte order of
// their names.
std::string workflow_tie_metadata(std::string_view run_id, std::string_view node_name);

// The tie a job's metadata carries: a top-level string "workflow_run_id" and,
// when they are strings, "workflow_node_name" and "workflow_compensates";
// none otherwise (no metadata, not a JSON object, no run id).
std::optional<WorkflowTie> workflow_tie(const Job& job);
std::optional<WorkflowTie> workflow_tie(std::string_view metadata);

}  // namespace orvane::storage
