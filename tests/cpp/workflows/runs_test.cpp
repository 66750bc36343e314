// Runs on every store: every field back, a run id in use refused, state and
// time writes without a report of a missing run, the state moves a run may
// and may not make (also against racing writers), names no state has, child
// runs, and the parent check of a scoped store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <set>
#include <thread>
#include <utility>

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
  EXPECT_TRUE(ORVANE_VALUE(store.set_workflow_run_state("r1", WorkflowRunState::Running, "it broke")));
  auto r = ORVANE_VALUE(store.get_workflow_run("r1"));
  EXPECT_EQ(r->state, WorkflowRunState::Running);
  EXPECT_EQ(r->error, "it broke");
  EXPECT_TRUE(ORVANE_VALUE(store.set_workflow_run_state("r1", WorkflowRunState::Failed, std::nullopt)));
  r = ORVANE_VALUE(store.get_workflow_run("r1"));
  EXPECT_EQ(r->state, WorkflowRunState::Failed);
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(r->completed_at, std::nullopt);  // a write without a time keeps the stored one
  ORVANE_OK(store.set_workflow_run_completed_at("r1", 42));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r1"))->completed_at, 42);

  EXPECT_FALSE(ORVANE_VALUE(store.set_workflow_run_state("nope", WorkflowRunState::Completed, std::nullopt, 7)));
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
  // The same state again moves nothing between the listings.
  ORVANE_OK(store.set_workflow_run_state("r1", WorkflowRunState::Running, "y"));
  ORVANE_OK(store.set_workflow_run_state("r1", WorkflowRunState::Failed, "x"));
  // A refused write moves nothing either.
  ORVANE_OK(store.set_workflow_run_state("r1", WorkflowRunState::Running, std::nullopt));
  EXPECT_EQ(in_state(WorkflowRunState::Failed), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(in_state(WorkflowRunState::Running).empty());
  EXPECT_EQ(in_state(WorkflowRunState::Pending), (std::vector<std::string>{"r2"}));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r1"))->error, "x");
}

// The moves a run may make, written out: every state once as the stored one
// and once as the target. Open runs move anywhere; a compensating run only on
// in its saga or to cancelled; failed and completed_with_failures only into
// the saga (failed also to its relabel); the other ends never.
bool allowed(WorkflowRunState from, WorkflowRunState to) {
  using S = WorkflowRunState;
  static const std::set<std::pair<S, S>> moves = {
      {S::Compensating, S::Compensating},
      {S::Compensating, S::Compensated},
      {S::Compensating, S::CompensationFailed},
      {S::Compensating, S::Cancelled},
      {S::Failed, S::Compensating},
      {S::Failed, S::CompletedWithFailures},
      {S::CompletedWithFailures, S::Compensating},
  };
  return from == S::Pending || from == S::Running || from == S::Paused || moves.contains({from, to});
}

constexpr WorkflowRunState kAllStates[] = {
    WorkflowRunState::Pending,
    WorkflowRunState::Running,
    WorkflowRunState::Paused,
    WorkflowRunState::Completed,
    WorkflowRunState::CompletedWithFailures,
    WorkflowRunState::Failed,
    WorkflowRunState::Cancelled,
    WorkflowRunState::Compensating,
    WorkflowRunState::Compensated,
    WorkflowRunState::CompensationFailed,
};

// Regression: a run cancelled while a node's job ran was finished completed
// (or failed, and then compensated) when that job ended: every state write
// was unconditional, so an ended run could be reopened by any late writer.
TEST_P(WorkflowRuns, ARunMovesOnlyWhereItsStateLetsItAndARefusedWriteChangesNothing) {
  const WorkflowStore store = backend().store();
  std::map<WorkflowRunState, std::vector<std::string>> expected_listing;
  for (const WorkflowRunState from : kAllStates) {
    for (const WorkflowRunState to : kAllStates) {
      const std::string id = fmt::format("{}-to-{}", as_str(from), as_str(to));
      WorkflowRun run = sample_run(id, "d1");
      run.state = from;
      run.error = "before";
      run.completed_at = 5;
      ORVANE_OK(store.insert_workflow_run(run));
      const bool moved = allowed(from, to);
      EXPECT_EQ(ORVANE_VALUE(store.set_workflow_run_state(id, to, "after", 9)), moved) << id;
      const auto stored = ORVANE_VALUE(store.get_workflow_run(id));
      ASSERT_TRUE(stored) << id;
      EXPECT_EQ(stored->state, moved ? to : from) << id;
      EXPECT_EQ(stored->error, moved ? "after" : "before") << id;
      EXPECT_EQ(stored->completed_at, moved ? 9 : 5) << id;
      expected_listing[stored->state].push_back(id);
    }
  }
  // The state listings (Redis: the state indexes) follow the stored states.
  for (const WorkflowRunState state : kAllStates) {
    std::vector<std::string> ids;
    for (const auto& r : ORVANE_VALUE(store.list_workflow_runs(std::nullopt, state, 500, 0))) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = expected_listing[state];
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << as_str(state);
  }
}

TEST_P(WorkflowRuns, AStoredStateNameNoStateHasMovesAsAPendingRunDoes) {
  const WorkflowStore store = backend().store();
  ORVANE_OK(store.insert_workflow_run(sample_run("r1", "d1")));
  backend().overwrite_run_field("r1", "state", "Cancelled");
  EXPECT_TRUE(ORVANE_VALUE(store.set_workflow_run_state("r1", WorkflowRunState::Completed, std::nullopt, 3)));
  EXPECT_EQ(ORVANE_VALUE(store.get_workflow_run("r1"))->state, WorkflowRunState::Completed);
}

TEST_P(WorkflowRuns, OfWritersRacingToEndOneRunExactlyOneIsWritten) {
  // A cancel against two late finishers, each on its own connection: the
  // test of the stored state and the write are one step, so the first to
  // arrive ends the run and the others find it ended.
  constexpr WorkflowRunState kEnds[] = {WorkflowRunState::Cancelled, WorkflowRunState::Completed,
                                        WorkflowRunState::Failed};
  constexpr int kThreads = 6;
  const WorkflowStore store = backend().store();
  for (int round = 0; round < 10; ++round) {
    const std::string id = "race-" + std::to_string(round);
    WorkflowRun run = sample_run(id, "d1");
    run.state = WorkflowRunState::Running;
    ORVANE_OK(store.insert_workflow_run(run));
    std::atomic<int> written = 0;
    std::atomic<int> winner = -1;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, copy = store] {
        start.arrive_and_wait();
        auto done = copy.set_workflow_run_state(id, kEnds[t % 3], std::to_string(t), t);
        if (done && *done) {
          written.fetch_add(1);
          winner.store(t);
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(written.load(), 1) << id;
    const auto stored = ORVANE_VALUE(store.get_workflow_run(id));
    EXPECT_EQ(stored->state, kEnds[winner.load() % 3]);
    EXPECT_EQ(stored->error, std::to_string(winner.load()));
    EXPECT_EQ(stored->completed_at, winner.load());
  }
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
