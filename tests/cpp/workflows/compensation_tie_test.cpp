// The compensation job of a node on every store: created and tied in one
// step, the tie made first answered to every later caller (however long
// after, and however many at once) with no second job, the refusals that
// write nothing, the unique key's live holder tied instead of a new job, and
// a failed job write that leaves the node untied.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using Outcome = CompensationTie::Outcome;
using S = WorkflowNodeStatus;
using R = WorkflowRunState;

// undo_job puts this key on the jobs it builds, so two of them in one test meet over the same key
// unless the caller replaces it.
constexpr std::string_view kKey = "workflow-compensation:r1:a";

// The fields differ from one another so that a mixed-up column shows when the stored job is read
// back. The payload is a single byte that nothing here decodes. A caller varies the dependencies
// through the argument and other fields on the returned job.
NewJob undo_job(std::vector<std::string> depends_on = {}) {
  NewJob job;
  job.queue = "undo-q";
  job.task_name = "undo";
  job.payload = {'p'};
  job.priority = 3;
  job.max_retries = 2;
  job.timeout_ms = 1000;
  job.scheduled_at = 1;
  job.unique_key = std::string(kKey);
  job.metadata = R"({"workflow_run_id":"r1"})";
  job.depends_on = std::move(depends_on);
  return job;
}

// Starts a test from the state in which a tie succeeds: run r1 compensating and node a completed,
// with no job written yet. Tests that expect a refusal move away from this state themselves.
class WorkflowCompensationTie : public WorkflowStoreCase {
 protected:
  void SetUp() override {
    WorkflowStoreCase::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would go on against a store that was not set up.
    if (HasFatalFailure()) return;
    ORVANE_OK(store().insert_workflow_run(sample_run("r1", "d1")));
    // The run passes through Failed on its way to Compensating, and each move must answer true as
    // well as succeed. A move answered with false would leave the later tests in the wrong run
    // state.
    ASSERT_TRUE(ORVANE_VALUE(store().set_workflow_run_state("r1", R::Failed, "boom")));
    ASSERT_TRUE(ORVANE_VALUE(store().set_workflow_run_state("r1", R::Compensating, std::nullopt)));
    ORVANE_OK(store().insert_workflow_node(sample_node("r1", "a")));
    ORVANE_OK(store().complete_workflow_node("r1", "a", 10, std::nullopt));
  }
  // Throws instead of asserting because a fatal gtest assertion can't be used in a function that
  // returns a value. gtest reports the exception as a failure of the running test.
  WorkflowNode node(std::string_view name = "a") const {
    auto n = ORVANE_VALUE(store().get_workflow_node("r1", name));
    if (!n) throw std::runtime_error("no node " + std::string(name));
    return *n;
  }
};

TEST_P(WorkflowCompensationTie, TheJobIsCreatedAndTiedAndALaterCallerGetsItWithoutASecondJob) {
  const CompensationTie first = ORVANE_VALUE(store().create_compensation_job("r1", "a", undo_job(), 20));
  ASSERT_EQ(first.outcome, Outcome::Tied);
  ASSERT_TRUE(first.job_id);
  EXPECT_TRUE(first.created);
  const WorkflowNode n = node();
  EXPECT_EQ(n.status, S::Compensating);
  EXPECT_EQ(n.compensation_job_id, first.job_id);
  EXPECT_EQ(n.compensation_started_at, 20);
  auto job = ORVANE_VALUE(backend().storage().get_job(*first.job_id, std::nullopt));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->task_name, "undo");
  EXPECT_EQ(job->queue, "undo-q");
  EXPECT_EQ(job->priority, 3);
  EXPECT_EQ(job->max_retries, 2);
  EXPECT_EQ(job->unique_key, std::string(kKey));
  EXPECT_EQ(job->metadata, R"({"workflow_run_id":"r1"})");

  EXPECT_EQ(backend().count_jobs(), 1);

  // The job has ended and left its unique key free: only the tie stops the
  // later caller now.
  ORVANE_VALUE(backend().storage().cancel_job(*first.job_id, std::nullopt));
  // Counted after the cancel, so the comparison below holds whether or not a cancelled job is
  // still in the count.
  const int64_t jobs = backend().count_jobs();
  // Called at 30 where the first call was at 20. The node must still show 20 afterwards, which
  // proves the later call did not rewrite the start time.
  const CompensationTie later = ORVANE_VALUE(store().create_compensation_job("r1", "a", undo_job(), 30));
  EXPECT_EQ(later.outcome, Outcome::AlreadyTied);
  EXPECT_EQ(later.job_id, first.job_id);
  EXPECT_FALSE(later.created);
  EXPECT_EQ(node().compensation_started_at, 20);
  EXPECT_EQ(backend().count_jobs(), jobs);
}

TEST_P(WorkflowCompensationTie, OfCallersAtOnceOneJobIsMadeAndEachIsGivenIt) {
  constexpr int kCallers = 6;
  // The slots are filled beforehand with an error, so a thread that never stored its answer fails
  // the check below with "not run". Each thread writes its own slot and the vector is never
  // resized, so no lock is needed.
  std::vector<Result<CompensationTie>> answers(kCallers, fail(CoreError::other("not run")));
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be reading it. What is captured by reference outlives the threads, since they are joined in
    // this function.
    callers.emplace_back([&, i] {
      // Holds the callers until all six have arrived, so that their calls overlap instead of
      // running one after another as the threads are created.
      start.arrive_and_wait();
      answers[i] = store().create_compensation_job("r1", "a", undo_job(), 20 + i);
    });
  }
  // The answers may be read only after the joins. Until then a thread could still be writing its
  // slot.
  for (auto& t : callers) t.join();
  std::set<std::string> ids;
  int tied = 0;
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(a->job_id);
    ids.insert(*a->job_id);
    tied += a->outcome == Outcome::Tied ? 1 : 0;
  }
  // One caller made the tie. The other five must have received its job id under another outcome,
  // which the single entry in the set confirms.
  EXPECT_EQ(tied, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(node().compensation_job_id, *ids.begin());
  EXPECT_EQ(backend().count_jobs(), 1);
}

TEST_P(WorkflowCompensationTie, ANodeOrRunNotReadyForItsUndoIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(const WorkflowBackend&, const WorkflowStore&)> arrange;  // from completed, compensating
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"node still running",
       [](const WorkflowBackend&, const WorkflowStore& s) {
         ORVANE_OK(s.set_workflow_node_status("r1", "a", S::Running));
       },
       Outcome::NodeNotCompleted},
      {"node failed",
       [](const WorkflowBackend&, const WorkflowStore& s) { ORVANE_OK(s.fail_workflow_node("r1", "a", "boom")); },
       Outcome::NodeNotCompleted},
      {"run cancelled",
       [](const WorkflowBackend&, const WorkflowStore& s) {
         ASSERT_TRUE(ORVANE_VALUE(s.set_workflow_run_state("r1", R::Cancelled, std::nullopt)));
       },
       Outcome::RunNotCompensating},
      {"run failed, not yet compensating",
       [](const WorkflowBackend& b, const WorkflowStore&) { b.overwrite_run_field("r1", "state", "failed"); },
       Outcome::RunNotCompensating},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one run and one node, so both are put back before each. Otherwise the node
    // failed by the second case would still be failed when the third comes to test the run state.
    backend().overwrite_run_field("r1", "state", "compensating");
    ORVANE_OK(store().set_workflow_node_status("r1", "a", S::Completed));
    c.arrange(backend(), store());
    // Taken after the arrangement, so a difference from the node read later can come only from the
    // refused call.
    const WorkflowNode before = node();
    const CompensationTie tie = ORVANE_VALUE(store().create_compensation_job("r1", "a", undo_job(), 20));
    EXPECT_EQ(tie.outcome, c.outcome);
    EXPECT_EQ(tie.job_id, std::nullopt);
    EXPECT_EQ(node(), before);
    EXPECT_EQ(backend().count_jobs(), 0);
  }
}

// A run seen from another scope gives the same message as a node that does not exist, so the
// answer does not reveal that the run is there.
TEST_P(WorkflowCompensationTie, AMissingNodeOrARunOutsideTheScopeIsTheNodeRefusal) {
  auto missing = store().create_compensation_job("r1", "b", undo_job(), 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "node 'b' not found in workflow run r1");
  auto outside = backend().store("other").create_compensation_job("r1", "a", undo_job(), 20);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "node 'a' not found in workflow run r1");
  EXPECT_EQ(node().status, S::Completed);
  EXPECT_EQ(backend().count_jobs(), 0);
}

// A caller cut off between its enqueue and its tie, on the old two-step
// path, left a live job under the node's unique key.
TEST_P(WorkflowCompensationTie, TheLiveHolderOfTheUniqueKeyIsTiedInsteadOfASecondJob) {
  auto held = ORVANE_VALUE(backend().storage().enqueue_unique({undo_job()}));
  // The id is kept from the enqueue made before the tie, to show that the node ends up with this
  // very job.
  const std::string holder = held.front().first.id;
  const CompensationTie tie = ORVANE_VALUE(store().create_compensation_job("r1", "a", undo_job(), 20));
  EXPECT_EQ(tie.outcome, Outcome::Tied);
  EXPECT_EQ(tie.job_id, holder);
  // The outcome is Tied as for a new job, so a caller that needs to know whether the job was
  // already there must look at this flag.
  EXPECT_FALSE(tie.created);
  EXPECT_EQ(node().compensation_job_id, holder);
  EXPECT_EQ(backend().count_jobs(), 1);
}

TEST_P(WorkflowCompensationTie, AJobWriteThatFailsLeavesTheNodeUntied) {
  // The state is ready for a tie and the dependency names no job, so the refusal comes from the
  // job write and not from the node or the run.
  auto refused = store().create_compensation_job("r1", "a", undo_job({"no-such-job"}), 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::DependencyNotFound);
  const WorkflowNode n = node();
  EXPECT_EQ(n.status, S::Completed);
  EXPECT_EQ(n.compensation_job_id, std::nullopt);
  EXPECT_EQ(backend().count_jobs(), 0);

  // The job after the previous compensation waits for it.
  auto previous = ORVANE_VALUE(backend().storage().enqueue({undo_job()}));
  NewJob after = undo_job({previous.front().id});
  // The previous job was built by undo_job and carries the shared key. A key of its own lets this
  // one be created as a second job instead of meeting the first, so its dependency can be checked.
  after.unique_key = "workflow-compensation:r1:a:after";
  const CompensationTie tie = ORVANE_VALUE(store().create_compensation_job("r1", "a", std::move(after), 20));
  ASSERT_EQ(tie.outcome, Outcome::Tied);
  EXPECT_EQ(ORVANE_VALUE(backend().storage().get_dependencies(*tie.job_id, std::nullopt)),
            std::vector<std::string>{previous.front().id});
}

// TEST_P bodies run only once their suite is instantiated with parameters, so a new test in this
// suite needs no registration of its own.
ORVANE_WORKFLOW_SUITE(WorkflowCompensationTie);

}  // namespace
}  // namespace orvane::workflows::testing
