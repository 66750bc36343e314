// The states of workflow runs and the statuses of their nodes, their stored
// names, and the sets of them that operations test. Nothing stores the
// numbers; every store, key and Python value uses the names.
//
// A run. Its writers are the submission and the Python workflow methods;
// every one of them goes through the store's set_workflow_run_state, which
// applies may_move() in the same atomic step as the write, so a run that
// ended stays ended whoever writes late (a second tracker, a worker whose
// job outcome arrives after a cancel):
//
//   pending --submission, all nodes and jobs in place--> running
//   pending --submission fails creating nodes or jobs--> failed
//   running --every node settled, none failed--> completed
//   running --every node settled, one failed--> failed
//   failed  --set_workflow_run_completed_with_failures--> completed_with_failures
//   failed | completed_with_failures --saga compensation--> compensating
//   compensating --> compensated | compensation_failed
//   pending | running | paused | compensating --cancel_workflow_run--> cancelled
//   (paused is a state a caller may write; nothing in the engine writes it)
//
// Open states (pending, running, paused) move anywhere. Compensating moves
// only on within its saga or to cancelled. Completed, cancelled, compensated
// and compensation_failed are final; failed and completed_with_failures move
// only into the saga (and failed to its relabel). A write of the state a run
// already has counts as a move only while the run is open.
//
// A node:
//
//   pending --set_workflow_node_running / fan-out count--> running
//   pending --submission lists it as a cache hit--> cache_hit
//   running --result--> completed | failed       (fan-out parent: finish_fan_out_parent, once)
//   pending|running --gate--> waiting_approval --resolve--> completed | failed
//   any     --skip--> skipped
//   pending|waiting_approval --fail-fast cascade, cancellation--> skipped
//   completed --compensation job--> compensating --> compensated | compensation_failed
//
// Closed node statuses (completed, failed, skipped, cache_hit) are the ones a
// guarded fan-out finish leaves alone; settled ones add compensated and
// compensation_failed and decide when a run or a fan-out parent is finished.
// Those lists, and the terminal and open run states, are declared once
// below: the stores' guarded writes, the binding and the Python tracker (the
// module's WORKFLOW_* sets) all read them from here.
//
// Thread-safety: pure functions over plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::workflows {

enum class WorkflowRunState : uint8_t {
  Pending,
  Running,
  Paused,
  Completed,
  CompletedWithFailures,
  Failed,
  Cancelled,
  Compensating,
  Compensated,
  CompensationFailed,
};

enum class WorkflowNodeStatus : uint8_t {
  Pending,
  Running,
  Completed,
  Failed,
  Skipped,
  WaitingApproval,
  CacheHit,
  Compensating,
  Compensated,
  CompensationFailed,
};

// The stored name ("completed_with_failures"); also the display text.
std::string_view as_str(WorkflowRunState s);
std::string_view as_str(WorkflowNodeStatus s);

// The state whose stored name is exactly `text` (case-sensitive, no
// trimming), or none.
std::optional<WorkflowRunState> parse_run_state(std::string_view text);
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text);

// A stored name read back from a row or hash: a name no state has reads as
// pending, so an unknown name never fails a read.
WorkflowRunState stored_run_state(std::string_view text);
WorkflowNodeStatus stored_node_status(std::string_view text);

// What a guarded fan-out finish leaves as it is.
inline constexpr std::array kClosedNodeStatuses = {
    WorkflowNodeStatus::Completed,
    WorkflowNodeStatus::Failed,
    WorkflowNodeStatus::Skipped,
    WorkflowNodeStatus::CacheHit,
};
// The closed statuses and the two ends of a compensation: a node that
// nothing moves on any more. Compensating is not one: its job still runs.
inline constexpr std::array kSettledNodeStatuses = {
    WorkflowNodeStatus::Completed, WorkflowNodeStatus::Failed,      WorkflowNodeStatus::Skipped,
    WorkflowNodeStatus::CacheHit,  WorkflowNodeStatus::Compensated, WorkflowNodeStatus::CompensationFailed,
};
// A node that has not started: what a fail-fast cascade or a cancellation
// skips, in a write guarded by this list, so that a node another worker
// started or settled since the skipper read it keeps what it became.
inline constexpr std::array kUnstartedNodeStatuses = {
    WorkflowNodeStatus::Pending,
    WorkflowNodeStatus::WaitingApproval,
};
// A run that has ended; failed and completed_with_failures may still move
// on into their saga (may_move).
inline constexpr std::array kTerminalRunStates = {
    WorkflowRunState::Completed, WorkflowRunState::CompletedWithFailures, WorkflowRunState::Failed,
    WorkflowRunState::Cancelled, WorkflowRunState::Compensated,           WorkflowRunState::CompensationFailed,
};
// A run whose nodes may still start.
inline constexpr std::array kOpenRunStates = {
    WorkflowRunState::Pending,
    WorkflowRunState::Running,
    WorkflowRunState::Paused,
};

// Whether `s` is one of kClosedNodeStatuses.
bool is_closed(WorkflowNodeStatus s);
// Whether `s` is one of kUnstartedNodeStatuses.
bool is_unstarted(WorkflowNodeStatus s);
// Whether `s` is one of kSettledNodeStatuses.
bool is_settled(WorkflowNodeStatus s);
// Whether `s` is one of kTerminalRunStates.
bool is_terminal(WorkflowRunState s);
// Whether `s` is one of kOpenRunStates.
bool is_open(WorkflowRunState s);
// Whether a run in `from` may be written `to` (the diagram above). A stored
// name no state has reads as pending, so it may move.
bool may_move(WorkflowRunState from, WorkflowRunState to);
// The states from which a run may not move to `to`, in declaration order:
// what the stores' conditional writes compare the stored state against.
std::vector<WorkflowRunState> states_that_may_not_move_to(WorkflowRunState to);
// Every state outside kOpenRunStates, in declaration order: what a write
// that must land only in an open run compares the stored state against.
std::vector<WorkflowRunState> states_not_open();

}  // namespace orvane::workflows
