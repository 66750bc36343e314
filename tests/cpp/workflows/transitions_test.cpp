// The node moves on every store, where two movers of one node meet: two
// deciders of one gate, a cancel and a node job created at once, two
// expanders of one fan-out, a node job judged after its node settled, a
// cancel and a decision, a fail-fast skip and a step's start. Each race is
// run twice over: its two halves called one after the other in each order
// (the outcome of each order is fixed), then released together from a latch
// on two threads for a few rounds, where either order may win and the
// invariant that holds for both is checked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "workflows/node_transitions.hpp"
#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using S = WorkflowNodeStatus;

// Each round of a race works on a run of its own, r0 to r5, because all rounds of a test share one
// database.
constexpr int kRounds = 6;

const NodeJobSpec kSpec{.task_name = "step", .queue = "default", .max_retries = 0, .timeout_ms = 1000};

// Runs `a` and `b` on two threads released together; returns once both
// ended. A side that throws (a store failure in a helper) fails the test.
template <class A, class B>
void race(const A& a, const B& b) {
  // The count is two because the calling thread runs `a` itself and only `b` gets a new thread;
  // neither side goes on until both have arrived.
  std::latch start(2);
  // Each side writes only its own slot, and the slots are read after the join, so they need no
  // lock.
  std::string failed[2];
  const auto side = [&](const auto& work, std::string& failure) {
    start.arrive_and_wait();
    // An exception that left the function of the second thread would end the whole process, so it
    // is kept as text here and reported from the test's own thread.
    try {
      work();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  std::thread other([&] { side(b, failed[1]); });
  side(a, failed[0]);
  other.join();
  for (const std::string& f : failed) EXPECT_EQ(f, "");
}

// Starting states are written straight through the store, and the moves under test go through t().
// A test can so begin from a node status without walking the node there first.
class WorkflowTransitions : public WorkflowStoreCase {
 protected:
  void SetUp() override {
    WorkflowStoreCase::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // lines below would use a store that was never opened.
    if (HasFatalFailure()) return;
    WorkflowDefinition d = sample_definition("d1", "gated", 1);
    // Only the step `g` gets a gate in its metadata. That is what lets a test tell a real gate
    // from another node that merely has the waiting status.
    d.step_metadata["g"] = StepMetadata{.task_name = "t", .gate = "go"};
    ORVANE_OK(store().insert_workflow_definition(d));
    // Built last, since it takes the store that the base SetUp opened; this is why the member is
    // an optional.
    transitions_.emplace(backend().storage(), store(), std::nullopt, std::nullopt);
  }
  const NodeTransitions& t() const { return *transitions_; }

  // A running run `run_id` with the nodes `nodes` (name, status).
  void add_run(const std::string& run_id, const std::vector<std::pair<std::string, S>>& nodes) const {
    // The run is stored as running, and each node goes in with the status it is given. A node set
    // to Running here therefore has no job unless the test makes one.
    WorkflowRun run = sample_run(run_id, "d1");
    run.state = WorkflowRunState::Running;
    ORVANE_OK(store().insert_workflow_run(run));
    for (const auto& [name, status] : nodes) {
      WorkflowNode n = sample_node(run_id, name);
      n.status = status;
      ORVANE_OK(store().insert_workflow_node(n));
    }
  }
  // Reads the node anew on each call and returns a copy, so a test must call it again after a move
  // to see the change. A missing node throws, as this function has a value to return and cannot
  // use a fatal assertion.
  WorkflowNode node(const std::string& run_id, const std::string& name) const {
    auto n = ORVANE_VALUE(store().get_workflow_node(run_id, name));
    if (!n) throw std::runtime_error("no node " + name);
    return *n;
  }
  WorkflowRunState run_state(const std::string& run_id) const {
    return ORVANE_VALUE(store().get_workflow_run(run_id))->state;
  }
  Job job(const std::string& id) const {
    auto j = ORVANE_VALUE(backend().storage().get_job(id, std::nullopt));
    if (!j) throw std::runtime_error("no job " + id);
    return *j;
  }
  // The node's job, made as the tracker makes a deferred node's job.
  Job node_job(const std::string& run_id, const std::string& name) const {
    // The job is read back from the storage once it is made. The returned record shows the job as
    // it was then and does not follow a later cancellation; tests that check its end state read it
    // again by id.
    auto id = t().create_deferred_job(run_id, name, "p", kSpec);
    if (!id) throw std::runtime_error("no job for " + name + ": " + id.error().message());
    return job(*id);
  }
  // A cancellation as the queue's makes it: the run's state first, then its
  // nodes read and their unstarted jobs withdrawn.
  void cancel(const std::string& run_id) const {
    // The state has to be written before the nodes are read. If the nodes were read first, a job
    // made between the two steps would belong to a run that was still open and would also be
    // missing from the list that is walked.
    ORVANE_VALUE(store().set_workflow_run_state(run_id, WorkflowRunState::Cancelled, std::nullopt, 5));
    t().cancel_node_jobs(run_id, ORVANE_VALUE(store().get_workflow_nodes(run_id)));
  }

 private:
  std::optional<NodeTransitions> transitions_;
};

// A refusal is either a rule that said no, with a kind and a text, or a failure from below,
// carried in `core`. The first check rules out the second sort; its message is only evaluated when
// the check fails, which is when `core` is set.
void expect_refused(const Refusal& refusal, RefusalKind kind, const std::string& text) {
  EXPECT_FALSE(refusal.core) << refusal.core->message();
  EXPECT_EQ(refusal.kind, kind) << refusal.text;
  EXPECT_EQ(refusal.text, text);
}

// ---- Two deciders of one gate -----------------------------------------------------

TEST_P(WorkflowTransitions, OfTwoOpposedDecisionsTheFirstStandsAndTheSecondIsToldSo) {
  add_run("r1", {{"g", S::WaitingApproval}});
  ASSERT_TRUE(t().decide_gate("r1", "g", GateDecision::Reject, "no"));
  // The same answer again is quiet; the other one is refused.
  EXPECT_TRUE(t().decide_gate("r1", "g", GateDecision::Reject, "again"));
  auto approve = t().decide_gate("r1", "g", GateDecision::Approve, std::nullopt);
  ASSERT_FALSE(approve);
  expect_refused(approve.error(), RefusalKind::GateDecided,
                 "gate 'g' of run r1 was rejected already: the first decision stands");
  EXPECT_EQ(node("r1", "g").status, S::Failed);
  // The text is still that of the first rejection and not "again", which shows that repeating the
  // same answer wrote nothing.
  EXPECT_EQ(node("r1", "g").error, "no");
}

TEST_P(WorkflowTransitions, OfTwoDecidersAtOnceExactlyOneIsToldItWon) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string run = "r" + std::to_string(round);
    add_run(run, {{"g", S::WaitingApproval}});
    // Each side assigns one of the two outcomes, and race() joins before it returns, so both can
    // be read afterwards without a lock.
    Outcome<void> approved, rejected;
    race([&] { approved = t().decide_gate(run, "g", GateDecision::Approve, std::nullopt); },
         [&] { rejected = t().decide_gate(run, "g", GateDecision::Reject, "no"); });
    // Exactly one side may hold a value. The check is fatal because the next line takes the error
    // of the other side, which exists only if this holds.
    ASSERT_NE(approved.has_value(), rejected.has_value()) << run;
    const Refusal& lost = approved ? rejected.error() : approved.error();
    // The loser's text names the winner's decision: if the approval won in round 0, the rejection
    // is told that the gate of run r0 was approved already.
    expect_refused(lost, RefusalKind::GateDecided,
                   fmt::format("gate 'g' of run {} was {} already: the first decision stands", run,
                               approved ? "approved" : "rejected"));
    EXPECT_EQ(node(run, "g").status, approved ? S::Completed : S::Failed) << run;
  }
}

TEST_P(WorkflowTransitions, AGateIsDecidedOnlyWhenItIsAGateThatWaits) {
  // Each node meets one of the two conditions and lacks the other: `g` is a gate that does not
  // wait yet, and `a` waits but has no gate in its metadata.
  add_run("r1", {{"g", S::Pending}, {"a", S::WaitingApproval}});
  struct Case {
    std::string node;
    RefusalKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"g", RefusalKind::GateNotWaiting, "gate 'g' of run r1 is pending: it can be decided once it waits for approval"},
      {"a", RefusalKind::NotAGate,
       "step 'a' of run r1 is not a gate: only a step submitted with a gate is approved or rejected"},
  };
  for (const Case& c : cases) {
    auto decided = t().decide_gate("r1", c.node, GateDecision::Approve, std::nullopt);
    ASSERT_FALSE(decided) << c.node;
    expect_refused(decided.error(), c.kind, c.text);
  }
  // A refused decision leaves both nodes as they were.
  EXPECT_EQ(node("r1", "g").status, S::Pending);
  EXPECT_EQ(node("r1", "a").status, S::WaitingApproval);
}

// ---- A cancel racing a decision ----------------------------------------------------

TEST_P(WorkflowTransitions, ADecisionAfterTheCancelIsRefusedAndOneBeforeItStands) {
  add_run("before", {{"g", S::WaitingApproval}});
  ASSERT_TRUE(t().decide_gate("before", "g", GateDecision::Approve, std::nullopt));
  // The run is closed after the decision was written, and the walk over its nodes leaves the
  // completed gate alone.
  cancel("before");
  EXPECT_EQ(node("before", "g").status, S::Completed);

  add_run("after", {{"g", S::WaitingApproval}});
  cancel("after");
  auto decided = t().decide_gate("after", "g", GateDecision::Approve, std::nullopt);
  ASSERT_FALSE(decided);
  // The cancellation leaves a waiting gate in its waiting status, so the node alone would still
  // allow the decision. The refusal comes from the run's state, hence its kind is RunClosed and
  // not GateNotWaiting.
  expect_refused(decided.error(), RefusalKind::RunClosed, "workflow run after is cancelled: no further nodes start");
  EXPECT_EQ(node("after", "g").status, S::WaitingApproval);
}

TEST_P(WorkflowTransitions, ADecisionRacingACancelIsAcceptedOnlyWhenItWasWritten) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string run = "r" + std::to_string(round);
    add_run(run, {{"g", S::WaitingApproval}});
    Outcome<void> decided;
    race([&] { decided = t().decide_gate(run, "g", GateDecision::Approve, std::nullopt); }, [&] { cancel(run); });
    // The cancellation takes effect in either order; what the race leaves open is only whether the
    // gate was decided before it.
    EXPECT_EQ(run_state(run), WorkflowRunState::Cancelled);
    // The answer must match the stored node: an accepted decision is found written, and a refused
    // one left the gate waiting. An acceptance whose write was lost to the cancellation would fail
    // here.
    if (decided) {
      EXPECT_EQ(node(run, "g").status, S::Completed) << run;
    } else {
      expect_refused(decided.error(), RefusalKind::RunClosed,
                     fmt::format("workflow run {} is cancelled: no further nodes start", run));
      EXPECT_EQ(node(run, "g").status, S::WaitingApproval) << run;
    }
  }
}

// ---- A closed run's new job --------------------------------------------------------

TEST_P(WorkflowTransitions, AJobOfARunClosedAfterItWasMadeIsWithdrawnAndItsNodeSkipped) {
  add_run("r1", {{"a", S::Pending}, {"b", S::Running}});
  const Job a = node_job("r1", "a");
  // The run closed after the job was made, without the cancellation's walk
  // (it read the nodes before the job was linked).
  ORVANE_VALUE(store().set_workflow_run_state("r1", WorkflowRunState::Cancelled, std::nullopt, 5));
  // Judging does more than answer. On finding the run closed it also settles the node, which was
  // still pending, as skipped, and so makes up for the walk that missed the job.
  EXPECT_EQ(t().judge_node_job(a, {"r1", "a"}, true), NodeJobVerdict::Withdrawn);
  EXPECT_EQ(node("r1", "a").status, S::Skipped);
  auto refused = t().create_deferred_job("r1", "b", "p", kSpec);
  ASSERT_FALSE(refused);
  expect_refused(refused.error(), RefusalKind::RunClosed, "workflow run r1 is cancelled: no further nodes start");
  // The refusal must leave no trace: `b` has no job linked, and the count below finds only the job
  // made for `a`.
  EXPECT_FALSE(node("r1", "b").job_id);
  EXPECT_EQ(backend().count_jobs(), 1);
}

TEST_P(WorkflowTransitions, ANodeJobMadeWhileItsRunIsCancelledIsNeverLeftToRun) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string run = "r" + std::to_string(round);
    add_run(run, {{"a", S::Pending}});
    Outcome<std::string> made;
    race([&] { made = t().create_deferred_job(run, "a", "p", kSpec); }, [&] { cancel(run); });
    const WorkflowNode a = node(run, "a");
    // The node ends skipped in both orders. If the job was made first, the cancellation's walk
    // finds it and withdraws it; if the run closed first, no job is made and the walk skips the
    // pending node.
    EXPECT_EQ(a.status, S::Skipped) << run;
    // Losing to the cancellation is the one reason accepted for a refusal; a store failure would
    // show up in `core`.
    if (!made) {
      ASSERT_FALSE(made.error().core) << made.error().core->message();
      EXPECT_EQ(made.error().kind, RefusalKind::RunClosed) << made.error().text;
    }
    // A job linked to the node must have been withdrawn along with it, since a cancelled job is
    // not picked up to run.
    if (a.job_id) {
      EXPECT_EQ(job(*a.job_id).status, JobStatus::Cancelled) << run;
    }
  }
  // Counted over the jobs of all rounds at once, so it would also find a pending job that was
  // stored but never linked to its node.
  EXPECT_EQ(backend().count_jobs({static_cast<int32_t>(JobStatus::Pending)}), 0);
}

// ---- Two expanders of one fan-out --------------------------------------------------

TEST_P(WorkflowTransitions, AFanOutIsExpandedOnceUnderTwoExpanders) {
  const std::vector<std::string> names = {"p[0]", "p[1]", "p[2]"};
  const std::vector<std::string> payloads = {"0", "1", "2"};
  for (int round = 0; round < kRounds; ++round) {
    const std::string run = "r" + std::to_string(round);
    add_run(run, {{"p", S::Pending}});
    Outcome<std::vector<std::string>> first, second;
    race([&] { first = t().expand_fan_out(run, "p", names, payloads, kSpec); },
         [&] { second = t().expand_fan_out(run, "p", names, payloads, kSpec); });
    ASSERT_NE(first.has_value(), second.has_value()) << run;
    // Only the winner has ids. They come in the order of the names, so ids[i] must be the job
    // linked to the node names[i].
    const auto& ids = first ? *first : *second;
    expect_refused(first ? second.error() : first.error(), RefusalKind::AlreadyExpanded,
                   fmt::format("fan-out node 'p' in workflow run {} was already expanded", run));
    ASSERT_EQ(ids.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(node(run, names[i]).job_id, ids[i]) << names[i];
    EXPECT_EQ(node(run, "p").fan_out_count, 3);
  }
  // Six rounds of three children make 18 jobs. Any more would mean that a refused expansion had
  // left jobs behind.
  EXPECT_EQ(backend().count_jobs(), 3 * kRounds);
}

TEST_P(WorkflowTransitions, AFanOutParentIsFinishedOnceItsChildrenSettled) {
  add_run("r1", {{"p", S::Pending}});
  const std::vector<std::string> names = {"p[0]", "p[1]"};
  const auto ids = ORVANE_VALUE(t().expand_fan_out("r1", "p", names, std::vector<std::string>{"0", "1"}, kSpec));
  const NodeResult first[] = {{.node_name = "p[0]", .succeeded = true}};
  ORVANE_VALUE(t().record_results("r1", first, false));
  // One of the two children is settled, so the parent stays open and the caller is told nothing.
  // This is an empty answer, not an error.
  EXPECT_FALSE(ORVANE_VALUE(t().check_fan_out_completion("r1", "p")));
  const NodeResult second[] = {{.node_name = "p[1]", .succeeded = false, .error = "boom"}};
  // The last argument is true here, while the cascade test further down passes false and sees a
  // failure skip the pending nodes of the run.
  ORVANE_VALUE(t().record_results("r1", second, true));
  auto finish = ORVANE_VALUE(t().check_fan_out_completion("r1", "p"));
  ASSERT_TRUE(finish);
  EXPECT_FALSE(finish->all_succeeded);
  // Compared as sets, because the order in which the finished children are listed is not part of
  // what is checked.
  EXPECT_EQ(std::set<std::string>(finish->child_job_ids.begin(), finish->child_job_ids.end()),
            std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(node("r1", "p").status, S::Failed);
  // The parent finishes once: a second caller is told nothing.
  EXPECT_FALSE(ORVANE_VALUE(t().check_fan_out_completion("r1", "p")));
}

// Children finishing at once: each records its outcome and asks whether the
// fan-out is over; exactly one of them is told it finished the parent.
TEST_P(WorkflowTransitions, AFanOutIsFinishedByExactlyOneOfItsConcurrentChildren) {
  constexpr int kChildren = 6;
  std::vector<std::string> names, payloads;
  for (int i = 0; i < kChildren; ++i) {
    names.push_back(fmt::format("p[{}]", i));
    payloads.push_back(std::to_string(i));
  }
  for (int round = 0; round < kRounds; ++round) {
    const std::string run = "r" + std::to_string(round);
    // No one ever runs `z`. It keeps the run from ending when the last child settles, so the test
    // sees the end of the fan-out apart from the end of the run.
    add_run(run, {{"p", S::Pending}, {"z", S::Pending}});
    const auto ids = ORVANE_VALUE(t().expand_fan_out(run, "p", names, payloads, kSpec));
    // Only the children count down this latch; the test's thread does not wait on it and goes
    // straight to joining them.
    std::latch start(kChildren);
    std::vector<std::optional<FanOutFinish>> told(kChildren);
    std::vector<std::string> failed(kChildren);
    std::vector<std::thread> children;
    for (int i = 0; i < kChildren; ++i) {
      // The index is captured by value, as the loop changes it while the threads run. Everything
      // else is shared by reference and outlives them, since they are joined within the round.
      children.emplace_back([&, i] {
        start.arrive_and_wait();
        const NodeResult result[] = {{.node_name = names[i], .succeeded = true}};
        // Recording must come before asking. If children asked first, the last one could be told
        // that the fan-out was still open because of its own missing result, and no one would
        // finish the parent.
        auto recorded = t().record_results(run, result, false);
        auto finish = t().check_fan_out_completion(run, "p");
        if (!recorded || !finish) {
          failed[i] = "a store call failed";
          return;
        }
        told[i] = *finish;
      });
    }
    for (auto& c : children) c.join();
    for (const std::string& f : failed) EXPECT_EQ(f, "") << run;
    std::vector<FanOutFinish> winners;
    for (const auto& finish : told) {
      if (finish) winners.push_back(*finish);
    }
    // No winner would leave the parent open for good, and two would let whatever follows the
    // fan-out happen twice.
    ASSERT_EQ(winners.size(), 1u) << run;
    EXPECT_TRUE(winners.front().all_succeeded);
    EXPECT_EQ(std::set<std::string>(winners.front().child_job_ids.begin(), winners.front().child_job_ids.end()),
              std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(node(run, "p").status, S::Completed) << run;
    // The run is still open: its last step has not run.
    EXPECT_EQ(run_state(run), WorkflowRunState::Running) << run;
  }
}

// A fan-out expanded by a build that kept no number of settled children
// (in flight across the upgrade) still finishes, once.
TEST_P(WorkflowTransitions, AFanOutInFlightFromABuildWithoutTheNumberFinishes) {
  add_run("r1", {{"p", S::Pending}});
  const std::vector<std::string> names = {"p[0]", "p[1]", "p[2]"};
  ORVANE_VALUE(t().expand_fan_out("r1", "p", names, std::vector<std::string>{"0", "1", "2"}, kSpec));
  const NodeResult first[] = {{.node_name = "p[0]", .succeeded = true}};
  ORVANE_VALUE(t().record_results("r1", first, false));
  // The number is cleared after one child has settled. A count that simply began again from
  // nothing would reach 1 with p[1] and 2 with p[2], never the 3 that ends this fan-out, so the
  // parent would stay open.
  backend().clear_node_field("r1", "p", "fan_out_settled");
  const NodeResult second[] = {{.node_name = "p[1]", .succeeded = true}};
  ORVANE_VALUE(t().record_results("r1", second, false));
  // Two of three children are settled: losing the number must not make the fan-out end early
  // either.
  EXPECT_FALSE(ORVANE_VALUE(t().check_fan_out_completion("r1", "p")));
  const NodeResult third[] = {{.node_name = "p[2]", .succeeded = false, .error = "boom"}};
  ORVANE_VALUE(t().record_results("r1", third, true));
  auto finish = ORVANE_VALUE(t().check_fan_out_completion("r1", "p"));
  ASSERT_TRUE(finish);
  EXPECT_FALSE(finish->all_succeeded);
  EXPECT_EQ(node("r1", "p").status, S::Failed);
  EXPECT_FALSE(ORVANE_VALUE(t().check_fan_out_completion("r1", "p")));
}

// ---- A node's job once its node settled ----------------------------------------------

TEST_P(WorkflowTransitions, ANodesJobIsWithdrawnOnceItsNodeSettled) {
  struct Case {
    const char* how;
    S settled;
  };
  const Case cases[] = {{"completed", S::Completed}, {"failed", S::Failed}, {"skipped", S::Skipped}};
  for (const Case& c : cases) {
    const std::string run = c.how;
    // The second node gets no result, so that settling `a` is not by itself the end of the run and
    // the verdict rests on the node.
    add_run(run, {{"a", S::Pending}, {"b", S::Pending}});
    const Job a = node_job(run, "a");
    if (c.settled == S::Skipped) {
      ORVANE_VALUE(t().skip(run, "a"));
    } else {
      // The result carries the id of the node's own job. The error text is passed for the
      // completed case too, where only the status is checked.
      const NodeResult result[] = {
          {.node_name = "a", .succeeded = c.settled == S::Completed, .error = "boom", .job_id = a.id}};
      ORVANE_VALUE(t().record_results(run, result, true));
    }
    // Both a first start and a recovered attempt, judged with `starting` false, must be withdrawn
    // once the node is settled.
    for (const bool starting : {false, true}) {
      EXPECT_EQ(t().judge_node_job(a, {run, "a"}, starting), NodeJobVerdict::Withdrawn) << c.how;
    }
    EXPECT_EQ(node(run, "a").status, c.settled) << c.how;
  }
}

TEST_P(WorkflowTransitions, AJobRunsWhenItsNodeIsOpenOrTheNodeIsNotItsOwn) {
  add_run("r1", {{"a", S::Pending}, {"b", S::Pending}});
  const Job a = node_job("r1", "a");
  const Job b = node_job("r1", "b");
  // b's job claims a's node: it runs as a plain job and moves nothing.
  EXPECT_EQ(t().judge_node_job(b, {"r1", "a"}, true), NodeJobVerdict::Runs);
  EXPECT_EQ(node("r1", "a").status, S::Pending);
  // The node's own job is let through, and judging it as a start is itself what moves the node
  // from pending to running and stamps its start time.
  EXPECT_EQ(t().judge_node_job(a, {"r1", "a"}, true), NodeJobVerdict::Runs);
  const WorkflowNode started = node("r1", "a");
  EXPECT_EQ(started.status, S::Running);
  EXPECT_TRUE(started.started_at);
  // A recovered attempt of a running node runs again.
  EXPECT_EQ(t().judge_node_job(a, {"r1", "a"}, false), NodeJobVerdict::Runs);
  // A node that does not exist does not hold the job back: it runs as a plain job would. Recording
  // a result for such a node is refused instead.
  EXPECT_EQ(t().judge_node_job(a, {"r1", "gone"}, true), NodeJobVerdict::Runs);
}

// ---- A fail-fast skip racing a step's start -------------------------------------------

TEST_P(WorkflowTransitions, ASkipAfterTheStartLeavesTheNodeRunningAndOneBeforeItWithdrawsTheJob) {
  add_run("start_first", {{"a", S::Pending}});
  const Job started = node_job("start_first", "a");
  EXPECT_EQ(t().judge_node_job(started, {"start_first", "a"}, true), NodeJobVerdict::Runs);
  // False is a normal answer, not an error: the node had already started, so the skip came too
  // late and changed nothing.
  EXPECT_FALSE(ORVANE_VALUE(t().skip_unstarted("start_first", "a")));
  EXPECT_EQ(node("start_first", "a").status, S::Running);

  add_run("skip_first", {{"a", S::Pending}});
  const Job skipped = node_job("skip_first", "a");
  EXPECT_TRUE(ORVANE_VALUE(t().skip_unstarted("skip_first", "a")));
  EXPECT_EQ(t().judge_node_job(skipped, {"skip_first", "a"}, true), NodeJobVerdict::Withdrawn);
  EXPECT_EQ(node("skip_first", "a").status, S::Skipped);
  // The skip also cancels the node's job, so the job does not stay pending in the queue.
  EXPECT_EQ(job(skipped.id).status, JobStatus::Cancelled);
}

TEST_P(WorkflowTransitions, OfASkipAndAStartAtOnceTheSkipperIsToldWhetherItWon) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string run = "r" + std::to_string(round);
    add_run(run, {{"a", S::Pending}});
    const Job a = node_job(run, "a");
    NodeJobVerdict verdict{};
    Outcome<bool> skipped;
    race([&] { verdict = t().judge_node_job(a, {run, "a"}, true); }, [&] { skipped = t().skip_unstarted(run, "a"); });
    // This only asks whether the call went through. Whether the skip won is the bool inside, read
    // with *skipped below.
    ASSERT_TRUE(skipped) << skipped.error().text;
    const S status = node(run, "a").status;
    // The final status must agree with what the skipper was told: skipped if it won, running if
    // the start did.
    EXPECT_EQ(status, *skipped ? S::Skipped : S::Running) << run;
    // A start that read the node settled withdraws its job; one that read it
    // pending runs (its guarded write then lost, or won).
    if (verdict == NodeJobVerdict::Withdrawn) {
      EXPECT_TRUE(*skipped) << run;
    }
  }
}

// ---- Results, the cascade and the run's end --------------------------------------------

TEST_P(WorkflowTransitions, AFailureSkipsThePendingNodesAndEndsTheRunOnceAllSettled) {
  // One node for each thing a failure meets: `a` fails, `b` has not started and is skipped with
  // its job, and `c` is already running and is left to end by itself.
  add_run("r1", {{"a", S::Running}, {"b", S::Pending}, {"c", S::Running}});
  const Job b = node_job("r1", "b");
  const NodeResult failed[] = {{.node_name = "a", .succeeded = false, .error = "boom"}};
  // No state is returned because the run goes on: `c` has not settled yet.
  EXPECT_EQ(ORVANE_VALUE(t().record_results("r1", failed, false)), std::nullopt);
  EXPECT_EQ(node("r1", "b").status, S::Skipped);
  EXPECT_EQ(job(b.id).status, JobStatus::Cancelled);
  EXPECT_EQ(node("r1", "c").status, S::Running);
  const NodeResult done[] = {{.node_name = "c", .succeeded = true}};
  // The call that settles the last node returns the state the run ended in. It is Failed although
  // `c` succeeded, because `a` failed earlier.
  EXPECT_EQ(ORVANE_VALUE(t().record_results("r1", done, false)), WorkflowRunState::Failed);
  EXPECT_EQ(run_state("r1"), WorkflowRunState::Failed);
}

TEST_P(WorkflowTransitions, AJobsResultIsRecordedOnlyOnItsOwnNodeAndAMissingNodeIsRefused) {
  add_run("r1", {{"a", S::Pending}, {"b", S::Pending}});
  const Job a = node_job("r1", "a");
  // The job belongs to `a` but names `b`. Nothing is recorded and no error is raised, so a job
  // cannot settle a node that is not its own.
  EXPECT_EQ(ORVANE_VALUE(t().record_job_result(a, {"r1", "b"}, true, std::nullopt, std::nullopt, false)), std::nullopt);
  EXPECT_EQ(node("r1", "b").status, S::Pending);
  auto missing = t().record_job_result(a, {"r1", "gone"}, true, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(missing);
  expect_refused(missing.error(), RefusalKind::NodeNotFound, "node 'gone' not found in workflow run r1");
  auto recorded = ORVANE_VALUE(t().record_job_result(a, {"r1", "a"}, true, std::nullopt, "h", false));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->node_name, "a");
  // The result was recorded, yet the run has no end state, since `b` is still pending.
  EXPECT_EQ(recorded->run_state, std::nullopt);
  EXPECT_EQ(node("r1", "a").result_hash, "h");
}

// Parameterized tests run only once they are instantiated. This makes one copy of each case per
// backend, with the backend's name at the end of the test's name.
ORVANE_WORKFLOW_SUITE(WorkflowTransitions);

}  // namespace
}  // namespace orvane::workflows::testing
