// Paused queues and progress on Redis: one set of paused queues per
// namespace, and a progress write that keeps a change landing before it.
// What pauses, progress, cancel requests and the archive of old jobs do is
// the storage suite's (small_state_test.cpp, completion_test.cpp,
// job_control_test.cpp, archive_test.cpp).
#include <gtest/gtest.h>

#include "core/records/clock.hpp"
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

}  // namespace
}  // namespace orvane::storage::testing
