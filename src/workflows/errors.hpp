// The workflow engine's own error, with its fixed texts, and its one way into
// the core error: CoreError::Other, which prints the text unchanged. Every
// store operation and engine function reports a workflow error only in that
// converted form.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"

namespace orvane::workflows {

class WorkflowError {
 public:
  enum class Kind : uint8_t { RunNotFound, NodeNotFound, InvalidStepMetadata };

  // "workflow run not found: {run id}"
  static WorkflowError run_not_found(std::string run_id);
  // "node '{node name}' not found in workflow run {run id}"
  static WorkflowError node_not_found(std::string run_id, std::string node_name);
  // "invalid step_metadata: {detail}"
  static WorkflowError invalid_step_metadata(std::string detail);

  Kind kind() const { return kind_; }
  std::string message() const;
  CoreError into_core() const { return CoreError::other(message()); }

 private:
  WorkflowError(Kind kind, std::string a, std::string b) : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}

  Kind kind_;
  std::string a_;  // run id, or the detail
  std::string b_;  // node name
};

// The fixed text pattern of a kind, "{}" standing for its fields in the
// order the text shows them.
std::string_view workflow_error_pattern(WorkflowError::Kind kind);

// "parent workflow run not found: {parent run id}", the refusal of a
// sub-workflow's run whose parent lies outside the store's scope.
CoreError parent_run_not_found(std::string_view parent_run_id);

// "workflow run id already taken: {run id}", the refusal of a store whose
// keys do not refuse a run id in use by themselves (the SQL stores' primary
// key does, as CoreError::Database).
CoreError run_id_taken(std::string_view run_id);

}  // namespace orvane::workflows
