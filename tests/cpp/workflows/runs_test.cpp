// Runs on every store: every field back, a run id in use refused, state and
// time writes without a report of a missing run, names no state has, child
// runs, and the parent check of a scoped store.
#include <gtest/gtest.h>

#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using WorkflowRuns = WorkflowStoreTest;

TEST_P(WorkflowRuns, ARunReadsBackWithEveryField) {
  const WorkflowStore store = backend().store();
  WorkflowRun r = sample_run("r1", "d1", 77);
  r.state = WorkflowRunState::Running;
  r.started_at = 5;
  r.completed_at = 6;
  r.error = "boom";
  r.parent_run_id = "p";
  r.parent_node_name = "sub";
  ORVANE_OK(store.insert_workflow_run(r));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r1")), r);
  // And with every optional field absent.
  const WorkflowRun bare{.id = "r2", .definition_id = "d1", .created_at = 1};
  ORVANE_OK(store.insert_workflow_run(bare));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r2")), bare);
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r3")), std::nullopt);
}

TEST_P(WorkflowRuns, ARunIdAlreadyInUseIsRefusedAndTheFirstRunStays) {
  const WorkflowStore store = backend().store();
  const WorkflowRun first = sample_run("r1", "d1");
  ORVANE_OK(store.insert_workflow_run(first));
  WorkflowRun second = sample_run("r1", "d2", 999);
  second.state = WorkflowRunState::Failed;
  EXPECT_FALSE(store.insert_workflow_run(second));
  // Whatever the scope of the second insert.
  EXPECT_FALSE(backend().store("a").insert_workflow_run(second));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r1")), first);
  EXPECT_EQ(backend().count_runs(), 1);
}

TEST_P(WorkflowRuns, StateWritesSetTheErrorOrClearItAndNeverReportAMissingRun) {
  const WorkflowStore store = backend().store();
  ORVANE_OK(store.insert_workflow_run(sample_run("r1", "d1")));
  ORVANE_OK(store.set_workflow_run_state("r1", WorkflowRunState::Failed, "it broke"));
  auto r = ORVANE_VALUE(store.get_workflow_run("r1"));
  EXPECT_EQ(r->state, WorkflowRunState::Failed);
  EXPECT_EQ(r->error, "it broke");
  ORVANE_OK(store.set_workflow_run_state("r1", WorkflowRunState::Running, std::nullopt));
  r = ORVANE_VALUE(store.get_workflow_run("r1"));
  EXPECT_EQ(r->state, WorkflowRunState::Running);
  EXPECT_EQ(r->error, std::nullopt);
  ORVANE_OK(store.set_workflow_run_completed_at("r1", 42));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r1"))->completed_at, 42);

  ORVANE_OK(store.set_workflow_run_state("nope", WorkflowRunState::Completed, std::nullopt));
  ORVANE_OK(store.set_workflow_run_completed_at("nope", 1));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("nope")), std::nullopt);
  // Regression: on Redis these writes left a hash with no id behind, which
  // every later read and listing failed on ("missing field 'id'").
  EXPECT_EQ(backend().count_runs(), 1);
  EXPECT_EQ(ORVANE_VALUE(store.list_workflow_runs(std::nullopt, std::nullopt, 10, 0)).size(), 1u);
}

TEST_P(WorkflowRuns, AStateChangeMovesTheRunBetweenTheStateListings) {
  const WorkflowStore store = backend().store();
  ORVANE_OK(store.insert_workflow_run(sample_run("r1", "d1")));
  ORVANE_OK(store.insert_workflow_run(sample_run("r2", "d1", 2)));
  auto in_state = [&](WorkflowRunState s) {
    std::vector<std::string> ids;
    for (const auto& r : ORVANE_VALUE(store.list_workflow_runs(std::nullopt, s, 10, 0))) ids.push_back(r.id);
    return ids;
  };
  ORVANE_OK(store.set_workflow_run_state("r1", WorkflowRunState::Running, std::nullopt));
  ORVANE_OK(store.set_workflow_run_state("r1", WorkflowRunState::Failed, "x"));
  // The same state again moves nothing.
  ORVANE_OK(store.set_workflow_run_state("r1", WorkflowRunState::Failed, std::nullopt));
  EXPECT_EQ(in_state(WorkflowRunState::Failed), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(in_state(WorkflowRunState::Running).empty());
  EXPECT_EQ(in_state(WorkflowRunState::Pending), (std::vector<std::string>{"r2"}));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r1"))->error, std::nullopt);
}

TEST_P(WorkflowRuns, AStoredStateNameNoStateHasReadsAsPending) {
  const WorkflowStore store = backend().store();
  WorkflowRun r = sample_run("r1", "d1");
  r.state = WorkflowRunState::Running;
  ORVANE_OK(store.insert_workflow_run(r));
  backend().overwrite_run_field("r1", "state", "Running");
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r1"))->state, WorkflowRunState::Pending);
  EXPECT_EQ(ORVANE_VALUE(store.list_workflow_runs(std::nullopt, std::nullopt, 10, 0)).at(0).state,
            WorkflowRunState::Pending);
}

TEST_P(WorkflowRuns, ChildRunsAreTheRunsNamingTheParent) {
  const WorkflowStore store = backend().store();
  ORVANE_OK(store.insert_workflow_run(sample_run("p", "d1")));
  for (const char* id : {"c1", "c2"}) {
    WorkflowRun c = sample_run(id, "d2");
    c.parent_run_id = "p";
    c.parent_node_name = "sub";
    ORVANE_OK(store.insert_workflow_run(c));
  }
  auto children = ORVANE_VALUE(store.get_child_workflow_runs("p"));
  std::vector<std::string> ids;
  for (const auto& c : children) ids.push_back(c.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(ORVANE_VALUE(store.get_child_workflow_runs("c1")).empty());
}

TEST_P(WorkflowRuns, AScopedStoreRefusesAParentOutsideItsScopeAndStoresNothing) {
  ORVANE_OK(backend().store("b").insert_workflow_run(sample_run("p", "d1")));
  const WorkflowStore a = backend().store("a");
  WorkflowRun child = sample_run("c", "d1");
  child.parent_run_id = "p";
  auto refused = a.insert_workflow_run(child);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "parent workflow run not found: p");
  EXPECT_EQ(ORVANE_VALUE(backend().store().get_workflow_run("c")), std::nullopt);
  EXPECT_EQ(backend().count_runs(), 1);
  // A parent in the scope is accepted; an unscoped store checks no parent.
  ORVANE_OK(a.insert_workflow_run(sample_run("p2", "d1")));
  child.parent_run_id = "p2";
  ORVANE_OK(a.insert_workflow_run(child));
  WorkflowRun orphan = sample_run("o", "d1");
  orphan.parent_run_id = "missing";
  ORVANE_OK(backend().store().insert_workflow_run(orphan));
}

ORVANE_WORKFLOW_SUITE(WorkflowRuns);

}  // namespace
}  // namespace orvane::workflows::testing
