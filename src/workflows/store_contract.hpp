// The workflow store contract: the operations every store (SQLite,
// PostgreSQL, Redis) carries under the same names, with the same inputs,
// results, namespace scope and refusals. Stores are not objects behind an
// interface: WorkflowStore (workflow_store.hpp) holds one of them and each of
// its operations matches on it; the concept below states the contract once
// (each operation's own part beside its line in workflow_operations.inc),
// and every store asserts that it meets it.
//
// Scope. A store is built with an optional namespace, the queue's. An
// unscoped store sees every run and inserts runs with no namespace. A scoped
// store sees only runs stored with exactly its namespace; a run stored
// without one lies outside every scope. Definitions are seen by every store.
//
// Refusals (CoreError::Other, the text alone):
//   "workflow run not found: {run}"             a node insert into a run outside the scope
//   "node '{node}' not found in workflow run {run}"
//                                              a node update of a missing node, or of a
//                                              node whose run lies outside the scope
//   "parent workflow run not found: {parent}"   a scoped insert of a sub-workflow's run
//                                              whose parent lies outside the scope
//   "workflow run id already taken: {run}"      an insert of a run id in use (Redis; the SQL
//                                              stores refuse it through the primary key,
//                                              as CoreError::Database)
// A refused call changes nothing. Reads that find nothing give none, an empty
// list or false; run writes never report a missing run. Of node writes the
// store checks no status transition: whether a change is allowed is the
// caller's decision. A run's state is the exception: set_workflow_run_state
// writes only a move that may_move (states.hpp) allows, so that a run that
// ended cannot be reopened by a late or racing writer.
//
// Atomicity: each operation is atomic on its own; insert_workflow_nodes is
// all or nothing; finish_fan_out_parent, set_workflow_run_state,
// create_compensation_job and the guarded node moves (those answering
// whether they moved the node) are the read-and-change ones, the test and
// the write in one step, so of concurrent writers only those whose move is
// allowed when they write change the row. Every other update writes its
// fields unconditionally: the last writer wins.
//
// Thread-safety: a store value may be copied and used from any thread; it
// holds no lock and no state beyond its scope and its backend handle.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "workflows/compensation_tie.hpp"
#include "workflows/records.hpp"
#include "workflows/states.hpp"

namespace orvane::workflows {

// How a fan-out parent's children ended: every one succeeded, or one failed.
enum class FanOutOutcome : uint8_t { Succeeded, Failed };
// What a decision makes of a gate that waits for approval.
enum class GateDecision : uint8_t { Approve, Reject };

// A fan-out parent's count of children and how many of them have settled
// (kSettledNodeStatuses): the stores keep the second in the same step as each
// child's insert and status write.
struct FanOutProgress {
  int32_t count = 0;
  int32_t settled = 0;
};

// The error a failed fan-out parent carries when the caller gives none.
inline constexpr std::string_view kFanOutChildFailed = "fan-out child failed";

using OptText = std::optional<std::string>;

// The operations: the scope and the run's end written out here, every other
// one generated from its line in workflow_operations.inc, which states its
// contract.
template <class S>
concept WorkflowStoreContract = requires(const S& s, std::string_view text, const OptText& opt_text,
                                         WorkflowRunState run_state, std::optional<int64_t> opt_n) {
  // The store's namespace; none for an unscoped store.
  { s.scope() } -> std::same_as<const OptText&>;
  // (run id, state, error, completed_at): sets state and error (none
  // clears it) and, when given, completed_at, all in one step and only
  // while the stored state may move to `state` (may_move). True when the
  // run was written; false when its state kept it, and when it is missing
  // or outside the scope (nothing reported then). Written out in each
  // store for its default completed_at (none).
  { s.set_workflow_run_state(text, run_state, opt_text, opt_n) } -> std::same_as<Result<bool>>;
  // clang-format off
#define ORVANE_WORKFLOW_OP(R, name, params, args) \
  requires requires params { { s.name args } -> std::same_as<R>; };
// clang-format on
#include "workflows/workflow_operations.inc"
#undef ORVANE_WORKFLOW_OP
};

}  // namespace orvane::workflows
