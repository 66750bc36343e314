// Texts of the workflow errors. Thread-safety: pure functions.
#include "workflows/errors.hpp"

#include <fmt/format.h>

#include <array>

namespace orvane::workflows {
namespace {

// Turns a workflow failure into text: a factory stores a kind and up to two strings, and message()
// picks the pattern by the kind's position and fills it in. The entries must stay in the order of
// WorkflowError::Kind; a kind beyond the last entry makes at() throw.
constexpr std::array<std::string_view, 3> kPatterns = {
    "workflow run not found: {}",
    "node '{}' not found in workflow run {}",
    "invalid step_metadata: {}",
};

}  // namespace

WorkflowError WorkflowError::run_not_found(std::string run_id) { return {Kind::RunNotFound, std::move(run_id), {}}; }

WorkflowError WorkflowError::node_not_found(std::string run_id, std::string node_name) {
  return {Kind::NodeNotFound, std::move(run_id), std::move(node_name)};
}

WorkflowError WorkflowError::invalid_step_metadata(std::string detail) {
  return {Kind::InvalidStepMetadata, std::move(detail), {}};
}

std::string_view workflow_error_pattern(WorkflowError::Kind kind) { return kPatterns.at(static_cast<size_t>(kind)); }

std::string WorkflowError::message() const {
  const auto pattern = fmt::runtime(workflow_error_pattern(kind_));
  // The node text shows the name before the run id, the reverse of the stored order: a_ "r1" and
  // b_ "n" give "node 'n' not found in workflow run r1".
  if (kind_ == Kind::NodeNotFound) return fmt::format(pattern, b_, a_);
  return fmt::format(pattern, a_);
}

CoreError parent_run_not_found(std::string_view parent_run_id) {
  return CoreError::other(fmt::format("parent workflow run not found: {}", parent_run_id));
}

CoreError run_id_taken(std::string_view run_id) {
  return CoreError::other(fmt::format("workflow run id already taken: {}", run_id));
}

}  // namespace orvane::workflows
