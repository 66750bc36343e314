// Stored names of run states and node statuses, one table each.
// Thread-safety: pure functions over constant tables.
#include "workflows/states.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace orvane::workflows {
namespace {

// Translates run states and node statuses to and from their stored names, and answers which sets a
// state belongs to and which moves a run may make. An enumerator's number is its index in the name
// table, so both must keep the same order: as_str() indexes the table, the parsers turn a found
// index back into an enumerator, and the two functions returning lists walk the indexes to try
// each run state.
constexpr std::array<std::string_view, 10> kRunStateNames = {
    "pending", "running",   "paused",       "completed",   "completed_with_failures",
    "failed",  "cancelled", "compensating", "compensated", "compensation_failed",
};

// Not interchangeable with the run table: "completed" is index 2 here but 3 there.
constexpr std::array<std::string_view, 10> kNodeStatusNames = {
    "pending",          "running",   "completed",    "failed",      "skipped",
    "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed",
};

template <class E, size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E, size_t N>
bool listed(const std::array<E, N>& set, E value) {
  return std::ranges::find(set, value) != set.end();
}

}  // namespace

// at() throws std::out_of_range for a number beyond the table instead of reading past it.
std::string_view as_str(WorkflowRunState s) { return kRunStateNames.at(static_cast<size_t>(s)); }
std::string_view as_str(WorkflowNodeStatus s) { return kNodeStatusNames.at(static_cast<size_t>(s)); }

std::optional<WorkflowRunState> parse_run_state(std::string_view text) {
  return find_name<WorkflowRunState>(kRunStateNames, text);
}
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text) {
  return find_name<WorkflowNodeStatus>(kNodeStatusNames, text);
}

WorkflowRunState stored_run_state(std::string_view text) {
  return parse_run_state(text).value_or(WorkflowRunState::Pending);
}
WorkflowNodeStatus stored_node_status(std::string_view text) {
  return parse_node_status(text).value_or(WorkflowNodeStatus::Pending);
}

bool is_closed(WorkflowNodeStatus s) { return listed(kClosedNodeStatuses, s); }
bool is_settled(WorkflowNodeStatus s) { return listed(kSettledNodeStatuses, s); }
bool is_unstarted(WorkflowNodeStatus s) { return listed(kUnstartedNodeStatuses, s); }
bool is_terminal(WorkflowRunState s) { return listed(kTerminalRunStates, s); }
bool is_open(WorkflowRunState s) { return listed(kOpenRunStates, s); }

bool may_move(WorkflowRunState from, WorkflowRunState to) {
  using S = WorkflowRunState;
  switch (from) {
    case S::Pending:
    case S::Running:
    case S::Paused:
      return true;
    case S::Compensating:
      return to == S::Compensating || to == S::Compensated || to == S::CompensationFailed || to == S::Cancelled;
    case S::Failed:
      // The relabel and the saga are the ways out of failed; a late write of failed over failed is
      // refused as well.
      return to == S::CompletedWithFailures || to == S::Compensating;
    case S::CompletedWithFailures:
      return to == S::Compensating;
    case S::Completed:
    case S::Cancelled:
    case S::Compensated:
    case S::CompensationFailed:
      return false;
  }
  // Reached only by a value that is no enumerator; such a run may not move.
  return false;
}

// Asks may_move() about each state, so the list cannot drift from the rule. For Compensating it
// holds Completed, Cancelled, Compensated and CompensationFailed.
std::vector<WorkflowRunState> states_that_may_not_move_to(WorkflowRunState to) {
  std::vector<WorkflowRunState> out;
  // The name table's size stands for the number of states, so a state without a name there would
  // be left out.
  for (size_t i = 0; i < kRunStateNames.size(); ++i) {
    const auto from = static_cast<WorkflowRunState>(i);
    if (!may_move(from, to)) out.push_back(from);
  }
  return out;
}

std::vector<WorkflowRunState> states_not_open() {
  std::vector<WorkflowRunState> out;
  for (size_t i = 0; i < kRunStateNames.size(); ++i) {
    const auto state = static_cast<WorkflowRunState>(i);
    if (!is_open(state)) out.push_back(state);
  }
  return out;
}

}  // namespace orvane::workflows
