// The backlog snapshot folded from the subscription list and its count rows.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/records/clock.hpp"
#include "core/storage/sql_common/topic_statements.hpp"

namespace orvane::storage {
namespace {

namespace sc = sql_common;

// Only the topic and name vary; the fixed task name and durable flag let a test see that the fold
// carries them into its rows.
SubEntry sub(std::string topic, std::string name) {
  SubEntry s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = "task";
  s.queue = "q";
  s.active = true;
  s.durable = true;
  return s;
}

// Finds a row by its pair, so the tests don't rely on row order. The reference points into rows,
// which must outlive it.
const TopicBacklogStat& of(const std::vector<TopicBacklogStat>& rows, std::string_view topic, std::string_view name) {
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const TopicBacklogStat& r) { return r.topic == topic && r.subscription_name == name; });
  EXPECT_NE(it, rows.end()) << topic << "/" << name;
  return *it;
}

TEST(SubscriptionCountsFold, NoSubscriptionsGiveNothingWhateverTheCounts) {
  EXPECT_TRUE(sc::subscription_counts_fold({}, {{"t", "s", 0, 3}}, {{"t", "s", 1}}, {{"t", "s", 2}}).empty());
}

TEST(SubscriptionCountsFold, CountsLandOnTheirOwnPairOnly) {
  // Five seconds ahead, so a plain now-minus-created age would be negative; b's age must come out
  // as 0.
  const int64_t future = now_ms() + 5'000;
  // For a, status 0 gives pending 4 and status 1 gives running 2; the 99 under status 2 must not
  // show, as dead 3 comes from the last list. "gone" has counts but no subscription, so three rows
  // remain.
  auto rows = sc::subscription_counts_fold(
      {sub("a", "s"), sub("b", "s"), sub("c", "idle")},
      {{"a", "s", 0, 4}, {"a", "s", 1, 2}, {"a", "s", 2, 99}, {"b", "s", 0, 7}, {"gone", "s", 0, 5}},
      {{"a", "s", 1}, {"b", "s", future}, {"gone", "s", 1}, {"c", "idle", std::nullopt}},
      {{"a", "s", 3}, {"gone", "s", 8}});
  ASSERT_EQ(rows.size(), 3u);
  const auto& a = of(rows, "a", "s");
  EXPECT_EQ(a.pending, 4);
  EXPECT_EQ(a.running, 2);
  EXPECT_EQ(a.dead, 3);
  ASSERT_TRUE(a.oldest_pending_age_ms);
  EXPECT_GT(*a.oldest_pending_age_ms, 0);
  const auto& b = of(rows, "b", "s");
  EXPECT_EQ(b.pending, 7);
  EXPECT_EQ(b.running, 0);
  EXPECT_EQ(b.dead, 0);
  EXPECT_EQ(b.oldest_pending_age_ms, std::optional<int64_t>(0));  // created in the future
  // No creation time leaves the age empty, unlike b's 0.
  const auto& idle = of(rows, "c", "idle");
  EXPECT_EQ(idle.pending + idle.running + idle.dead, 0);
  EXPECT_FALSE(idle.oldest_pending_age_ms);
  EXPECT_EQ(idle.task_name, "task");
  EXPECT_TRUE(idle.durable);
}

}  // namespace
}  // namespace orvane::storage
