// Stored names of run states and node statuses, their strict reading, the
// lenient reading of stored rows, and the sets operations test.
#include "workflows/states.hpp"

#include <gtest/gtest.h>

namespace orvane::workflows {
namespace {

TEST(WorkflowStates, EveryStateAndStatusRoundTripsThroughItsStoredName) {
  // The loops cast 0 to 9 to the enum, so both arrays must list names in enumerator order: index 3
  // has to be "completed" in the first. A new state needs an array entry and a higher loop bound.
  const char* runs[] = {"pending", "running",   "paused",       "completed",   "completed_with_failures",
                        "failed",  "cancelled", "compensating", "compensated", "compensation_failed"};
  for (int i = 0; i < 10; ++i) {
    const auto s = static_cast<WorkflowRunState>(i);
    EXPECT_EQ(as_str(s), runs[i]);
    EXPECT_EQ(parse_run_state(runs[i]), s);
  }
  const char* nodes[] = {"pending",          "running",   "completed",    "failed",      "skipped",
                         "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed"};
  for (int i = 0; i < 10; ++i) {
    const auto s = static_cast<WorkflowNodeStatus>(i);
    EXPECT_EQ(as_str(s), nodes[i]);
    EXPECT_EQ(parse_node_status(nodes[i]), s);
  }
}

TEST(WorkflowStates, ParsingIsExactAndKeepsTheTwoVocabulariesApart) {
  // Case and surrounding spaces count, and empty text is no name: nothing is folded or trimmed
  // before the comparison.
  for (const char* text : {"Completed", " completed", "COMPLETED", "completed ", ""}) {
    EXPECT_EQ(parse_run_state(text), std::nullopt) << text;
    EXPECT_EQ(parse_node_status(text), std::nullopt) << text;
  }
  // Each vocabulary has names the other lacks. A name from the wrong one gives nullopt here, not
  // the Pending fallback that the stored_ functions use.
  EXPECT_EQ(parse_node_status("cache_hit"), WorkflowNodeStatus::CacheHit);
  EXPECT_EQ(parse_run_state("cache_hit"), std::nullopt);
  EXPECT_EQ(parse_run_state("paused"), WorkflowRunState::Paused);
  EXPECT_EQ(parse_node_status("paused"), std::nullopt);
  EXPECT_EQ(parse_node_status("completed_with_failures"), std::nullopt);
}

TEST(WorkflowStates, AStoredNameNoStateHasReadsAsPending) {
  // The lenient functions replace only names they do not know; the last check shows that a known
  // name still gives its own state.
  EXPECT_EQ(stored_node_status("done"), WorkflowNodeStatus::Pending);
  EXPECT_EQ(stored_run_state(""), WorkflowRunState::Pending);
  EXPECT_EQ(stored_run_state("failed"), WorkflowRunState::Failed);
}

TEST(WorkflowStates, ClosedSettledAndTerminalSets) {
  using S = WorkflowNodeStatus;
  // Each pair is closed, then settled. Every closed status is also settled, but Compensated and
  // CompensationFailed are settled without being closed, so the two tests cannot stand in for each
  // other. Compensating is neither, as its work is still under way.
  const std::pair<S, std::pair<bool, bool>> nodes[] = {
      {S::Pending, {false, false}},    {S::Running, {false, false}},
      {S::Completed, {true, true}},    {S::Failed, {true, true}},
      {S::Skipped, {true, true}},      {S::WaitingApproval, {false, false}},
      {S::CacheHit, {true, true}},     {S::Compensating, {false, false}},
      {S::Compensated, {false, true}}, {S::CompensationFailed, {false, true}},
  };
  for (const auto& [s, sets] : nodes) {
    EXPECT_EQ(is_closed(s), sets.first) << as_str(s);
    EXPECT_EQ(is_settled(s), sets.second) << as_str(s);
  }
  using R = WorkflowRunState;
  // The six terminal states are the same ones the run state UPDATE excludes in its NOT IN list, so
  // the two have to change together. With the four below they cover all ten states.
  for (R r : {R::Completed, R::CompletedWithFailures, R::Failed, R::Cancelled, R::Compensated, R::CompensationFailed})
    EXPECT_TRUE(is_terminal(r)) << as_str(r);
  for (R r : {R::Pending, R::Running, R::Paused, R::Compensating}) EXPECT_FALSE(is_terminal(r)) << as_str(r);
}

}  // namespace
}  // namespace orvane::workflows
