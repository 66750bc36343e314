// The life of a job on SQLite through every transition, with the rows of
// every table it touches read back after each step.
#include <fmt/format.h>

#include "results_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// The helpers read through the fixture's raw connection instead of the storage handle under test,
// so a check sees what the database file holds and not what the storage API reports.
class JobLifeTest : public ResultsTest {
 protected:
  // Counts rows whose `column` equals the id. Tables name the job differently ("id" in jobs,
  // "job_id" in execution_claims, "original_job_id" in dead_letter), so the caller passes the
  // column too.
  int64_t rows(std::string_view table, std::string_view column, const std::string& id) const {
    return count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, id));
  }
  // Gives a column as text, so an integer status of 0 reads "0". "NULL" comes back both for an SQL
  // NULL and for a job with no row, so EXPECT_NE against "NULL" also proves the row exists, while
  // EXPECT_EQ does not.
  std::string live(const std::string& id, std::string_view column) const {
    return text(fmt::format("SELECT {} FROM jobs WHERE id = '{}'", column, id)).value_or("NULL");
  }
  // Follows the same "NULL" rule as live(). The tests below expect status "2" for a completed job,
  // "4" for a dead one and "5" for a cancelled or expired one.
  std::string archived(const std::string& id, std::string_view column) const {
    return text(fmt::format("SELECT {} FROM archived_jobs WHERE id = '{}'", column, id)).value_or("NULL");
  }
};

// One job goes through the whole path: claim, failed attempt, retry, claim, requeue, claim, batch
// completion. Each stage relies on the state left by the one before, so the blocks cannot be
// reordered.
TEST_F(JobLifeTest, RetryRequeueAndBatchCompletionWriteEveryRow) {
  Job job = enqueue();
  const std::string& id = job.id;
  EXPECT_EQ(live(id, "status"), "0");

  // Claimed: Running with started_at, no claim row until the poller writes one.
  auto claimed = claim_all();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].status, JobStatus::Running);
  EXPECT_EQ(live(id, "status"), "1");
  EXPECT_NE(live(id, "started_at"), "NULL");
  EXPECT_EQ(rows("execution_claims", "job_id", id), 0);

  // The result holds one entry per requested id, and each entry is itself optional. The test
  // therefore checks the call first and the entry second before it reads the epoch.
  auto epochs = sqlite_->claim_executions({id}, "owner-1");
  ASSERT_TRUE(epochs) << epochs.error().message();
  ASSERT_TRUE((*epochs)[0].has_value());
  EXPECT_GE(*(*epochs)[0], 0);
  EXPECT_EQ(text(fmt::format("SELECT worker_id FROM execution_claims WHERE job_id = '{}'", id)), "owner-1");
  EXPECT_EQ(count(fmt::format("SELECT epoch FROM execution_claims WHERE job_id = '{}'", id)), *(*epochs)[0]);

  // A failed attempt: its error row, then a retry back to Pending without a claim.
  ASSERT_TRUE(storage_->record_job_error(id, 0, "boom", std::nullopt));
  // The retry is due 10 ms in the past, so the next claim_all() can take the job at once without a
  // wait.
  const int64_t run_at = now_ms() - 10;
  ASSERT_TRUE(storage_->schedule_retry(id, run_at, std::nullopt));
  EXPECT_EQ(live(id, "status"), "0");
  EXPECT_EQ(live(id, "retry_count"), "1");
  EXPECT_EQ(live(id, "scheduled_at"), std::to_string(run_at));
  EXPECT_EQ(live(id, "started_at"), "NULL");
  // The failure text is kept in job_errors, read back below, and the live row's own error column
  // stays NULL after a retry.
  EXPECT_EQ(live(id, "error"), "NULL");
  EXPECT_EQ(rows("execution_claims", "job_id", id), 0);
  auto errors = storage_->get_job_errors(id, std::nullopt);
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].attempt, 0);
  EXPECT_EQ((*errors)[0].error, "boom");

  // Claimed again and forced back by requeue: Pending, claim gone, cancel flag cleared.
  ASSERT_EQ(claim_all().size(), 1u);
  // claim_all() writes no claim row, so one is added here. Without it the later check that requeue
  // removes the claim would pass with nothing to remove.
  ASSERT_TRUE(sqlite_->claim_execution(id, "owner-1"));
  ASSERT_TRUE(storage_->request_cancel(id, std::nullopt).value());
  auto requeued = storage_->requeue_job(id, now_ms() - 5);
  ASSERT_TRUE(requeued && *requeued);
  EXPECT_EQ(live(id, "status"), "0");
  EXPECT_EQ(live(id, "cancel_requested"), "0");
  EXPECT_EQ(rows("execution_claims", "job_id", id), 0);
  // Refusing a Pending job is a successful call that returns false, not an error, which is why
  // value() can be read directly.
  EXPECT_FALSE(storage_->requeue_job(id, now_ms()).value()) << "a Pending job is not requeued";

  // Completed in a batch: archived with its result, metric written, live rows gone.
  auto third = claim_all();
  ASSERT_EQ(third.size(), 1u);
  // Still 1 on the third claim: schedule_retry counted one retry, and the forced requeue added
  // none.
  EXPECT_EQ(third[0].retry_count, 1);
  ASSERT_TRUE(sqlite_->claim_execution(id, "owner-1"));
  // A raw step row gives the completion something to delete. With no such row, the zero count of
  // job_steps below would prove nothing.
  exec(fmt::format("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
                   "VALUES ('s1', '{}', 'k', 0, 'run', 0, 1)", id));
  // The entry carries the id, the task name, the result and the wall time; 1234 is read back from
  // task_metrics.wall_time_ns below.
  auto done = storage_->complete_batch({{id, "task", std::string("ok"), 1234}}, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(rows("jobs", "id", id), 0);
  EXPECT_EQ(rows("job_steps", "job_id", id), 0);
  EXPECT_EQ(rows("execution_claims", "job_id", id), 0);
  EXPECT_EQ(archived(id, "status"), "2");
  EXPECT_EQ(archived(id, "result"), "ok");
  EXPECT_NE(archived(id, "completed_at"), "NULL");
  EXPECT_EQ(text(fmt::format("SELECT wall_time_ns FROM task_metrics WHERE job_id = '{}'", id)), "1234");
  // SQLite evaluates the comparison to 1 when both times are equal. A NULL on either side would be
  // read as 0 and a missing metric row as -1, so only a true match passes.
  EXPECT_EQ(count(fmt::format("SELECT recorded_at = (SELECT completed_at FROM archived_jobs WHERE id = '{0}') "
                              "FROM task_metrics WHERE job_id = '{0}'", id)), 1);
  EXPECT_EQ(rows("job_errors", "job_id", id), 1) << "the error history outlives the job";

  // The live row is gone by now, so this read has to be answered from the archive.
  auto read = storage_->get_job(id, std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, JobStatus::Complete);
  EXPECT_FALSE((*read)->has_deps);
}

// Four jobs leave the live table by four routes: dead letter, cancellation while Running,
// cancellation while Pending, and expiry at claim time. The totals at the end depend on all four.
TEST_F(JobLifeTest, DeadLetterCancelAndExpiryEndInTheArchive) {
  Job dead = enqueue("q");
  Job cancelled = enqueue("q");
  // A queue of its own keeps this job Pending when claim_all("q") takes the other two.
  Job pending = enqueue("other");
  ASSERT_EQ(claim_all("q").size(), 2u);

  auto dl = storage_->move_to_dead_letter(dead, "final failure", std::nullopt, false);
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(rows("dead_letter", "original_job_id", dead.id), 1);
  EXPECT_EQ(archived(dead.id, "status"), "4");
  EXPECT_EQ(archived(dead.id, "error"), "final failure");
  EXPECT_EQ(rows("jobs", "id", dead.id), 0);

  ASSERT_TRUE(storage_->mark_cancelled(cancelled.id, std::nullopt));
  EXPECT_EQ(archived(cancelled.id, "status"), "5");
  EXPECT_EQ(archived(cancelled.id, "error"), "cancelled by request");
  EXPECT_TRUE(storage_->mark_cancelled(cancelled.id, std::nullopt)) << "already archived: nothing to do";

  auto c = storage_->cancel_job(pending.id, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->first);
  EXPECT_EQ(archived(pending.id, "status"), "5");

  // Expired at claim time: in the expired list, archived, never claimed.
  NewJob nj;
  // This job is built by hand because the enqueue() helper has no parameter for an expiry time. It
  // became due 100 ms ago and expired 50 ms ago, so the claim finds it due but must not hand it
  // out.
  nj.queue = "exp";
  nj.task_name = "task";
  nj.scheduled_at = now_ms() - 100;
  nj.expires_at = now_ms() - 50;
  auto expiring = sqlite_->enqueue(nj);
  ASSERT_TRUE(expiring);
  auto outcome = storage_->claim_batch({"exp"}, now_ms(), std::nullopt, 10, {});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->claimed.empty());
  ASSERT_EQ(outcome->expired.size(), 1u);
  EXPECT_EQ(archived(expiring->id, "error"), "expired before execution");
  EXPECT_EQ(archived(expiring->id, "status"), "5");

  auto stats = storage_->stats(std::nullopt);
  ASSERT_TRUE(stats);
  // Nothing is live any more. The 1 is the dead-lettered job, and the 3 are the two cancelled jobs
  // plus the expired one, which is archived with the same status 5.
  EXPECT_EQ(*stats, (QueueStats{0, 0, 0, 0, 1, 3}));
  auto by_queue = storage_->stats_all_queues(std::nullopt);
  ASSERT_TRUE(by_queue);
  // The three queues are "q", "other" and "exp". They are still reported although none has a live
  // job left.
  EXPECT_EQ(by_queue->size(), 3u);
  EXPECT_EQ(by_queue->at("q").dead, 1);
}

// Each refused call must return its exact message and leave the tables as they were. The cases
// share one Pending job and nothing resets it between them, so the checks after the loop cover
// them all together.
TEST_F(JobLifeTest, RefusalsChangeNothing) {
  Job job = enqueue();
  struct Case {
    const char* what;
    // A plain function pointer accepts only lambdas without captures, so the storage and the job
    // id are passed in as arguments.
    Status (*run)(const Storage&, const std::string&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"complete a Pending job",
       [](const Storage& s, const std::string& id) { return s.complete_job(id, std::nullopt, std::nullopt); },
       "job not found: " + job.id},
      {"complete in another namespace",
       [](const Storage& s, const std::string& id) { return s.complete_job(id, std::nullopt, "other"); },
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
    auto r = c.run(*storage_, job.id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.expected) << c.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs"), 0);
  EXPECT_EQ(live(job.id, "status"), "0");

  // A batch with one unknown id completes none and writes no metric.
  Job second = enqueue();
  // Both real jobs are Running, so the unknown id is the only reason for the batch to fail. It
  // sits between them, which shows that neither the entry before it nor the one after it is kept.
  ASSERT_EQ(claim_all().size(), 2u);
  auto batch = storage_->complete_batch({{job.id, "task", std::nullopt, 1}, {"missing", "task", std::nullopt, 1},
                                         {second.id, "task", std::nullopt, 1}},
                                        std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "job not found: missing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics"), 0);
  // Both jobs are still Running and could be completed by a later batch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 2);
}

// Fault: negative quotas and ages widened purges to every row.
TEST_F(JobLifeTest, NegativeQuotasAndFutureCutoffsAreRefused) {
  // One archived row is the bait: a refused trim or purge must leave it in place, and the valid
  // quotas further down then act on it.
  Job job = enqueue();
  ASSERT_EQ(claim_all().size(), 1u);
  ASSERT_TRUE(storage_->complete_job(job.id, std::nullopt, std::nullopt));

  auto trim = storage_->trim_archived_over(std::nullopt, -1);
  ASSERT_FALSE(trim);
  EXPECT_EQ(trim.error().message(), "config error: max_archived_rows must not be negative, got -1");
  // The cutoff lies one hour (3,600,000 ms) ahead of now. It is refused as a config error before
  // any row is removed.
  auto purge = storage_->purge_completed_with_ttl(now_ms() + 3'600'000);
  ASSERT_FALSE(purge);
  EXPECT_EQ(purge.error().code(), ErrorCode::Config);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs"), 1);

  // With one row archived, a quota of 1 is exactly met and trims nothing. The quota of 0 that
  // follows removes that same row, so the order of the two calls matters.
  auto kept = storage_->trim_archived_over(std::nullopt, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0u);
  auto none = storage_->trim_archived_over(std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 1u) << "a quota of 0 keeps no archived rows";
}

TEST_F(JobLifeTest, RevokePurgeAndExpiryTakeOutPendingJobsInPasses) {
  // 1,001 expired Pending jobs in one transaction of raw inserts.
  exec("BEGIN");
  // 1,001 is one more than two full passes of 500, which forces a last pass with a single job. The
  // rows expire at time 5, long before now, and their task is "old", so revoke_task("task") cannot
  // match them later.
  for (int i = 0; i < 1001; ++i) {
    exec(fmt::format("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                     "retry_count, max_retries, timeout_ms, cancel_requested, expires_at, has_deps) VALUES "
                     "('e{:05}', 'q', 'old', x'', 0, 0, 1, 1, 0, 0, 1000, 0, 5, 0)", i));
  }
  // The inserts must be committed first: an open write transaction on the raw connection would
  // hide the rows from the storage handle and block its writes.
  exec("COMMIT");
  std::vector<size_t> batches;
  // The callback runs once per pass with the jobs of that pass, so the recorded sizes show how the
  // work was split: 500 + 500 + 1 = 1001.
  auto expired = storage_->expire_pending_jobs_observed(
      now_ms(), [&](const std::vector<Job>& jobs) { batches.push_back(jobs.size()); });
  ASSERT_TRUE(expired) << expired.error().message();
  EXPECT_EQ(*expired, 1001u);
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE status = 5 AND error = 'expired'"), 1001);

  Job running = enqueue("q");
  ASSERT_EQ(claim_all("q").size(), 1u);
  // The helper gives every job the task name "task". After the purge takes these three, the job in
  // "keep" is the only Pending one of that task, so revoke_task returns 1.
  for (int i = 0; i < 3; ++i) enqueue("purge-me");
  enqueue("keep");
  auto purged = storage_->purge_queue("purge-me");
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE error = 'purged'"), 3);
  auto revoked = storage_->revoke_task("task");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, 1u) << "the Running job of the task stays";
  // count() returns the first column of any query, so here it reads the status itself; 1 is
  // Running.
  EXPECT_EQ(count(fmt::format("SELECT status FROM jobs WHERE id = '{}'", running.id)), 1);
}

}  // namespace
}  // namespace orvane::storage::testing
