// Nodes on every store: every field back, each update with its fields, the
// node-not-found refusal of every update, the all-or-nothing multi-node
// insert (inside a caller's transaction too), the guarded moves of a node (at
// its job's start, a gate to waiting, a fail-fast skip, a gate's decision in
// an open run only, under two deciders at once), and the exact-prefix lookup
// of fan-out children.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

#include "workflows/samples.hpp"
#include "workflows/sql_common/sql_store.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using S = WorkflowNodeStatus;

class WorkflowNodes : public WorkflowStoreCase {
 protected:
  void SetUp() override {
    WorkflowStoreCase::SetUp();
    if (HasFatalFailure()) return;
    ORVANE_OK(store().insert_workflow_run(sample_run("r1", "d1")));
  }
  WorkflowNode node(std::string_view name) const {
    auto n = ORVANE_VALUE(store().get_workflow_node("r1", name));
    if (!n) throw std::runtime_error("no node " + std::string(name));
    return *n;
  }
  std::vector<std::string> names(const std::vector<WorkflowNode>& nodes) const {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.node_name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(WorkflowNodes, ANodeReadsBackWithEveryField) {
  WorkflowNode n = sample_node("r1", "a");
  n.job_id = "j";
  n.status = S::CompensationFailed;
  n.result_hash = "h";
  n.fan_out_count = 3;
  n.started_at = 1;
  n.completed_at = 2;
  n.error = "e";
  n.compensation_job_id = "cj";
  n.compensation_started_at = 3;
  n.compensation_completed_at = 4;
  n.compensation_error = "ce";
  ORVANE_OK(store().insert_workflow_node(n));
  EXPECT_EQ(node("a"), n);
  const WorkflowNode bare = sample_node("r1", "b");
  ORVANE_OK(store().insert_workflow_node(bare));
  EXPECT_EQ(node("b"), bare);
  EXPECT_EQ(ORVANE_VALUE(store().get_workflow_node("r1", "c")), std::nullopt);
  EXPECT_EQ(names(ORVANE_VALUE(store().get_workflow_nodes("r1"))), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ORVANE_VALUE(store().get_workflow_nodes("r2")).empty());
}

TEST_P(WorkflowNodes, EachUpdateWritesItsFieldsAndLeavesTheOthers) {
  ORVANE_OK(store().insert_workflow_node(sample_node("r1", "a")));
  ORVANE_OK(store().set_workflow_node_job("r1", "a", "j1"));
  ORVANE_OK(store().set_workflow_node_running("r1", "a", 10));
  WorkflowNode n = node("a");
  EXPECT_EQ(n.job_id, "j1");
  EXPECT_EQ(n.status, S::Running);
  EXPECT_EQ(n.started_at, 10);

  ORVANE_OK(store().complete_workflow_node("r1", "a", 20, "hash"));
  n = node("a");
  EXPECT_EQ(n.status, S::Completed);
  EXPECT_EQ(n.completed_at, 20);
  EXPECT_EQ(n.result_hash, "hash");
  // Without a result the SQL stores clear it; Redis keeps it.
  ORVANE_OK(store().complete_workflow_node("r1", "a", 21, std::nullopt));
  EXPECT_EQ(node("a").result_hash, backend().has_sql() ? std::nullopt : std::optional<std::string>("hash"));

  // A failure leaves completed_at as it was; no update looks at the status.
  ORVANE_OK(store().fail_workflow_node("r1", "a", "bad"));
  n = node("a");
  EXPECT_EQ(n.status, S::Failed);
  EXPECT_EQ(n.error, "bad");
  EXPECT_EQ(n.completed_at, 21);

  ORVANE_OK(store().set_workflow_node_status("r1", "a", S::WaitingApproval));
  EXPECT_EQ(node("a").status, S::WaitingApproval);
  ORVANE_OK(store().set_workflow_node_fan_out_count("r1", "a", 4));
  n = node("a");
  EXPECT_EQ(n.fan_out_count, 4);
  EXPECT_EQ(n.status, S::Running);

  ORVANE_OK(store().set_workflow_node_compensation_job("r1", "a", "cj", 30));
  n = node("a");
  EXPECT_EQ(n.status, S::Compensating);
  EXPECT_EQ(n.compensation_job_id, "cj");
  EXPECT_EQ(n.compensation_started_at, 30);
  ORVANE_OK(store().set_workflow_node_compensated("r1", "a", 40));
  n = node("a");
  EXPECT_EQ(n.status, S::Compensated);
  EXPECT_EQ(n.compensation_completed_at, 40);
  ORVANE_OK(store().set_workflow_node_compensation_failed("r1", "a", "undo failed", 50));
  n = node("a");
  EXPECT_EQ(n.status, S::CompensationFailed);
  EXPECT_EQ(n.compensation_error, "undo failed");
  EXPECT_EQ(n.compensation_completed_at, 50);
  EXPECT_EQ(n.job_id, "j1");
  EXPECT_EQ(n.started_at, 10);
}

TEST_P(WorkflowNodes, EveryUpdateOfAMissingNodeIsRefusedWithTheNodeNotFoundText) {
  ORVANE_OK(store().insert_workflow_node(sample_node("r1", "a")));
  const std::vector<std::function<Status(const WorkflowStore&, std::string_view)>> updates = {
      [](const WorkflowStore& s, std::string_view run) { return s.set_workflow_node_job(run, "b", "j"); },
      [](const WorkflowStore& s, std::string_view run) { return s.set_workflow_node_running(run, "b", 1); },
      [](const WorkflowStore& s, std::string_view run) { return s.complete_workflow_node(run, "b", 1, "h"); },
      [](const WorkflowStore& s, std::string_view run) { return s.fail_workflow_node(run, "b", "e"); },
      [](const WorkflowStore& s, std::string_view run) { return s.set_workflow_node_status(run, "b", S::Skipped); },
      [](const WorkflowStore& s, std::string_view run) { return s.set_workflow_node_fan_out_count(run, "b", 2); },
      [](const WorkflowStore& s, std::string_view run) {
        return s.set_workflow_node_compensation_job(run, "b", "j", 1);
      },
      [](const WorkflowStore& s, std::string_view run) { return s.set_workflow_node_compensated(run, "b", 1); },
      [](const WorkflowStore& s, std::string_view run) {
        return s.set_workflow_node_compensation_failed(run, "b", "e", 1);
      },
  };
  for (size_t i = 0; i < updates.size(); ++i) {
    // An unknown node in a known run, and any node of an unknown run.
    for (const std::string_view run : {"r1", "r9"}) {
      auto st = updates[i](store(), run);
      ASSERT_FALSE(st) << "update " << i << " on " << run;
      EXPECT_EQ(st.error().message(), "node 'b' not found in workflow run " + std::string(run)) << "update " << i;
    }
  }
  EXPECT_EQ(node("a"), sample_node("r1", "a"));
}

// The start of a node's job moves it to running only from pending, and only
// for its own job (or before any job is tied to it): an attempt whose worker
// stalled after reading the node pending must not write running over the
// outcome another attempt gave it meanwhile. A node not tied yet is tied to
// the job that starts it: a fan-out child dispatched before its expander
// wrote its job id would otherwise read running with no job for good once
// the expander and the job's outcome were lost.
TEST_P(WorkflowNodes, AJobsStartMovesOnlyAPendingNodeOfThatJob) {
  struct Case {
    const char* name;
    S status;
    std::optional<std::string> job_id;
    bool moves;
  };
  const Case cases[] = {
      {"pending, the job's", S::Pending, "j1", true},
      {"pending, no job yet", S::Pending, std::nullopt, true},
      {"pending, another job's", S::Pending, "j2", false},
      {"running", S::Running, "j1", false},
      {"completed", S::Completed, "j1", false},
      {"failed", S::Failed, "j1", false},
      {"skipped", S::Skipped, "j1", false},
      {"waiting for approval", S::WaitingApproval, "j1", false},
  };
  for (const Case& c : cases) {
    WorkflowNode n = sample_node("r1", c.name);
    n.status = c.status;
    n.job_id = c.job_id;
    n.completed_at = c.status == S::Completed ? std::optional<int64_t>(20) : std::nullopt;
    ORVANE_OK(store().insert_workflow_node(n));
    EXPECT_EQ(ORVANE_VALUE(store().start_pending_workflow_node("r1", c.name, "j1", 30)), c.moves) << c.name;
    const WorkflowNode after = node(c.name);
    if (c.moves) {
      EXPECT_EQ(after.status, S::Running) << c.name;
      EXPECT_EQ(after.started_at, 30) << c.name;
      EXPECT_EQ(after.job_id, "j1") << c.name;
    } else {
      EXPECT_EQ(after, n) << c.name;
    }
  }
  // A missing node, or one of a run the store cannot see, moves nothing and
  // is no error: the start of a job whose run is gone just goes on.
  EXPECT_FALSE(ORVANE_VALUE(store().start_pending_workflow_node("r1", "missing", "j1", 30)));
  EXPECT_FALSE(ORVANE_VALUE(store().start_pending_workflow_node("r9", "a", "j1", 30)));
}

// A decider that read a gate pending and stalled wrote waiting_approval over
// the decision a user made meanwhile: only a pending node moves.
TEST_P(WorkflowNodes, AGateIsSetWaitingOnlyWhilePending) {
  for (const S status :
       {S::Pending, S::Running, S::Completed, S::Failed, S::Skipped, S::WaitingApproval, S::CacheHit}) {
    const std::string name(as_str(status));
    WorkflowNode n = sample_node("r1", name);
    n.status = status;
    ORVANE_OK(store().insert_workflow_node(n));
    const bool moves = status == S::Pending;
    EXPECT_EQ(ORVANE_VALUE(store().set_pending_workflow_node_status("r1", name, S::WaitingApproval)), moves) << name;
    n.status = moves ? S::WaitingApproval : status;
    EXPECT_EQ(node(name), n) << name;
  }
  EXPECT_FALSE(ORVANE_VALUE(store().set_pending_workflow_node_status("r1", "missing", S::WaitingApproval)));
  EXPECT_FALSE(ORVANE_VALUE(store().set_pending_workflow_node_status("r9", "pending", S::WaitingApproval)));
}

// A fail-fast skipper that read a node pending wrote skipped over the node
// another worker had started or settled meanwhile: only a node that has not
// started moves.
TEST_P(WorkflowNodes, AFailFastSkipMovesOnlyANodeThatHasNotStarted) {
  for (const S status : {S::Pending, S::WaitingApproval, S::Running, S::Completed, S::Failed, S::Skipped, S::CacheHit,
                         S::Compensating, S::Compensated, S::CompensationFailed}) {
    const std::string name(as_str(status));
    WorkflowNode n = sample_node("r1", name);
    n.status = status;
    n.job_id = "j-" + name;
    n.error = "before";
    ORVANE_OK(store().insert_workflow_node(n));
    const bool moves = status == S::Pending || status == S::WaitingApproval;
    EXPECT_EQ(ORVANE_VALUE(store().skip_unstarted_workflow_node("r1", name)), moves) << name;
    if (moves) n.status = S::Skipped;
    EXPECT_EQ(node(name), n) << name;
  }
  EXPECT_FALSE(ORVANE_VALUE(store().skip_unstarted_workflow_node("r1", "missing")));
  EXPECT_FALSE(ORVANE_VALUE(store().skip_unstarted_workflow_node("r9", "pending")));
}

// A cancel that landed between a decider's check of the run and its write
// let the decision through: the write itself decides only in an open run.
TEST_P(WorkflowNodes, AGateIsDecidedOnlyWhileItsRunIsOpen) {
  using R = WorkflowRunState;
  for (const R state : {R::Pending, R::Running, R::Paused, R::Cancelled, R::Completed, R::CompletedWithFailures,
                        R::Failed, R::Compensating, R::Compensated, R::CompensationFailed}) {
    const std::string run_id = "run-" + std::string(as_str(state));
    WorkflowRun run = sample_run(run_id, "d1");
    run.state = state;
    ORVANE_OK(store().insert_workflow_run(run));
    for (const GateDecision decision : {GateDecision::Approve, GateDecision::Reject}) {
      const std::string name = decision == GateDecision::Approve ? "approved" : "rejected";
      WorkflowNode n = sample_node(run_id, name);
      n.status = S::WaitingApproval;
      ORVANE_OK(store().insert_workflow_node(n));
      const bool decides = is_open(state);
      EXPECT_EQ(ORVANE_VALUE(store().decide_waiting_gate(run_id, name, decision, "no", 40)), decides)
          << run_id << " " << name;
      auto after = ORVANE_VALUE(store().get_workflow_node(run_id, name));
      ASSERT_TRUE(after);
      const S expected = !decides ? S::WaitingApproval : decision == GateDecision::Approve ? S::Completed : S::Failed;
      EXPECT_EQ(after->status, expected) << run_id << " " << name;
    }
  }
}

// Both of two opposite decisions of one gate were accepted, and a decision
// before the gate waited completed it at once: only a waiting gate is
// decided, and only once.
TEST_P(WorkflowNodes, AGateIsDecidedOnlyWhileItWaits) {
  struct Case {
    const char* name;
    S status;
    GateDecision decision;
    bool decides;
  };
  const Case cases[] = {
      {"waiting, approved", S::WaitingApproval, GateDecision::Approve, true},
      {"waiting, rejected", S::WaitingApproval, GateDecision::Reject, true},
      {"pending, approved", S::Pending, GateDecision::Approve, false},
      {"pending, rejected", S::Pending, GateDecision::Reject, false},
      {"approved, rejected", S::Completed, GateDecision::Reject, false},
      {"approved, approved", S::Completed, GateDecision::Approve, false},
      {"rejected, approved", S::Failed, GateDecision::Approve, false},
      {"skipped, approved", S::Skipped, GateDecision::Approve, false},
      {"running, approved", S::Running, GateDecision::Approve, false},
  };
  for (const Case& c : cases) {
    WorkflowNode n = sample_node("r1", c.name);
    n.status = c.status;
    n.error = "before";
    ORVANE_OK(store().insert_workflow_node(n));
    EXPECT_EQ(ORVANE_VALUE(store().decide_waiting_gate("r1", c.name, c.decision, "no", 40)), c.decides) << c.name;
    if (c.decides && c.decision == GateDecision::Approve) {
      n.status = S::Completed;
      n.completed_at = 40;
    } else if (c.decides) {
      n.status = S::Failed;
      n.error = "no";
    }
    EXPECT_EQ(node(c.name), n) << c.name;
  }
  EXPECT_FALSE(ORVANE_VALUE(store().decide_waiting_gate("r1", "missing", GateDecision::Approve, "", 40)));
  EXPECT_FALSE(ORVANE_VALUE(store().decide_waiting_gate("r9", "a", GateDecision::Approve, "", 40)));
}

// Two deciders of each of many gates at once, one approving and one
// rejecting: exactly one of them is told it decided, and the gate holds its
// answer.
TEST_P(WorkflowNodes, OfTwoOppositeDecisionsAtOnceExactlyOneWins) {
  constexpr int kGates = 50;
  for (int i = 0; i < kGates; ++i) {
    WorkflowNode n = sample_node("r1", "g" + std::to_string(i));
    n.status = S::WaitingApproval;
    ORVANE_OK(store().insert_workflow_node(n));
  }
  std::vector<int> approvals(kGates), rejections(kGates);
  std::barrier gate_start(2);
  std::atomic<int> errors{0};
  auto decider = [&](GateDecision decision, std::vector<int>& won) {
    for (int i = 0; i < kGates; ++i) {
      gate_start.arrive_and_wait();
      auto decided = store().decide_waiting_gate("r1", "g" + std::to_string(i), decision, "no", 50);
      if (!decided) {
        errors.fetch_add(1);
      } else if (*decided) {
        won[i] = 1;
      }
    }
  };
  std::thread approver(decider, GateDecision::Approve, std::ref(approvals));
  std::thread rejecter(decider, GateDecision::Reject, std::ref(rejections));
  approver.join();
  rejecter.join();
  ASSERT_EQ(errors.load(), 0);
  for (int i = 0; i < kGates; ++i) {
    const std::string name = "g" + std::to_string(i);
    EXPECT_EQ(approvals[i] + rejections[i], 1) << name;
    EXPECT_EQ(node(name).status, approvals[i] ? S::Completed : S::Failed) << name;
  }
}

TEST_P(WorkflowNodes, TheJobsOfSeveralNodesAreWrittenWholeOrNotAtAll) {
  ORVANE_OK(store().insert_workflow_node(sample_node("r1", "a")));
  ORVANE_OK(store().insert_workflow_node(sample_node("r1", "b")));
  const std::vector<std::pair<std::string, std::string>> both = {{"a", "ja"}, {"b", "jb"}};
  ORVANE_OK(store().set_workflow_node_jobs("r1", both));
  EXPECT_EQ(node("a").job_id, "ja");
  EXPECT_EQ(node("b").job_id, "jb");

  // A missing node after a written one: the written one is undone.
  const std::vector<std::pair<std::string, std::string>> broken = {{"a", "ja2"}, {"zz", "jz"}, {"b", "jb2"}};
  Status st = store().set_workflow_node_jobs("r1", broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node 'zz' not found in workflow run r1");
  EXPECT_EQ(node("a").job_id, "ja");
  EXPECT_EQ(node("b").job_id, "jb");
  ORVANE_OK(store().set_workflow_node_jobs("r1", {}));
}

TEST_P(WorkflowNodes, AStoredStatusNameNoStatusHasReadsAsPending) {
  WorkflowNode n = sample_node("r1", "a");
  n.status = S::Running;
  ORVANE_OK(store().insert_workflow_node(n));
  backend().overwrite_node_field("r1", "a", "status", "done");
  EXPECT_EQ(node("a").status, S::Pending);
}

TEST_P(WorkflowNodes, ANodeListIsStoredWholeOrNotAtAll) {
  ORVANE_OK(store().insert_workflow_nodes({}));
  ORVANE_OK(store().insert_workflow_node(sample_node("r1", "b")));
  // The second one repeats (run, node name): none of the three stays.
  auto refused = store().insert_workflow_nodes(
      {sample_node("r1", "a"), WorkflowNode{.id = "other", .run_id = "r1", .node_name = "b"}, sample_node("r1", "c")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Database);
  EXPECT_EQ(names(ORVANE_VALUE(store().get_workflow_nodes("r1"))), (std::vector<std::string>{"b"}));
  ORVANE_OK(store().insert_workflow_nodes({sample_node("r1", "a"), sample_node("r1", "c")}));
  EXPECT_EQ(names(ORVANE_VALUE(store().get_workflow_nodes("r1"))), (std::vector<std::string>{"a", "b", "c"}));
}

// The SQL stores' node batch inside a transaction a caller holds.
class WorkflowSqlNodes : public WorkflowNodes {};

TEST_P(WorkflowSqlNodes, InsideACallersTransactionAFailedNodeListUndoesOnlyItself) {
  auto session = ORVANE_VALUE(backend().storage().sql_session());
  ORVANE_OK(session->begin());
  ORVANE_OK(sql_common::SqlWorkflowStore::insert_nodes_tx(*session, std::vector{sample_node("r1", "x")}));
  const std::vector<WorkflowNode> clash = {sample_node("r1", "y"), sample_node("r1", "x")};
  EXPECT_FALSE(sql_common::SqlWorkflowStore::insert_nodes_tx(*session, clash));
  ASSERT_TRUE(session->in_transaction());
  ORVANE_OK(session->commit());
  session.reset();
  EXPECT_EQ(names(ORVANE_VALUE(store().get_workflow_nodes("r1"))), (std::vector<std::string>{"x"}));
}

// Regression: the children of a fan-out parent were found with an unescaped
// LIKE, so "_" and "%" in a parent's name were wildcards and SQLite ignored
// the case of letters; a parent counted another's children and finished
// early or never.
TEST_P(WorkflowNodes, FanOutChildrenAreFoundByTheirParentsExactBytes) {
  const std::vector<std::string> all = {"a_b",    "a_b[0]",  "a_b[1]",      "aXb",        "aXb[0]",
                                        "A_B[1]", "Step",    "Step[0]",     "step",       "step[0]",
                                        "50%[0]", "50%x[0]", "\xc3\xa9[0]", "\xc3\x89[0]"};
  std::vector<WorkflowNode> nodes;
  for (const auto& name : all) nodes.push_back(sample_node("r1", name));
  ORVANE_OK(store().insert_workflow_nodes(nodes));
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a_b[", {"a_b[0]", "a_b[1]"}}, {"aXb[", {"aXb[0]"}},           {"Step[", {"Step[0]"}}, {"step[", {"step[0]"}},
      {"50%[", {"50%[0]"}},           {"\xc3\xa9[", {"\xc3\xa9[0]"}}, {"a_b[0]x", {}},        {"", all},
  };
  for (const auto& [prefix, want] : cases) {
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names(ORVANE_VALUE(store().get_workflow_nodes_by_prefix("r1", prefix))), sorted) << prefix;
  }
  EXPECT_TRUE(ORVANE_VALUE(store().get_workflow_nodes_by_prefix("r2", "a_b[")).empty());
}

ORVANE_WORKFLOW_SUITE(WorkflowNodes);
ORVANE_WORKFLOW_SUITE_ON(WorkflowSqlNodes, sql_workflow_backends());

}  // namespace
}  // namespace orvane::workflows::testing
