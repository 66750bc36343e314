// The namespace scope on every store: a run belongs to the scope of the
// store that inserted it, a scoped store sees and changes only its own runs
// and their nodes, and a run stored without a namespace lies outside every
// scope.
#include <gtest/gtest.h>

#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using WorkflowScope = WorkflowStoreTest;

// The scope comes from the store and not from the record: both runs are built alike, and only the
// inserting store differs. No definition "d" is stored here, so inserting a run does not depend on
// one.
TEST_P(WorkflowScope, ARunCarriesTheScopeOfTheStoreThatInsertedIt) {
  ORVANE_OK(backend().store().insert_workflow_run(sample_run("free", "d")));
  ORVANE_OK(backend().store("a").insert_workflow_run(sample_run("in-a", "d")));
  EXPECT_EQ(backend().run_namespace("free"), std::nullopt);
  EXPECT_EQ(backend().run_namespace("in-a"), "a");
}

TEST_P(WorkflowScope, AScopedStoreSeesOnlyItsOwnRuns) {
  const WorkflowStore unscoped = backend().store();
  const WorkflowStore a = backend().store("a");
  const WorkflowStore b = backend().store("b");
  // The creation times 1, 2 and 3 fix the order of the unscoped list below, newest first: in-b,
  // in-a, free.
  ORVANE_OK(unscoped.insert_workflow_run(sample_run("free", "d", 1)));
  ORVANE_OK(a.insert_workflow_run(sample_run("in-a", "d", 2)));
  WorkflowRun child = sample_run("in-b", "d", 3);
  // The parent is never stored in this test. The child goes in through the unscoped store and is
  // then moved to scope b by writing the stored field directly.
  child.parent_run_id = "in-b-parent";
  ORVANE_OK(unscoped.insert_workflow_run(child));
  backend().overwrite_run_field("in-b", "namespace", "b");

  EXPECT_TRUE(ORVANE_VALUE(a.get_workflow_run("in-a")));
  // ORVANE_VALUE has already ruled out an error, so this tests the optional: a run outside the
  // scope reads as absent, just as an unknown id would.
  EXPECT_FALSE(ORVANE_VALUE(a.get_workflow_run("free")));
  EXPECT_FALSE(ORVANE_VALUE(a.get_workflow_run("in-b")));
  EXPECT_TRUE(ORVANE_VALUE(unscoped.get_workflow_run("in-b")));

  // Keeps the order of the runs, so the comparisons below check sorting as well as membership.
  auto listed = [](const std::vector<WorkflowRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(listed(ORVANE_VALUE(a.list_workflow_runs(std::nullopt, std::nullopt, 10, 0))),
            (std::vector<std::string>{"in-a"}));
  EXPECT_EQ(listed(ORVANE_VALUE(b.list_workflow_runs_after(std::nullopt, std::nullopt, 10, std::nullopt))),
            (std::vector<std::string>{"in-b"}));
  EXPECT_EQ(listed(ORVANE_VALUE(unscoped.list_workflow_runs(std::nullopt, std::nullopt, 10, 0))),
            (std::vector<std::string>{"in-b", "in-a", "free"}));
  EXPECT_TRUE(ORVANE_VALUE(a.get_child_workflow_runs("in-b-parent")).empty());
  EXPECT_EQ(ORVANE_VALUE(b.get_child_workflow_runs("in-b-parent")).size(), 1u);

  // Run writes from another scope change nothing and report nothing.
  ORVANE_OK(a.set_workflow_run_state("in-b", WorkflowRunState::Cancelled, "no"));
  ORVANE_OK(a.set_workflow_run_completed_at("in-b", 9));
  // Read through b, because a could not see the run whether or not its writes had taken effect.
  auto kept = ORVANE_VALUE(b.get_workflow_run("in-b"));
  EXPECT_EQ(kept->state, WorkflowRunState::Pending);
  EXPECT_EQ(kept->completed_at, std::nullopt);
}

// Without a scope the answer is false even for a run that does not exist. With one, only a run
// stored in that scope gives false; a missing run and a run of another scope both give true, so
// callers cannot tell them apart.
TEST_P(WorkflowScope, TheGuardAnswersWithoutALookupUnscopedAndTakesAMissingRunAsOutside) {
  ORVANE_OK(backend().store("a").insert_workflow_run(sample_run("in-a", "d")));
  EXPECT_FALSE(ORVANE_VALUE(backend().store().run_outside_scope("missing")));
  EXPECT_FALSE(ORVANE_VALUE(backend().store("a").run_outside_scope("in-a")));
  EXPECT_TRUE(ORVANE_VALUE(backend().store("a").run_outside_scope("missing")));
  EXPECT_TRUE(ORVANE_VALUE(backend().store("b").run_outside_scope("in-a")));
}

TEST_P(WorkflowScope, NodesOfARunOutsideTheScopeAreNeitherSeenNorChanged) {
  const WorkflowStore unscoped = backend().store();
  ORVANE_OK(unscoped.insert_workflow_run(sample_run("free", "d")));
  // The node is set to Running so that a Skipped or finished status written by the scoped store
  // would show in the final comparison. The prefix "p[" matches the child p[0] but not p itself,
  // which gives the prefix read a row to hide.
  WorkflowNode n = sample_node("free", "p");
  n.status = WorkflowNodeStatus::Running;
  ORVANE_OK(unscoped.insert_workflow_node(n));
  ORVANE_OK(unscoped.insert_workflow_node(sample_node("free", "p[0]")));

  const WorkflowStore a = backend().store("a");
  EXPECT_EQ(ORVANE_VALUE(a.get_workflow_node("free", "p")), std::nullopt);
  EXPECT_TRUE(ORVANE_VALUE(a.get_workflow_nodes("free")).empty());
  EXPECT_TRUE(ORVANE_VALUE(a.get_workflow_nodes_by_prefix("free", "p[")).empty());
  // A node status write outside the scope is an error with the text of a missing node, unlike the
  // run writes, which succeed silently. Finishing a fan-out parent takes a third way: success
  // carrying false.
  auto refused = a.set_workflow_node_status("free", "p", WorkflowNodeStatus::Skipped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "node 'p' not found in workflow run free");
  EXPECT_FALSE(ORVANE_VALUE(a.finish_fan_out_parent("free", "p", FanOutOutcome::Succeeded, std::nullopt, 1)));
  // The whole record is compared through the unscoped store, so a change to any compared field
  // fails the test, not only one to the status.
  EXPECT_EQ(ORVANE_VALUE(unscoped.get_workflow_node("free", "p")), n);

  // An insert is refused over the run rather than the node, so the error names the run id.
  auto insert = a.insert_workflow_node(sample_node("free", "q"));
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().message(), "workflow run not found: free");
}

TEST_P(WorkflowScope, ANodeListWithOneRunOutsideTheScopeStoresNone) {
  const WorkflowStore a = backend().store("a");
  ORVANE_OK(a.insert_workflow_run(sample_run("in-a", "d")));
  // The acceptable node comes first on purpose: a store that wrote nodes while checking them would
  // leave x behind, and the count of 0 below would fail.
  auto refused = a.insert_workflow_nodes({sample_node("in-a", "x"), sample_node("elsewhere", "y")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "workflow run not found: elsewhere");
  EXPECT_EQ(backend().count_nodes(), 0);
}

// The tests reach stored data through backend helpers such as run_namespace and count_nodes
// instead of SQL text, so the suite needs no restriction to SQL backends.
ORVANE_WORKFLOW_SUITE(WorkflowScope);

}  // namespace
}  // namespace orvane::workflows::testing
