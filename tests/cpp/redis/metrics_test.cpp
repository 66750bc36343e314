// Task metrics on Redis: vanished and unreadable documents, and purges that
// page through their indices in batches. What the metrics list is the
// storage suite's (tests/cpp/storage/history_test.cpp).
#include "core/records/clock.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class MetricTest : public RedisOpsTest {
 protected:
  // A record stored by hand at `at`, indexed like record_metric's.
  void put(const std::string& id, const std::string& task, int64_t at, std::optional<std::string> ns) const {
    MetricEntry e{id, task, "job-" + id, 10, 20, true, at, std::move(ns)};
    cmd({"SET", k({"metric", id}), e.to_json()});
    cmd({"ZADD", k({"metrics", "all"}), std::to_string(at), id});
    cmd({"ZADD", k({"metrics", "by_task", task}), std::to_string(at), id});
  }
};

TEST_F(MetricTest, ListingSkipsVanishedDocumentsAndFailsOnUnreadableOnes) {
  put("a", "t", 100, std::nullopt);
  put("b", "t", 100, std::nullopt);
  cmd({"DEL", k({"metric", "b"})});
  EXPECT_EQ(rs().get_metrics(std::nullopt, 0, std::nullopt)->size(), 1u);
  cmd({"SET", k({"metric", "a"}), "{}"});
  EXPECT_EQ(rs().get_metrics(std::nullopt, 0, std::nullopt).error().code(), ErrorCode::Json);
}

TEST_F(MetricTest, PurgeTakesRecordsBeforeTheCutoffInBatches) {
  for (int i = 0; i < 1200; ++i) put("m" + std::to_string(i), i % 2 ? "t" : "u", 100 + i % 7, std::nullopt);
  put("keep", "t", 200, std::nullopt);
  put("edge", "t", 150, std::nullopt);
  EXPECT_EQ(*rs().purge_metrics(150, std::nullopt), 1200u);
  EXPECT_EQ(integer({"ZCARD", k({"metrics", "all"})}), 2);
  EXPECT_EQ(integer({"ZCARD", k({"metrics", "by_task", "u"})}), 0);
  EXPECT_EQ(integer({"ZCARD", k({"metrics", "by_task", "t"})}), 2);
  EXPECT_EQ(integer({"EXISTS", k({"metric", "m5"})}), 0);
  EXPECT_EQ(*rs().purge_metrics(150, std::nullopt), 0u);
}

TEST_F(MetricTest, PurgeOfANamespaceLeavesEveryOtherNamespacesRecords) {
  // More foreign records than one batch lie before the namespace's own, so a
  // purge that restarted its range at the front would never reach them.
  for (int i = 0; i < 600; ++i) put("x" + std::to_string(i), "t", 100, std::string("other"));
  put("mine", "t", 101, std::string("acme"));
  put("plain", "t", 101, std::nullopt);
  put("gone", "t", 101, std::nullopt);
  cmd({"DEL", k({"metric", "gone"})});
  EXPECT_EQ(*rs().purge_metrics(1000, std::string("acme")), 1u);
  EXPECT_EQ(integer({"ZCARD", k({"metrics", "all"})}), 602);
  EXPECT_EQ(*rs().purge_metrics(1000, std::nullopt), 2u);
  EXPECT_EQ(integer({"ZCARD", k({"metrics", "all"})}), 600);
  EXPECT_EQ(*rs().purge_metrics(1000, std::string("other")), 600u);
  EXPECT_EQ(integer({"EXISTS", k({"metrics", "all"})}), 0);
}

}  // namespace
}  // namespace orvane::storage::testing
