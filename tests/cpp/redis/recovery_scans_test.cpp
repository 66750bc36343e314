// The maintenance scans on Redis: a status set that disagrees with its
// document, a limit summed past the integer range, and an unreadable
// document. What the scans find is the storage suite's
// (tests/cpp/storage/maintenance_scans_test.cpp).
#include <gtest/gtest.h>

#include <limits>

#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

class ScanTest : public LiveJobsTest {
 protected:
  // A Running job with the given start and limit, claimed by `owner`.
  Job running_since(int64_t started_at, int64_t timeout_ms, const std::string& owner = "w1",
                    std::optional<std::string> ns = std::nullopt) {
    NewJob in = job("q");
    in.timeout_ms = timeout_ms;
    in.namespace_ = std::move(ns);
    auto [j, epoch] = running(in, owner);
    j.started_at = started_at;
    cmd({"SET", key({"job", j.id}), j.to_json()});
    return j;
  }
  static std::vector<std::string> ids(const std::vector<TimedOutJob>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.job.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> ids(const std::vector<OrphanedJob>& v) {
    std::vector<std::string> out;
    for (const auto& o : v) out.push_back(o.job.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The scan adds the limit to the start in C++: a sum past the 64-bit range
// is a limit long passed, not a wrapped one.
TEST_F(ScanTest, AStartAndLimitPastTheIntegerRangeReadAsTimedOut) {
  Job overflow = running_since(std::numeric_limits<int64_t>::max() - 5, 100);
  auto got = rs().list_timed_out_jobs(1'000'000, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), std::vector<std::string>{overflow.id});
}

TEST_F(ScanTest, ARunningMemberWhoseDocumentSaysOtherwiseIsNoOrphan) {
  Job j = running_since(0, 1, "dead");
  j.status = JobStatus::Pending;
  cmd({"SET", key({"job", j.id}), j.to_json()});
  auto orphans = rs().recover_orphaned_jobs({"me"}, 0, std::nullopt);
  ASSERT_TRUE(orphans);
  EXPECT_TRUE(orphans->empty());
  auto late = rs().list_timed_out_jobs(1'000'000, std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());
}

TEST_F(ScanTest, AnUnreadableRunningDocumentFailsTheScan) {
  cmd({"SET", key({"job", "bad"}), "{"});
  cmd({"SADD", key({"jobs", "status", "1"}), "bad"});
  auto got = rs().list_timed_out_jobs(now_ms(), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("json error: ")) << got.error().message();
}

}  // namespace
}  // namespace orvane::storage::testing
