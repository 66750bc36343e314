// The guarded finish of a fan-out parent on every store: what each outcome
// writes, the closed statuses it leaves alone, and exactly one winner among
// concurrent finishers.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using S = WorkflowNodeStatus;

class WorkflowFanOut : public WorkflowStoreCase {
 protected:
  void SetUp() override {
    WorkflowStoreCase::SetUp();
    if (HasFatalFailure()) return;
    ORVANE_OK(store().insert_workflow_run(sample_run("r1", "d1")));
  }
  void add(std::string name, S status, std::optional<std::string> error = std::nullopt) const {
    WorkflowNode n = sample_node("r1", std::move(name));
    n.status = status;
    n.error = std::move(error);
    ORVANE_OK(store().insert_workflow_node(n));
  }
  WorkflowNode node(std::string_view name) const { return *ORVANE_VALUE(store().get_workflow_node("r1", name)); }
};

TEST_P(WorkflowFanOut, ASucceededFinishCompletesTheParentOnceAndSettlesItsError) {
  add("p", S::Running, "earlier");
  EXPECT_TRUE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "p", FanOutOutcome::Succeeded, "ignored", 7)));
  WorkflowNode n = node("p");
  EXPECT_EQ(n.status, S::Completed);
  EXPECT_EQ(n.completed_at, 7);
  // The SQL stores keep an earlier error; Redis removes it.
  EXPECT_EQ(n.error, backend().has_sql() ? std::optional<std::string>("earlier") : std::nullopt);
  EXPECT_FALSE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "p", FanOutOutcome::Failed, "late", 8)));
  EXPECT_EQ(node("p"), n);
}

TEST_P(WorkflowFanOut, AFailedFinishStoresTheGivenErrorOrTheFixedOneAndNoTime) {
  add("p", S::Running);
  add("q", S::Pending);
  EXPECT_TRUE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "p", FanOutOutcome::Failed, std::nullopt, 7)));
  EXPECT_EQ(node("p").status, S::Failed);
  EXPECT_EQ(node("p").error, "fan-out child failed");
  EXPECT_EQ(node("p").completed_at, std::nullopt);
  EXPECT_TRUE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "q", FanOutOutcome::Failed, "child 2 broke", 7)));
  EXPECT_EQ(node("q").error, "child 2 broke");
}

TEST_P(WorkflowFanOut, ClosedParentsAndMissingNodesAreLeftAsTheyAre) {
  for (S closed : {S::Completed, S::Failed, S::Skipped, S::CacheHit}) {
    const std::string name = std::string(as_str(closed));
    add(name, closed);
    EXPECT_FALSE(ORVANE_VALUE(store().finish_fan_out_parent("r1", name, FanOutOutcome::Succeeded, std::nullopt, 7)))
        << name;
    EXPECT_EQ(node(name).status, closed);
    EXPECT_EQ(node(name).completed_at, std::nullopt);
  }
  // Not closed, so finished: compensated parents and those waiting.
  for (S open : {S::Pending, S::WaitingApproval, S::Compensating, S::Compensated}) {
    const std::string name = std::string(as_str(open));
    add(name, open);
    EXPECT_TRUE(ORVANE_VALUE(store().finish_fan_out_parent("r1", name, FanOutOutcome::Succeeded, std::nullopt, 7)))
        << name;
  }
  EXPECT_FALSE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "missing", FanOutOutcome::Succeeded, std::nullopt, 7)));
  EXPECT_FALSE(ORVANE_VALUE(store().finish_fan_out_parent("r9", "pending", FanOutOutcome::Failed, std::nullopt, 7)));
}

TEST_P(WorkflowFanOut, OfConcurrentFinishersExactlyOneWins) {
  constexpr int kThreads = 8;
  constexpr int kParents = 12;
  for (int p = 0; p < kParents; ++p) add("p" + std::to_string(p), S::Running);
  for (int p = 0; p < kParents; ++p) {
    const std::string name = "p" + std::to_string(p);
    std::atomic<int> winners = 0;
    std::atomic<int> failures = 0;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, copy = store()] {
        start.arrive_and_wait();
        const auto outcome = t % 2 ? FanOutOutcome::Succeeded : FanOutOutcome::Failed;
        auto won = copy.finish_fan_out_parent("r1", name, outcome, std::nullopt, 100 + t);
        if (!won) {
          failures.fetch_add(1);
        } else if (*won) {
          winners.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << name;
    EXPECT_EQ(winners.load(), 1) << name;
    const S status = node(name).status;
    EXPECT_TRUE(status == S::Completed || status == S::Failed) << name;
  }
}

ORVANE_WORKFLOW_SUITE(WorkflowFanOut);

}  // namespace
}  // namespace orvane::workflows::testing
