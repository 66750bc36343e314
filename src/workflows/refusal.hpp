// Why a node transition gave up: a store or enqueue failure (a CoreError,
// which the binding raises as RuntimeError with its text), or a request the
// transition refuses itself, as one of the kinds below with its text. The
// tracker branches on the kind (each kind but Value is a class of its own in
// Python); the text is for people and says which run and node.
//
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records/core_error.hpp"
#include "workflows/states.hpp"

namespace orvane::workflows {

enum class RefusalKind : uint8_t {
  // "workflow run {run} is {state}: no further nodes start"
  RunClosed,
  // "fan-out node '{parent}' in workflow run {run} was already expanded"
  AlreadyExpanded,
  // "node '{node}' in workflow run {run} already has job {job}"
  NodeHasJob,
  // "node '{node}' not found in workflow run {run}" (WorkflowError's text)
  NodeNotFound,
  // "step '{node}' of run {run} is not a gate: only a step submitted with a
  // gate is approved or rejected"
  NotAGate,
  // "gate '{node}' of run {run} is {status}: it can be decided once it waits
  // for approval"
  GateNotWaiting,
  // "gate '{node}' of run {run} was {approved|rejected} already: the first
  // decision stands", or, for a gate skipped or compensated, "gate '{node}'
  // of run {run} is {status}: there is nothing left to decide"
  GateDecided,
  // Any other refused request (a plain ValueError), its text alone.
  Value,
};
inline constexpr size_t kRefusalKindCount = static_cast<size_t>(RefusalKind::Value) + 1;

struct Refusal {
  // Set for a store or enqueue failure; kind and text are then unused.
  std::optional<CoreError> core;
  RefusalKind kind = RefusalKind::Value;
  std::string text;

  // The text a person reads: the failure's or the refusal's.
  std::string message() const { return core ? core->message() : text; }
};

template <class T>
using Outcome = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(CoreError error) {
  return std::unexpected(Refusal{std::move(error), RefusalKind::Value, {}});
}
inline std::unexpected<Refusal> refuse(Refusal refusal) { return std::unexpected(std::move(refusal)); }

// The refusals with their texts, one per kind (two for GateDecided).
Refusal run_closed(std::string_view run_id, WorkflowRunState state);
Refusal already_expanded(std::string_view run_id, std::string_view parent);
Refusal node_has_job(std::string_view run_id, std::string_view node_name, std::string_view job_id);
Refusal node_not_found(std::string_view run_id, std::string_view node_name);
Refusal not_a_gate(std::string_view run_id, std::string_view node_name);
Refusal gate_not_waiting(std::string_view run_id, std::string_view node_name, WorkflowNodeStatus status);
// A gate that has the other answer already: `approve` is the decision refused.
Refusal gate_decided_otherwise(std::string_view run_id, std::string_view node_name, bool approve);
// A gate settled without a decision (skipped, compensated).
Refusal gate_settled(std::string_view run_id, std::string_view node_name, WorkflowNodeStatus status);
Refusal value_refusal(std::string text);

}  // namespace orvane::workflows
