// The writes after an attempt on Redis: reschedule, the retry (fenced, with
// its error record), the release of an abandoned attempt and the
// cancellation, checked key by key.
#include <gtest/gtest.h>

#include <limits>

#include "core/storage/redis_backend/execution_claims.hpp"
#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::pending_score;

class TransitionTest : public LiveJobsTest {};

TEST_F(TransitionTest, RescheduleReturnsTheJobToPendingWithoutSpendingAnAttemptAndKeepsItsClaim) {
  NewJob in = job("q");
  in.debounce_key = "d";
  in.priority = 3;
  auto [j, epoch] = running(in);
  const std::string claim = *get(key({"exec_claim", j.id}));
  const int64_t run_at = now_ms() + 500;
  ASSERT_TRUE(rs().reschedule(j.id, run_at, std::nullopt));
  Job back = *live(j.id);
  EXPECT_EQ(back.status, JobStatus::Pending);
  EXPECT_EQ(back.scheduled_at, run_at);
  EXPECT_EQ(back.retry_count, j.retry_count);
  EXPECT_FALSE(back.started_at);
  EXPECT_FALSE(back.completed_at);
  EXPECT_FALSE(back.error);
  EXPECT_NE(get(key({"job", j.id}))->find("\"started_at\":null"), std::string::npos);
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{j.id});
  EXPECT_TRUE(members(key({"jobs", "status", "1"})).empty());
  EXPECT_EQ(zscore(key({"queue", "q", "pending"}), j.id), static_cast<double>(pending_score(3, run_at)));
  EXPECT_EQ(zscore(key({"jobs", "debounce", "-", "d"}), j.id), static_cast<double>(j.created_at));
  EXPECT_EQ(get(key({"exec_claim", j.id})), claim) << "the poller clears it first";
}

TEST_F(TransitionTest, ReturningAJobOfAnotherNamespaceOrNoneAtAllIsJobNotFound) {
  NewJob in = job("q");
  in.namespace_ = "a";
  auto [j, epoch] = running(in);
  for (const std::string& id : {j.id, std::string("no-such-job")}) {
    auto r = rs().reschedule(id, now_ms(), std::string("b"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "job not found: " + id);
    auto s = rs().schedule_retry(id, now_ms(), std::string("b"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "job not found: " + id);
  }
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);
}

TEST_F(TransitionTest, ARetryCountsTheAttemptAndDropsTheClaim) {
  auto [j, epoch] = running(job("q"));
  const int64_t run_at = now_ms() + 1000;
  ASSERT_TRUE(rs().schedule_retry(j.id, run_at, std::nullopt));
  Job back = *live(j.id);
  EXPECT_EQ(back.status, JobStatus::Pending);
  EXPECT_EQ(back.retry_count, j.retry_count + 1);
  EXPECT_EQ(back.scheduled_at, run_at);
  EXPECT_FALSE(exists(key({"exec_claim", j.id})));
  EXPECT_TRUE(zmembers(key({"exec_claims", "by_time"})).empty());
  EXPECT_EQ(zmembers(key({"queue", "q", "pending"})), std::vector<std::string>{j.id});
}

TEST_F(TransitionTest, TheRetryCountSaturates) {
  Job j = Job::create(job("q"));
  j.retry_count = std::numeric_limits<int32_t>::max();
  put_document(j);
  ASSERT_TRUE(rs().schedule_retry(j.id, now_ms(), std::nullopt));
  EXPECT_EQ(live(j.id)->retry_count, std::numeric_limits<int32_t>::max());
}

TEST_F(TransitionTest, AFencedRetryOfASupersededAttemptWritesNothing) {
  auto [j, epoch] = running(job("q"), "w1");
  const std::string before = *get(key({"job", j.id}));
  struct Case {
    const char* what;
    AttemptFence fence;
  };
  for (const Case& c :
       {Case{"another owner", {"w2", j.retry_count, epoch}}, Case{"another epoch", {"w1", j.retry_count, epoch + 1}},
        Case{"another attempt", {"w1", j.retry_count + 1, epoch}}}) {
    FailedAttempt failed{j.retry_count, "boom", std::nullopt, std::nullopt};
    auto st = rs().schedule_retry(j.id, now_ms(), std::nullopt, c.fence, failed);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().code(), ErrorCode::ClaimLost) << c.what;
    EXPECT_EQ(get(key({"job", j.id})), before) << c.what;
  }
  auto errors = rs().get_job_errors(j.id, std::nullopt);
  ASSERT_TRUE(errors);
  EXPECT_TRUE(errors->empty()) << "a refused settle records no error";
}

TEST_F(TransitionTest, AFencedRetryRecordsItsErrorWithTheSettle) {
  NewJob in = job("q");
  in.namespace_ = "n";
  auto [j, epoch] = running(in, "w1");
  FailedAttempt failed{j.retry_count, "boom", std::string("n"), int64_t{1234}};
  ASSERT_TRUE(rs().schedule_retry(j.id, now_ms(), std::string("n"), AttemptFence{"w1", j.retry_count, epoch}, failed));
  EXPECT_EQ(live(j.id)->retry_count, j.retry_count + 1);
  auto errors = rs().get_job_errors(j.id, std::string("n"));
  ASSERT_TRUE(errors) << errors.error().message();
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].attempt, j.retry_count);
  EXPECT_EQ((*errors)[0].error, "boom");
  EXPECT_EQ((*errors)[0].failed_at, 1234);
  // The second settler of the same attempt finds the claim gone.
  auto again = rs().schedule_retry(j.id, now_ms(), std::string("n"), AttemptFence{"w1", j.retry_count, epoch}, failed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::ClaimLost);
  EXPECT_EQ(rs().get_job_errors(j.id, std::string("n"))->size(), 1u);
}

// Regression: a settle fenced by an epoch passed when the claim was missing,
// so an attempt whose claim had been taken from it could still settle.
TEST_F(TransitionTest, AFencedSettleWithoutAClaimIsRefused) {
  auto [j, epoch] = running(job("q"), "w1");
  cmd({"DEL", key({"exec_claim", j.id})});
  auto st = rs().schedule_retry(j.id, now_ms(), std::nullopt, AttemptFence{"w1", j.retry_count, epoch});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::ClaimLost);
  auto released =
      rs().release_abandoned(j.id, AttemptFence{"w1", j.retry_count, epoch}, now_ms(), "task", "note", std::nullopt);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);
  // A lease never handed an epoch still settles (claims of the time before epochs).
  ASSERT_TRUE(rs().schedule_retry(j.id, now_ms(), std::nullopt, AttemptFence{"w1", j.retry_count, std::nullopt}));
  EXPECT_EQ(live(j.id)->status, JobStatus::Pending);
}

TEST_F(TransitionTest, AnAbandonedAttemptGoesBackWithoutChargingARetry) {
  auto [j, epoch] = running(job("q"), "w1");
  const int64_t run_at = now_ms() + 100;
  auto stale =
      rs().release_abandoned(j.id, AttemptFence{"w1", j.retry_count, epoch + 1}, run_at, "task", "note", std::nullopt);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_FALSE(*stale);
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);

  auto released =
      rs().release_abandoned(j.id, AttemptFence{"w1", j.retry_count, epoch}, run_at, "task", "note", std::nullopt);
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_TRUE(*released);
  Job back = *live(j.id);
  EXPECT_EQ(back.status, JobStatus::Pending);
  EXPECT_EQ(back.retry_count, j.retry_count);
  EXPECT_EQ(back.scheduled_at, run_at);
  EXPECT_FALSE(exists(key({"exec_claim", j.id})));
  auto twice =
      rs().release_abandoned(j.id, AttemptFence{"w1", j.retry_count, epoch}, run_at, "task", "note", std::nullopt);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
}

TEST_F(TransitionTest, ACancelledJobIsArchivedAndItsRequestCleared) {
  auto [j, epoch] = running(job("q"));
  cmd({"SADD", key({"jobs", "cancel_requested"}), j.id});
  auto done = rs().mark_cancelled(j.id, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(live(j.id));
  Job a = *archived(j.id);
  EXPECT_EQ(a.status, JobStatus::Cancelled);
  EXPECT_EQ(a.error, "cancelled by request");
  EXPECT_TRUE(a.completed_at);
  EXPECT_TRUE(members(key({"jobs", "cancel_requested"})).empty());
  EXPECT_FALSE(exists(key({"exec_claim", j.id})));
}

TEST_F(TransitionTest, CancellingAJobOfAnotherNamespaceOrAMissingOneChangesNothing) {
  NewJob in = job("q");
  in.namespace_ = "a";
  Job j = put_live(in);
  const std::string before = *get(key({"job", j.id}));
  auto other = rs().mark_cancelled(j.id, std::string("b"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->empty());
  EXPECT_EQ(get(key({"job", j.id})), before);
  auto missing = rs().mark_cancelled("no-such-job", std::nullopt);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace orvane::storage::testing
