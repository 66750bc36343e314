// Completion, single and batched, and retries: the life of a job through
// claim, failed attempt, retry, requeue and batch completion, with the rows of
// every table it touches read back after each step; refused transitions
// change nothing.
#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class JobLifeTest : public StorageTest {};

TEST_P(JobLifeTest, RetryRequeueAndBatchCompletionWriteEveryRow) {
  Job job = enqueue();
  const std::string& id = job.id;
  EXPECT_EQ(live(id, "status"), "0");

  // Claimed: Running with started_at, no claim row until the poller writes one.
  auto claimed = claim_all();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].status, JobStatus::Running);
  EXPECT_EQ(live(id, "status"), "1");
  EXPECT_NE(live(id, "started_at"), "NULL");
  EXPECT_EQ(records(Family::Claims, id), 0);

  auto epochs = st().claim_executions({id}, "owner-1");
  ASSERT_TRUE(epochs) << epochs.error().message();
  ASSERT_TRUE((*epochs)[0].has_value());
  EXPECT_GE(*(*epochs)[0], 0);
  auto claim = claim_of(id);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->owner, "owner-1");
  EXPECT_EQ(claim->epoch, std::to_string(*(*epochs)[0]));

  // A failed attempt: its error row, then a retry back to Pending without a claim.
  ASSERT_TRUE(st().record_job_error(id, 0, "boom", std::nullopt));
  const int64_t run_at = now_ms() - 10;
  ASSERT_TRUE(st().schedule_retry(id, run_at, std::nullopt));
  EXPECT_EQ(live(id, "status"), "0");
  EXPECT_EQ(live(id, "retry_count"), "1");
  EXPECT_EQ(live(id, "scheduled_at"), std::to_string(run_at));
  EXPECT_EQ(live(id, "started_at"), "NULL");
  EXPECT_EQ(live(id, "error"), "NULL");
  EXPECT_EQ(records(Family::Claims, id), 0);
  auto errors = st().get_job_errors(id, std::nullopt);
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].attempt, 0);
  EXPECT_EQ((*errors)[0].error, "boom");

  // Claimed again and forced back by requeue: Pending, claim gone, cancel flag cleared.
  ASSERT_EQ(claim_all().size(), 1u);
  ASSERT_TRUE(st().claim_execution(id, "owner-1"));
  ASSERT_TRUE(st().request_cancel(id, std::nullopt).value());
  auto requeued = st().requeue_job(id, now_ms() - 5);
  ASSERT_TRUE(requeued && *requeued);
  EXPECT_EQ(live(id, "status"), "0");
  EXPECT_EQ(live(id, "cancel_requested"), "0");
  EXPECT_EQ(records(Family::Claims, id), 0);
  EXPECT_FALSE(st().requeue_job(id, now_ms()).value()) << "a Pending job is not requeued";

  // Completed in a batch: archived with its result, metric written, live rows gone.
  auto third = claim_all();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].retry_count, 1);
  ASSERT_TRUE(st().claim_execution(id, "owner-1"));
  backend().seed_run_steps(id, 1, 0);
  auto done = st().complete_batch({{id, "task", std::string("ok"), 1234}}, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(records(Family::Live, id), 0);
  EXPECT_EQ(records(Family::Steps, id), 0);
  EXPECT_EQ(records(Family::Claims, id), 0);
  EXPECT_EQ(archived(id, "status"), "2");
  EXPECT_EQ(archived(id, "result"), "ok");
  EXPECT_NE(archived(id, "completed_at"), "NULL");
  auto metrics = st().get_metrics(std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(metrics->size(), 1u);
  EXPECT_EQ((*metrics)[0].job_id, id);
  EXPECT_EQ((*metrics)[0].wall_time_ns, 1234);
  EXPECT_EQ(std::to_string((*metrics)[0].recorded_at), archived(id, "completed_at"));
  EXPECT_EQ(records(Family::Errors, id), 1) << "the error history outlives the job";

  auto read = st().get_job(id, std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, JobStatus::Complete);
  EXPECT_FALSE((*read)->has_deps);
}

TEST_P(JobLifeTest, RefusalsChangeNothing) {
  Job job = enqueue();
  struct Case {
    const char* what;
    Status (*run)(const Storage&, const std::string&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"complete a Pending job",
       [](const Storage& s, const std::string& id) -> Status {
         ORVANE_TRY(s.complete_job(id, std::nullopt, std::nullopt));
         return {};
       },
       "job not found: " + job.id},
      {"complete in another namespace",
       [](const Storage& s, const std::string& id) -> Status {
         ORVANE_TRY(s.complete_job(id, std::nullopt, "other"));
         return {};
       },
       "job not found: " + job.id},
      {"retry an unknown job",
       [](const Storage& s, const std::string&) { return s.schedule_retry("nope", 1, std::nullopt); },
       "job not found: nope"},
      {"progress above 100",
       [](const Storage& s, const std::string& id) { return s.update_progress(id, 101, std::nullopt); },
       "progress must be between 0 and 100"},
      {"negative progress",
       [](const Storage& s, const std::string& id) { return s.update_progress(id, -1, std::nullopt); },
       "progress must be between 0 and 100"},
      {"reschedule an unknown job",
       [](const Storage& s, const std::string&) { return s.reschedule("nope", 1, std::nullopt); },
       "job not found: nope"},
  };
  for (const Case& c : cases) {
    auto r = c.run(st(), job.id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.expected) << c.what;
  }
  EXPECT_EQ(records(Family::Archived), 0);
  EXPECT_EQ(live(job.id, "status"), "0");

  // A batch with one unknown id completes none and writes no metric.
  Job second = enqueue();
  ASSERT_EQ(claim_all().size(), 2u);
  auto batch = st().complete_batch(
      {{job.id, "task", std::nullopt, 1}, {"missing", "task", std::nullopt, 1}, {second.id, "task", std::nullopt, 1}},
      std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "job not found: missing");
  EXPECT_EQ(records(Family::Archived), 0);
  EXPECT_EQ(records(Family::Metrics), 0);
  EXPECT_EQ(count_in(Place::Live, JobStatus::Running), 2);
}

ORVANE_STORAGE_SUITE(JobLifeTest);

}  // namespace
}  // namespace orvane::storage::testing
