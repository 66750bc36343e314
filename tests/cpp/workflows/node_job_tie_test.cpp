// The job of a node that has none, on every store: created through the
// namespace quota and tied to the node in one step, the tie made first given
// to every later caller (however long after, and however many at once) with
// no second job, a job the quota sheds tied as its dead letter, the unique
// key's live holder tied instead of a new job, and the refusals that write
// nothing.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "core/quota/namespace_quota.hpp"
#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

constexpr std::string_view kNodeJobKey = "workflow-node:r1:join";

NewJob join_job() {
  NewJob job;
  job.queue = "join-q";
  job.task_name = "join";
  job.payload = {'p'};
  job.priority = 3;
  job.max_retries = 2;
  job.timeout_ms = 1000;
  job.scheduled_at = 1;
  job.unique_key = std::string(kNodeJobKey);
  job.metadata = R"({"workflow_node_name":"join","workflow_run_id":"r1"})";
  return job;
}

class WorkflowNodeJobTie : public WorkflowStoreCase {
 protected:
  void SetUp() override {
    WorkflowStoreCase::SetUp();
    if (HasFatalFailure()) return;
    ORVANE_OK(store().insert_workflow_run(sample_run("r1", "d1")));
    ORVANE_OK(store().insert_workflow_node(sample_node("r1", "join")));
  }
  std::optional<std::string> node_job() const {
    auto n = ORVANE_VALUE(store().get_workflow_node("r1", "join"));
    if (!n) throw std::runtime_error("no node join");
    return n->job_id;
  }
};

// Regression: the node was read, then the job enqueued under its unique key,
// then the node linked, three steps; a caller that read the node and froze
// while another caller's job ran and ended found the key free, made a second
// job and linked the node to it, and the node ran twice.
TEST_P(WorkflowNodeJobTie, TheJobIsCreatedAndTiedAndACallerAfterItEndedGetsItWithoutASecondJob) {
  const NodeJobTie first = ORVANE_VALUE(store().create_node_job("r1", "join", join_job()));
  EXPECT_FALSE(first.already_tied);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(node_job(), first.job_id);
  auto job = ORVANE_VALUE(backend().storage().get_job(first.job_id, std::nullopt));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, JobStatus::Pending);
  EXPECT_EQ(job->task_name, "join");
  EXPECT_EQ(job->unique_key, std::string(kNodeJobKey));

  // The job has ended and left its unique key free: only the tie stops the
  // later caller now.
  ORVANE_VALUE(backend().storage().cancel_job(first.job_id, std::nullopt));
  const NodeJobTie later = ORVANE_VALUE(store().create_node_job("r1", "join", join_job()));
  EXPECT_TRUE(later.already_tied);
  EXPECT_FALSE(later.created);
  EXPECT_EQ(later.job_id, first.job_id);
  EXPECT_EQ(node_job(), first.job_id);
  EXPECT_EQ(backend().count_jobs(), 1);
}

TEST_P(WorkflowNodeJobTie, OfCallersAtOnceOneJobIsMadeAndEachIsGivenIt) {
  constexpr int kCallers = 6;
  std::vector<Result<NodeJobTie>> answers(kCallers, fail(CoreError::other("not run")));
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = store().create_node_job("r1", "join", join_job());
    });
  }
  for (auto& t : callers) t.join();
  std::set<std::string> ids;
  int created = 0;
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().message();
    ids.insert(a->job_id);
    created += a->created ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(node_job(), *ids.begin());
  EXPECT_EQ(backend().count_jobs(), 1);
}

// The shed job must still end the node: its dead letter is what the node
// names, written in the step that ties it, so a later caller is given it
// rather than making the job the quota refused.
TEST_P(WorkflowNodeJobTie, AJobTheQuotaShedsIsTiedAsItsDeadLetter) {
  ORVANE_OK(
      backend().storage().set_setting(quota::setting_key(std::nullopt), R"({"max_pending":0,"on_excess":"drop"})"));
  const NodeJobTie shed = ORVANE_VALUE(store().create_node_job("r1", "join", join_job()));
  EXPECT_TRUE(shed.created);
  EXPECT_FALSE(shed.already_tied);
  EXPECT_EQ(node_job(), shed.job_id);
  auto job = ORVANE_VALUE(backend().storage().get_job(shed.job_id, std::nullopt));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, JobStatus::Dead);
  EXPECT_EQ(job->unique_key, std::nullopt);
  const std::string reason = "quota: namespace 'default' is at max_pending 0 (0 pending), and its on_excess is drop";
  EXPECT_EQ(job->error, reason);
  auto dead = ORVANE_VALUE(backend().storage().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].original_job_id, shed.job_id);
  EXPECT_EQ(dead[0].error, reason);
  EXPECT_EQ(dead[0].metadata, R"({"shed":"quota"})");
  EXPECT_EQ(backend().count_jobs({static_cast<int32_t>(JobStatus::Pending)}), 0);

  const NodeJobTie later = ORVANE_VALUE(store().create_node_job("r1", "join", join_job()));
  EXPECT_TRUE(later.already_tied);
  EXPECT_EQ(later.job_id, shed.job_id);
  EXPECT_EQ(ORVANE_VALUE(backend().storage().dead_letters(10, 0, std::nullopt)).size(), 1u);
}

// A caller cut off between its enqueue and its link, on the old three-step
// path, left a live job under the node's unique key: it is tied, not
// doubled, and not shed either, since it is there already.
TEST_P(WorkflowNodeJobTie, TheLiveHolderOfTheUniqueKeyIsTiedInsteadOfASecondOrAShedJob) {
  auto held = ORVANE_VALUE(backend().storage().enqueue_unique({join_job()}));
  const std::string holder = held.front().first.id;
  ORVANE_OK(
      backend().storage().set_setting(quota::setting_key(std::nullopt), R"({"max_pending":0,"on_excess":"drop"})"));
  const NodeJobTie tie = ORVANE_VALUE(store().create_node_job("r1", "join", join_job()));
  EXPECT_FALSE(tie.already_tied);
  EXPECT_FALSE(tie.created);
  EXPECT_EQ(tie.job_id, holder);
  EXPECT_EQ(node_job(), holder);
  EXPECT_EQ(backend().count_jobs(), 1);
  EXPECT_TRUE(ORVANE_VALUE(backend().storage().dead_letters(10, 0, std::nullopt)).empty());
}

TEST_P(WorkflowNodeJobTie, AMissingNodeOrARunOutsideTheScopeIsTheNodeRefusalAndWritesNothing) {
  for (const bool shed : {false, true}) {
    SCOPED_TRACE(shed ? "shed by the quota" : "admitted");
    if (shed) {
      ORVANE_OK(
          backend().storage().set_setting(quota::setting_key(std::nullopt), R"({"max_pending":0,"on_excess":"drop"})"));
    }
    auto missing = store().create_node_job("r1", "other", join_job());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "node 'other' not found in workflow run r1");
    auto outside = backend().store("elsewhere").create_node_job("r1", "join", join_job());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "node 'join' not found in workflow run r1");
    EXPECT_EQ(node_job(), std::nullopt);
    EXPECT_EQ(backend().count_jobs(), 0);
    EXPECT_TRUE(ORVANE_VALUE(backend().storage().dead_letters(10, 0, std::nullopt)).empty());
  }
}

ORVANE_WORKFLOW_SUITE(WorkflowNodeJobTie);

}  // namespace
}  // namespace orvane::workflows::testing
