// The writes after an attempt on Redis, key by key: the keys a reschedule
// and a cancellation leave. What reschedules, retries, releases and
// cancellations do is the storage suite's (tests/cpp/storage/completion_test.cpp,
// fencing_test.cpp, dead_letter_test.cpp).
#include <gtest/gtest.h>

#include "core/storage/redis_backend/execution_claims.hpp"
#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::pending_score;

class TransitionTest : public LiveJobsTest {};

TEST_F(TransitionTest, RescheduleMovesTheJobToThePendingKeysAndKeepsItsClaimKey) {
  NewJob in = job("q");
  in.debounce_key = "d";
  in.priority = 3;
  auto [j, epoch] = running(in);
  const std::string claim = *get(key({"exec_claim", j.id}));
  const int64_t run_at = now_ms() + 500;
  ASSERT_TRUE(rs().reschedule(j.id, run_at, std::nullopt));
  EXPECT_NE(get(key({"job", j.id}))->find("\"started_at\":null"), std::string::npos);
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{j.id});
  EXPECT_TRUE(members(key({"jobs", "status", "1"})).empty());
  EXPECT_EQ(zscore(key({"queue", "q", "pending"}), j.id), static_cast<double>(pending_score(3, run_at)));
  EXPECT_EQ(zscore(key({"jobs", "debounce", "-", "d"}), j.id), static_cast<double>(j.created_at));
  EXPECT_EQ(get(key({"exec_claim", j.id})), claim) << "the poller clears it first";
}

TEST_F(TransitionTest, ACancelledJobLeavesTheCancelRequestSetAndItsClaimKey) {
  auto [j, epoch] = running(job("q"));
  cmd({"SADD", key({"jobs", "cancel_requested"}), j.id});
  auto done = rs().mark_cancelled(j.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(archived(j.id)->status, JobStatus::Cancelled);
  EXPECT_TRUE(members(key({"jobs", "cancel_requested"})).empty());
  EXPECT_FALSE(exists(key({"exec_claim", j.id})));
}

}  // namespace
}  // namespace orvane::storage::testing
