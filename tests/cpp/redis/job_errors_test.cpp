// The error history of jobs on Redis: records in attempt order, namespace
// visibility, and the retention purge by namespace and cutoff.
#include <gtest/gtest.h>

#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

class JobErrorTest : public LiveJobsTest {
 protected:
  void push_raw(const std::string& job_id, const std::string& text, const std::optional<std::string>& ns) {
    cmd({"RPUSH", key({"job_errors", job_id}), text});
    cmd({"SADD", key({"job_errors_by_ns", redis_backend::namespace_segment(ns)}), job_id});
  }
  static std::string record(const std::string& job_id, int attempt, int64_t failed_at) {
    return fmt::format(R"({{"id":"e{}","job_id":"{}","attempt":{},"error":"x","failed_at":{}}})", attempt, job_id,
                       attempt, failed_at);
  }
};

TEST_F(JobErrorTest, ErrorsComeBackByAttemptAndInRecordedOrderWithinOne) {
  Job j = put_live(job("q"));
  ASSERT_TRUE(rs().record_job_error(j.id, 2, "second", std::nullopt));
  ASSERT_TRUE(rs().record_job_error(j.id, 1, "first", std::nullopt));
  ASSERT_TRUE(rs().record_job_error(j.id, 2, "again", std::nullopt));
  auto got = rs().get_job_errors(j.id, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].error, "first");
  EXPECT_EQ((*got)[1].error, "second");
  EXPECT_EQ((*got)[2].error, "again");
  EXPECT_EQ((*got)[0].job_id, j.id);
  EXPECT_EQ((*got)[0].id.size(), 36u);
  EXPECT_GT((*got)[0].failed_at, 0);
  EXPECT_NE((*got)[0].id, (*got)[1].id);
  const std::string stored = cmd({"LINDEX", key({"job_errors", j.id}), "0"}).text;
  EXPECT_TRUE(stored.starts_with(R"({"id":")")) << stored;
  EXPECT_NE(stored.find(R"(,"attempt":2,"error":"second","failed_at":)"), std::string::npos) << stored;
}

TEST_F(JobErrorTest, ANamespaceSeesOnlyItsOwnJobsErrors) {
  NewJob in = job("q");
  in.namespace_ = "a";
  Job j = put_live(in);
  ASSERT_TRUE(rs().record_job_error(j.id, 0, "ignored", std::string("b")));
  ASSERT_TRUE(rs().record_job_error(j.id, 0, "kept", std::string("a")));
  auto other = rs().get_job_errors(j.id, std::string("b"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  auto own = rs().get_job_errors(j.id, std::string("a"));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].error, "kept");
  auto unknown = rs().get_job_errors("no-such-job", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(JobErrorTest, AnUnreadableRecordFailsTheListing) {
  push_raw("j", "not json", std::nullopt);
  auto got = rs().get_job_errors("j", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("json error: ")) << got.error().message();
  push_raw("k", R"({"id":"e","job_id":"k","attempt":1,"error":"x"})", std::nullopt);
  auto missing = rs().get_job_errors("k", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `failed_at`"), std::string::npos)
      << missing.error().message();
}

TEST_F(JobErrorTest, ThePurgeDropsRecordsBeforeTheCutoffAndUnreadableOnesUncounted) {
  const int64_t cutoff = 10'000;
  push_raw("a", record("a", 1, cutoff - 1), std::nullopt);
  push_raw("a", record("a", 2, cutoff), std::nullopt);
  push_raw("a", "not json", std::nullopt);
  push_raw("old", record("old", 1, 5), std::nullopt);
  push_raw("fresh", record("fresh", 1, cutoff + 5), std::nullopt);
  auto n = rs().purge_job_errors(cutoff, std::nullopt);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  auto a = rs().get_job_errors("a", std::nullopt);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].failed_at, cutoff);
  EXPECT_FALSE(exists(key({"job_errors", "old"})));
  EXPECT_EQ(cmd({"LLEN", key({"job_errors", "fresh"})}).integer, 1);
  EXPECT_EQ(members(key({"job_errors_by_ns", "-"})), (std::vector<std::string>{"a", "fresh"}));
  auto none = rs().purge_job_errors(cutoff, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(JobErrorTest, ThePurgeOfANamespaceLeavesTheOthersHistory) {
  NewJob in = job("q");
  in.namespace_ = "a";
  Job ja = put_live(in);
  Job jn = put_live(job("q"));
  ASSERT_TRUE(rs().record_job_error(ja.id, 0, "a", std::nullopt));  // goes by its job's namespace
  ASSERT_TRUE(rs().record_job_error(jn.id, 0, "none", std::nullopt));
  const int64_t later = now_ms() + 1000;
  auto a = rs().purge_job_errors(later, std::string("a"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, 1u);
  EXPECT_FALSE(exists(key({"job_errors", ja.id})));
  EXPECT_TRUE(exists(key({"job_errors", jn.id})));
  auto none = rs().purge_job_errors(later, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 1u);
  EXPECT_FALSE(exists(key({"job_errors", jn.id})));
  auto empty = rs().purge_job_errors(later, std::string("never"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

}  // namespace
}  // namespace orvane::storage::testing
