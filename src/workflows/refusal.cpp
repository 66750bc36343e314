// The refusals' texts. Thread-safety: plain values.
#include "workflows/refusal.hpp"

#include <fmt/format.h>

#include "workflows/errors.hpp"

namespace orvane::workflows {

// Like the other makers here, this one leaves core empty, so Refusal::message() returns the text
// built here. The tracker branches on the kind, so the wording can change without changing which
// case it sees.
Refusal run_closed(std::string_view run_id, WorkflowRunState state) {
  return {std::nullopt, RefusalKind::RunClosed,
          fmt::format("workflow run {} is {}: no further nodes start", run_id, as_str(state))};
}

Refusal already_expanded(std::string_view run_id, std::string_view parent) {
  return {std::nullopt, RefusalKind::AlreadyExpanded,
          fmt::format("fan-out node '{}' in workflow run {} was already expanded", parent, run_id)};
}

Refusal node_has_job(std::string_view run_id, std::string_view node_name, std::string_view job_id) {
  return {std::nullopt, RefusalKind::NodeHasJob,
          fmt::format("node '{}' in workflow run {} already has job {}", node_name, run_id, job_id)};
}

// The words come from the same WorkflowError that ensure_node_found turns into a CoreError for the
// stores. Here they travel as a kind with core empty, so the refusal does not read as a store
// failure.
Refusal node_not_found(std::string_view run_id, std::string_view node_name) {
  return {std::nullopt, RefusalKind::NodeNotFound,
          WorkflowError::node_not_found(std::string(run_id), std::string(node_name)).message()};
}

Refusal not_a_gate(std::string_view run_id, std::string_view node_name) {
  return {std::nullopt, RefusalKind::NotAGate,
          fmt::format("step '{}' of run {} is not a gate: only a step submitted with a gate is approved or rejected",
                      node_name, run_id)};
}

Refusal gate_not_waiting(std::string_view run_id, std::string_view node_name, WorkflowNodeStatus status) {
  return {std::nullopt, RefusalKind::GateNotWaiting,
          fmt::format("gate '{}' of run {} is {}: it can be decided once it waits for approval", node_name, run_id,
                      as_str(status))};
}

// The text names the opposite of approve, because the standing decision is the other one:
// approving a gate that was rejected passes true and reads "was rejected already".
Refusal gate_decided_otherwise(std::string_view run_id, std::string_view node_name, bool approve) {
  return {std::nullopt, RefusalKind::GateDecided,
          fmt::format("gate '{}' of run {} was {} already: the first decision stands", node_name, run_id,
                      approve ? "rejected" : "approved")};
}

// Shares GateDecided with gate_decided_otherwise, so a caller that branches on the kind treats
// both alike and the text alone tells them apart.
Refusal gate_settled(std::string_view run_id, std::string_view node_name, WorkflowNodeStatus status) {
  return {std::nullopt, RefusalKind::GateDecided,
          fmt::format("gate '{}' of run {} is {}: there is nothing left to decide", node_name, run_id, as_str(status))};
}

Refusal value_refusal(std::string text) { return {std::nullopt, RefusalKind::Value, std::move(text)}; }

}  // namespace orvane::workflows
