// The guarded finish of a fan-out parent on every store: what each outcome
// writes, the closed statuses it leaves alone, and exactly one winner among
// concurrent finishers.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using S = WorkflowNodeStatus;

// Gives each test a run r1 to hang its nodes on; the helpers below write and read nodes of that
// run only.
class WorkflowFanOut : public WorkflowStoreCase {
 protected:
  void SetUp() override {
    WorkflowStoreCase::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the insert would go on with a setup that failed.
    if (HasFatalFailure()) return;
    ORVANE_OK(store().insert_workflow_run(sample_run("r1", "d1")));
  }
  // Stores the node directly in the wanted status, so a test can start from any status without
  // walking through the transitions that lead to it.
  void add(std::string name, S status, std::optional<std::string> error = std::nullopt) const {
    WorkflowNode n = sample_node("r1", std::move(name));
    n.status = status;
    n.error = std::move(error);
    ORVANE_OK(store().insert_workflow_node(n));
  }
  // The optional is dereferenced unchecked, so the node must have been added first.
  WorkflowNode node(std::string_view name) const { return *ORVANE_VALUE(store().get_workflow_node("r1", name)); }
};

TEST_P(WorkflowFanOut, ASucceededFinishCompletesTheParentOnceAndSettlesItsError) {
  add("p", S::Running, "earlier");
  // A success writes the time 7 to completed_at, but the error text passed along is not stored.
  EXPECT_TRUE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "p", FanOutOutcome::Succeeded, "ignored", 7)));
  WorkflowNode n = node("p");
  EXPECT_EQ(n.status, S::Completed);
  EXPECT_EQ(n.completed_at, 7);
  // The SQL stores keep an earlier error; Redis removes it.
  EXPECT_EQ(n.error, backend().has_sql() ? std::optional<std::string>("earlier") : std::nullopt);
  // The parent is Completed by now, so this finish answers false. Comparing the whole node then
  // shows that neither the status, the error "late" nor the time 8 got through.
  EXPECT_FALSE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "p", FanOutOutcome::Failed, "late", 8)));
  EXPECT_EQ(node("p"), n);
}

TEST_P(WorkflowFanOut, AFailedFinishStoresTheGivenErrorOrTheFixedOneAndNoTime) {
  add("p", S::Running);
  // A parent that never ran can be finished as well: Pending is not a closed status.
  add("q", S::Pending);
  EXPECT_TRUE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "p", FanOutOutcome::Failed, std::nullopt, 7)));
  EXPECT_EQ(node("p").status, S::Failed);
  EXPECT_EQ(node("p").error, "fan-out child failed");
  // The time 7 was passed here too, but only a success records it.
  EXPECT_EQ(node("p").completed_at, std::nullopt);
  EXPECT_TRUE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "q", FanOutOutcome::Failed, "child 2 broke", 7)));
  EXPECT_EQ(node("q").error, "child 2 broke");
}

TEST_P(WorkflowFanOut, ClosedParentsAndMissingNodesAreLeftAsTheyAre) {
  for (S closed : {S::Completed, S::Failed, S::Skipped, S::CacheHit}) {
    // The status text doubles as the node name, so each status gets a node of its own within r1.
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
  // A missing node or a missing run answers false like a lost race, not with an error.
  EXPECT_FALSE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "missing", FanOutOutcome::Succeeded, std::nullopt, 7)));
  EXPECT_FALSE(ORVANE_VALUE(store().finish_fan_out_parent("r9", "pending", FanOutOutcome::Failed, std::nullopt, 7)));
}

TEST_P(WorkflowFanOut, OfConcurrentFinishersExactlyOneWins) {
  constexpr int kThreads = 8;
  // The race is repeated on twelve parents, since a single round could pass by lucky timing.
  constexpr int kParents = 12;
  for (int p = 0; p < kParents; ++p) add("p" + std::to_string(p), S::Running);
  for (int p = 0; p < kParents; ++p) {
    const std::string name = "p" + std::to_string(p);
    std::atomic<int> winners = 0;
    std::atomic<int> failures = 0;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The name and the counters are captured by reference, which holds because the threads are
      // joined before this round's scope ends.
      threads.emplace_back([&, t, copy = store()] {
        start.arrive_and_wait();
        // Odd threads report success and even ones failure, four of each, so the winner's outcome
        // is open and the check below accepts either status.
        const auto outcome = t % 2 ? FanOutOutcome::Succeeded : FanOutOutcome::Failed;
        auto won = copy.finish_fan_out_parent("r1", name, outcome, std::nullopt, 100 + t);
        // The result has two layers: an error means the call itself failed, while false inside a
        // good result means another thread won. Losing must not surface as an error.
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

// ---- The parent's number of settled children ----------------------------------------

// A parent with `n` pending children p[0].. and its count written.
class WorkflowFanOutProgress : public WorkflowFanOut {
 protected:
  // The children are stored before the count is written. All start Pending, so the settled number
  // begins at 0.
  void expand(int n) const {
    add("p", S::Running);
    std::vector<WorkflowNode> children;
    for (int i = 0; i < n; ++i) {
      children.push_back(sample_node("r1", "p[" + std::to_string(i) + "]"));
      children.back().status = S::Pending;
    }
    ORVANE_OK(store().insert_workflow_nodes(children));
    ORVANE_OK(store().set_workflow_node_fan_out_count("r1", "p", n));
  }
  // By default this reads the number kept on the parent; with recount it is counted anew from the
  // children. It throws when there is no progress because a fatal assertion cannot be used in a
  // function that returns a value.
  int32_t settled(bool recount = false) const {
    auto progress = ORVANE_VALUE(store().fan_out_progress("r1", "p", recount));
    if (!progress) throw std::runtime_error("no progress for p");
    return progress->settled;
  }
};

TEST_P(WorkflowFanOutProgress, EveryStatusWriteOfAChildMovesItsParentsNumberInTheSameStep) {
  expand(3);
  EXPECT_EQ(ORVANE_VALUE(store().fan_out_progress("r1", "p", false))->count, 3);
  EXPECT_EQ(settled(), 0);
  struct Step {
    const char* what;
    std::function<void()> write;
    int32_t settled;
  };
  // The steps build on each other, and each number is the total after its write. p[0] settles once
  // (1) and completing it again adds nothing. p[1] fails (2), stays settled as Skipped (2), then
  // reopens (1). Skipping p[2] gives 2, the skip of the running p[1] is refused, and completing
  // p[1] gives 3.
  const Step steps[] = {
      {"running", [&] { ORVANE_OK(store().set_workflow_node_running("r1", "p[0]", 1)); }, 0},
      {"completed", [&] { ORVANE_OK(store().complete_workflow_node("r1", "p[0]", 2, std::nullopt)); }, 1},
      {"completed again", [&] { ORVANE_OK(store().complete_workflow_node("r1", "p[0]", 3, std::nullopt)); }, 1},
      {"failed", [&] { ORVANE_OK(store().fail_workflow_node("r1", "p[1]", "boom")); }, 2},
      {"failed to skipped", [&] { ORVANE_OK(store().set_workflow_node_status("r1", "p[1]", S::Skipped)); }, 2},
      {"back to running", [&] { ORVANE_OK(store().set_workflow_node_status("r1", "p[1]", S::Running)); }, 1},
      {"skipped unstarted", [&] { EXPECT_TRUE(ORVANE_VALUE(store().skip_unstarted_workflow_node("r1", "p[2]"))); }, 2},
      {"skip refused", [&] { EXPECT_FALSE(ORVANE_VALUE(store().skip_unstarted_workflow_node("r1", "p[1]"))); }, 2},
      {"completed last", [&] { ORVANE_OK(store().complete_workflow_node("r1", "p[1]", 4, std::nullopt)); }, 3},
  };
  for (const Step& step : steps) {
    step.write();
    // Read without a recount, so the write itself must have moved the number.
    EXPECT_EQ(settled(), step.settled) << step.what;
  }
  // A node that only looks like a child, of a parent that is not there,
  // and the parent's own moves count nothing.
  add("q[0]", S::Pending);
  ORVANE_OK(store().complete_workflow_node("r1", "q[0]", 5, std::nullopt));
  EXPECT_TRUE(ORVANE_VALUE(store().finish_fan_out_parent("r1", "p", FanOutOutcome::Succeeded, std::nullopt, 6)));
  EXPECT_EQ(settled(), 3);
  // The recount agrees with the kept number, so the writes above did not let it drift.
  EXPECT_EQ(settled(true), 3);
}

TEST_P(WorkflowFanOutProgress, AChildStoredSettledIsCountedAndAParentWithoutACountHasNoProgress) {
  add("p", S::Running);
  EXPECT_FALSE(ORVANE_VALUE(store().fan_out_progress("r1", "p", false)));
  WorkflowNode done = sample_node("r1", "p[0]");
  done.status = S::Completed;
  WorkflowNode open = sample_node("r1", "p[1]");
  open.status = S::Pending;
  ORVANE_OK(store().insert_workflow_nodes({done, open}));
  // Having children is not enough: there is no progress until the count is written.
  EXPECT_FALSE(ORVANE_VALUE(store().fan_out_progress("r1", "p", false)));
  ORVANE_OK(store().set_workflow_node_fan_out_count("r1", "p", 2));
  // p[0] was stored as Completed before the parent had a count, and no status write followed, yet
  // it is counted: 1 of 2.
  EXPECT_EQ(settled(), 1);
  EXPECT_FALSE(ORVANE_VALUE(store().fan_out_progress("r1", "missing", false)));
  // From another scope the parent looks missing: an empty optional, not an error.
  EXPECT_FALSE(ORVANE_VALUE(backend().store("elsewhere").fan_out_progress("r1", "p", false)));
}

// A parent expanded by a build that kept no number (the field absent) has it
// counted from its children once, then kept by the writes as any other.
TEST_P(WorkflowFanOutProgress, AParentWithoutTheNumberIsCountedOnceFromItsChildren) {
  expand(4);
  ORVANE_OK(store().complete_workflow_node("r1", "p[0]", 1, std::nullopt));
  ORVANE_OK(store().fail_workflow_node("r1", "p[1]", "boom"));
  backend().clear_node_field("r1", "p", "fan_out_settled");
  // Writes meanwhile leave an absent number absent.
  ORVANE_OK(store().complete_workflow_node("r1", "p[2]", 2, std::nullopt));
  // The first read finds no number and counts the children: p[0] and p[2] completed, p[1] failed,
  // so 3. Had the write to p[2] started a number from nothing, this would read 1.
  EXPECT_EQ(settled(), 3);
  // The number is present again after that read, so this write moves it from 3 to 4.
  ORVANE_OK(store().complete_workflow_node("r1", "p[3]", 3, std::nullopt));
  EXPECT_EQ(settled(), 4);
  // A number gone wrong (a writer that kept none) is mended by a recount.
  backend().overwrite_node_field("r1", "p", "fan_out_settled", "1");
  // A plain read returns the stored number as it is, even when it disagrees with the children;
  // only the recount looks at them and finds 4.
  EXPECT_EQ(settled(), 1);
  EXPECT_EQ(settled(true), 4);
}

// GoogleTest does not run a base fixture's tests again for a derived one, so both suites are
// named.
ORVANE_WORKFLOW_SUITE(WorkflowFanOut);
ORVANE_WORKFLOW_SUITE(WorkflowFanOutProgress);

}  // namespace
}  // namespace orvane::workflows::testing
