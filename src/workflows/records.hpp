// The three workflow records every store produces and consumes: a definition
// (a named, versioned graph with per-step metadata), a run (one execution of
// a definition) and a node (one step of one run). Definitions carry no
// namespace; a run's namespace is the scope of the store that inserted it and
// is never read back into the record.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workflows/states.hpp"
#include "workflows/step_metadata.hpp"

namespace orvane::workflows {

struct WorkflowDefinition {
  std::string id;
  std::string name;
  int32_t version = 1;
  std::vector<uint8_t> dag_data;  // the graph document
  StepMetadataMap step_metadata;
  int64_t created_at = 0;

  bool operator==(const WorkflowDefinition&) const = default;
};

struct WorkflowRun {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;  // JSON text as submitted
  WorkflowRunState state = WorkflowRunState::Pending;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  // A sub-workflow's run: the run and node that started it.
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  int64_t created_at = 0;  // the sort key of every run listing
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;

  bool operator==(const WorkflowRun&) const = default;
};

struct WorkflowNode {
  std::string id;
  std::string run_id;
  // A fan-out child's name begins with its parent's name and "[".
  std::string node_name;
  std::optional<std::string> job_id;
  WorkflowNodeStatus status = WorkflowNodeStatus::Pending;
  std::optional<std::string> result_hash;
  std::optional<int32_t> fan_out_count;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<int64_t> compensation_started_at;
  std::optional<int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;

  bool operator==(const WorkflowNode&) const = default;
};

// The position of a keyset page: the last run of the page before.
struct RunCursor {
  int64_t created_at = 0;
  std::string id;
};

}  // namespace orvane::workflows
