// Runs on every store: a run read with its nodes pairs them as they stood
// together, when a writer moves the run between the two reads, when none
// does, and when one keeps moving it.
#include "workflows/run_snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

// The test's store, with `between` run just before each node read: the
// moment a writer on another worker can change the run.
struct StoreWithAWriter {
  const WorkflowStore& store;
  std::function<void(int)> between;  // called with the node read's number, from 1
  mutable int run_reads = 0;
  mutable int node_reads = 0;

  Result<std::optional<WorkflowRun>> get_workflow_run(std::string_view id) const {
    ++run_reads;
    return store.get_workflow_run(id);
  }
  Result<std::vector<WorkflowNode>> get_workflow_nodes(std::string_view run_id) const {
    between(++node_reads);
    return store.get_workflow_nodes(run_id);
  }
};

class RunSnapshots : public WorkflowStoreCase {
 protected:
  // A saga that failed after its step "reserve" completed: its compensation
  // is due.
  void SetUp() override {
    WorkflowStoreCase::SetUp();
    if (HasFatalFailure()) return;
    WorkflowRun run = sample_run("r1", "d1");
    run.state = WorkflowRunState::Failed;
    ORVANE_OK(store().insert_workflow_run(run));
    WorkflowNode reserve = sample_node("r1", "reserve");
    reserve.status = WorkflowNodeStatus::Completed;
    reserve.job_id = "j-reserve";
    ORVANE_OK(store().insert_workflow_node(reserve));
  }

  // What the tracker's compensation writes, in its order: the run first,
  // then the node tied to its compensation job.
  void begin_compensation() const {
    ASSERT_TRUE(ORVANE_VALUE(store().set_workflow_run_state("r1", WorkflowRunState::Compensating, std::nullopt)));
    ORVANE_OK(store().set_workflow_node_compensation_job("r1", "reserve", "j-undo", 7));
  }

  RunSnapshot snapshot(StoreWithAWriter& reads) const {
    auto read = ORVANE_VALUE(read_run_snapshot(reads, "r1"));
    if (!read) throw std::runtime_error("the run was not found");
    return *std::move(read);
  }
};

// Regression: a run read as failed beside its node read a moment later as
// compensating looked like a failed saga with nothing to undo, so a caller
// waiting for the run's end stopped while its compensation ran.
TEST_P(RunSnapshots, ARunMovedBetweenTheReadsIsGivenWithTheNodesOfItsNewState) {
  StoreWithAWriter reads{store(), [&](int n) {
                           if (n == 1) begin_compensation();
                         }};
  const RunSnapshot s = snapshot(reads);
  EXPECT_EQ(as_str(s.run.state), "compensating");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(as_str(s.nodes[0].status), "compensating");
  EXPECT_EQ(s.nodes[0].compensation_job_id, "j-undo");
  EXPECT_EQ(reads.node_reads, 2);
}

TEST_P(RunSnapshots, ARunNobodyMovesIsReadInOneRound) {
  StoreWithAWriter reads{store(), [](int) {}};
  const RunSnapshot s = snapshot(reads);
  EXPECT_EQ(as_str(s.run.state), "failed");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(as_str(s.nodes[0].status), "completed");
  EXPECT_EQ((std::pair{reads.run_reads, reads.node_reads}), (std::pair{2, 1}));
}

TEST_P(RunSnapshots, ARunThatKeepsMovingIsGivenAfterABoundedNumberOfRounds) {
  ORVANE_OK(store().insert_workflow_run(sample_run("r2", "d1")));
  // A caller pausing and resuming it before every node read.
  StoreWithAWriter reads{store(), [&](int n) {
                           const auto to = n % 2 ? WorkflowRunState::Paused : WorkflowRunState::Running;
                           ASSERT_TRUE(ORVANE_VALUE(store().set_workflow_run_state("r2", to, std::nullopt)));
                         }};
  auto read = ORVANE_VALUE(read_run_snapshot(reads, "r2"));
  ASSERT_TRUE(read);
  EXPECT_EQ(reads.node_reads, kSnapshotRounds);
  // Its state as read after the last node read.
  EXPECT_EQ(as_str(read->run.state), kSnapshotRounds % 2 ? "paused" : "running");
}

TEST_P(RunSnapshots, NoRunIsNone) {
  StoreWithAWriter reads{store(), [](int) {}};
  EXPECT_EQ(ORVANE_VALUE(read_run_snapshot(reads, "missing")), std::nullopt);
  EXPECT_EQ(reads.node_reads, 0);
}

ORVANE_WORKFLOW_SUITE(RunSnapshots);

}  // namespace
}  // namespace orvane::workflows::testing
