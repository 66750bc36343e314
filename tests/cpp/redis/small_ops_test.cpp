// Paused queues, progress, the cancel-request read and the archiving of old
// live jobs on Redis.
#include <gtest/gtest.h>

#include "core/storage/clock.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class SmallOpsTest : public RedisTest {
 protected:
  std::optional<Job> live(const std::string& id) {
    auto c = conn();
    auto j = redis_backend::load_job(c, rs(), id);
    EXPECT_TRUE(j);
    return j ? *j : std::nullopt;
  }
};

TEST_F(SmallOpsTest, PausedQueuesAreOneSetPerNamespace) {
  const std::optional<std::string> acme = "acme";
  ASSERT_TRUE(rs().pause_queue("emails", std::nullopt));
  ASSERT_TRUE(rs().pause_queue("emails", std::nullopt));
  ASSERT_TRUE(rs().pause_queue("reports", acme));
  EXPECT_EQ(members(key({"queues", "paused"})), std::vector<std::string>{"emails"});
  EXPECT_EQ(members(key({"queues", "paused", "4:acme"})), std::vector<std::string>{"reports"});
  auto plain = rs().list_paused_queues(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::string>{"emails"});
  auto other = rs().list_paused_queues(std::string("other"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  EXPECT_TRUE(rs().resume_queue("never-paused", std::nullopt));
  ASSERT_TRUE(rs().resume_queue("emails", std::nullopt));
  auto after = rs().list_paused_queues(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(SmallOpsTest, ProgressIsStoredOnTheLiveDocumentOnly) {
  NewJob in = job();
  in.namespace_ = "acme";
  Job j = enqueue_running(in);
  ASSERT_TRUE(rs().update_progress(j.id, 100, std::nullopt));
  EXPECT_EQ(live(j.id)->progress, 100);
  ASSERT_TRUE(rs().update_progress(j.id, 0, std::string("acme")));
  EXPECT_EQ(live(j.id)->progress, 0);
  for (int32_t bad : {101, -1}) {
    auto refused = rs().update_progress(j.id, bad, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "progress must be between 0 and 100");
  }
  auto other = rs().update_progress(j.id, 5, std::string("other"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "job not found: " + j.id);
  ASSERT_TRUE(rs().complete_job(j.id, std::nullopt, std::nullopt));
  auto finished = rs().update_progress(j.id, 5, std::nullopt);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().code(), ErrorCode::JobNotFound);
}

// The progress write replaces the whole document: a cancel request that
// lands between its read and its write must survive it.
TEST_F(SmallOpsTest, AProgressReportDoesNotUndoAConcurrentChangeOfTheDocument) {
  Job j = enqueue_running(job());
  RedisStorage other = open_other();
  bool fired = false;
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    if (what == "SET" && !fired) {
      fired = true;
      Job changed = j;
      changed.cancel_requested = true;
      auto c = other.pool().get();
      EXPECT_TRUE(c && c->command({"SET", key({"job", j.id}), changed.to_json()}));
    }
    return std::nullopt;
  });
  auto st = rs().update_progress(j.id, 40, std::nullopt);
  rs().pool().set_fault_hook(nullptr);
  ASSERT_TRUE(st) << st.error().message();
  auto now = live(j.id);
  EXPECT_EQ(now->progress, 40);
  EXPECT_TRUE(now->cancel_requested);
}

TEST_F(SmallOpsTest, TheCancelRequestIsReadFromItsSetWithinTheNamespace) {
  NewJob in = job();
  in.namespace_ = "acme";
  Job j = enqueue_running(in);
  auto none = rs().is_cancel_requested(j.id, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  cmd({"SADD", key({"jobs", "cancel_requested"}), j.id});
  for (auto [ns, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"acme", true}, {"other", false}}) {
    auto got = rs().is_cancel_requested(j.id, ns);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected) << ns.value_or("-");
  }
  auto never = rs().is_cancel_requested("never-existed", std::nullopt);
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
}

TEST_F(SmallOpsTest, ArchivingOldJobsMovesOnlyFinishedJobsCompletedBeforeTheCutoff) {
  const int64_t cutoff = 1'000'000;
  // Documents left live in a final status (as an older writer would).
  auto left_live = [&](JobStatus status, std::optional<int64_t> completed, std::optional<std::string> ns = {}) {
    NewJob in = job();
    in.namespace_ = std::move(ns);
    Job j = *rs().enqueue(in);
    j.status = status;
    j.completed_at = completed;
    cmd({"SET", key({"job", j.id}), j.to_json()});
    cmd({"SMOVE", key({"jobs", "status", "0"}), key({"jobs", "status", std::to_string(job_status_number(status))}),
         j.id});
    return j;
  };
  Job complete = left_live(JobStatus::Complete, cutoff - 1);
  Job dead = left_live(JobStatus::Dead, 5);
  Job cancelled = left_live(JobStatus::Cancelled, 5, "acme");
  Job at_cutoff = left_live(JobStatus::Complete, cutoff);
  Job no_time = left_live(JobStatus::Complete, std::nullopt);
  Job failed = left_live(JobStatus::Failed, 5);
  Job pending = *rs().enqueue(job());
  auto in_other = rs().archive_old_jobs(cutoff, std::string("other"));
  ASSERT_TRUE(in_other);
  EXPECT_EQ(*in_other, 0u);
  auto moved = rs().archive_old_jobs(cutoff, std::nullopt);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 3u);
  for (const Job& j : {complete, dead, cancelled}) {
    EXPECT_FALSE(exists(key({"job", j.id})));
    EXPECT_TRUE(exists(key({"archived", j.id})));
  }
  for (const Job& j : {at_cutoff, no_time, failed, pending}) EXPECT_TRUE(exists(key({"job", j.id})));
  EXPECT_TRUE(members(key({"jobs", "status", "4"})).empty());
  EXPECT_EQ(members(key({"archived", "status", "5"})), std::vector<std::string>{cancelled.id});
}

}  // namespace
}  // namespace orvane::storage::testing
