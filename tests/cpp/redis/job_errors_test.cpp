// The error history of jobs on Redis: the record as its job's list holds it,
// unreadable records, and a purge that meets them. The order, namespace
// visibility and retention of the history are the storage suite's
// (tests/cpp/storage/history_test.cpp, retention_test.cpp).
#include <gtest/gtest.h>

#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

// These tests push error records into a job's list, through `record_job_error` or as raw text, and
// check what the listing and the purge make of them. `push_raw` also adds the job to its
// namespace's set, as the purge test expects to find it there afterwards. No job document is
// needed for the raw records.
class JobErrorTest : public LiveJobsTest {
 protected:
  void push_raw(const std::string& job_id, const std::string& text, const std::optional<std::string>& ns) {
    cmd({"RPUSH", key({"job_errors", job_id}), text});
    cmd({"SADD", key({"job_errors_by_ns", redis_backend::namespace_segment(ns)}), job_id});
  }
  static std::string record(const std::string& job_id, int attempt, int64_t failed_at) {
    // Doubled braces are literal ones for fmt, and `attempt` fills both the id and its own field:
    // ("a", 1, 9999) gives id "e1", attempt 1 and failed_at 9999.
    return fmt::format(R"({{"id":"e{}","job_id":"{}","attempt":{},"error":"x","failed_at":{}}})", attempt, job_id,
                       attempt, failed_at);
  }
};

TEST_F(JobErrorTest, AnErrorRecordIsAJsonDocumentInItsJobsList) {
  Job j = put_live(job("q"));
  // Attempt 2 is recorded twice and out of order; each call appends, so the list ends up with
  // three records and "second" at index 0.
  ASSERT_TRUE(rs().record_job_error(j.id, 2, "second", std::nullopt));
  ASSERT_TRUE(rs().record_job_error(j.id, 1, "first", std::nullopt));
  ASSERT_TRUE(rs().record_job_error(j.id, 2, "again", std::nullopt));
  EXPECT_EQ(cmd({"LLEN", key({"job_errors", j.id})}).integer, 3);
  const std::string stored = cmd({"LINDEX", key({"job_errors", j.id}), "0"}).text;
  EXPECT_TRUE(stored.starts_with(R"({"id":")")) << stored;
  // Matching the raw text pins the order of the members as well as their values.
  EXPECT_NE(stored.find(R"(,"attempt":2,"error":"second","failed_at":)"), std::string::npos) << stored;
}

TEST_F(JobErrorTest, AnUnreadableRecordFailsTheListing) {
  push_raw("j", "not json", std::nullopt);
  auto got = rs().get_job_errors("j", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("json error: ")) << got.error().message();
  // Valid JSON this time, with only `failed_at` left out, so the error has to name that field.
  push_raw("k", R"({"id":"e","job_id":"k","attempt":1,"error":"x"})", std::nullopt);
  auto missing = rs().get_job_errors("k", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `failed_at`"), std::string::npos)
      << missing.error().message();
}

TEST_F(JobErrorTest, ThePurgeDropsRecordsBeforeTheCutoffAndUnreadableOnesUncounted) {
  const int64_t cutoff = 10'000;
  // The cutoff is exclusive: a failure at 9999 is dropped and one at exactly 10000 is kept.
  push_raw("a", record("a", 1, cutoff - 1), std::nullopt);
  push_raw("a", record("a", 2, cutoff), std::nullopt);
  push_raw("a", "not json", std::nullopt);
  push_raw("old", record("old", 1, 5), std::nullopt);
  push_raw("fresh", record("fresh", 1, cutoff + 5), std::nullopt);
  auto n = rs().purge_job_errors(cutoff, std::nullopt);
  ASSERT_TRUE(n) << n.error().message();
  // The two are the first record of "a" and the only one of "old"; the unreadable record goes
  // without being counted.
  EXPECT_EQ(*n, 2u);
  auto a = rs().get_job_errors("a", std::nullopt);
  // The listing fails on an unreadable record, so its success shows that "not json" is gone.
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].failed_at, cutoff);
  EXPECT_FALSE(exists(key({"job_errors", "old"})));
  EXPECT_EQ(cmd({"LLEN", key({"job_errors", "fresh"})}).integer, 1);
  // "old" lost its last record and so leaves the namespace set, while jobs that still have records
  // stay in it.
  EXPECT_EQ(members(key({"job_errors_by_ns", "-"})), (std::vector<std::string>{"a", "fresh"}));
  auto none = rs().purge_job_errors(cutoff, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace orvane::storage::testing
