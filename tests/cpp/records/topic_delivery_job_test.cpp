// The job one fan-out subscription makes of a publish.
#include "core/records/topic_delivery_job.hpp"

#include <gtest/gtest.h>

namespace orvane::storage {
namespace {

// Checks how a publish request and a subscription combine into one job: the routing notes, the
// unique key and the choice of priority, retries and timeout. This helper fills in the four text
// fields and leaves the optional overrides empty, so a test can set them step by step and call
// topic_delivery_job again on the same pair.
SubEntry subscription(std::string topic, std::string name) {
  SubEntry s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = "task";
  s.queue = "q";
  return s;
}

TEST(TopicDeliveryJob, RoutingNotesReplaceUnreadableNotesAndKeepObjects) {
  struct Case {
    std::optional<std::string> notes;
    std::string want;
  };
  // In the last case the caller's topic "x" gives way to the real "t", other members stay, and
  // keys come out sorted at both levels.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, R"({"subscription":"s","topic":"t"})"},
           {"[1,2]", R"({"subscription":"s","topic":"t"})"},
           {"not json", R"({"subscription":"s","topic":"t"})"},
           {R"("text")", R"({"subscription":"s","topic":"t"})"},
           {R"({"topic":"x","b":{"z": 1,"a":2},"a":1})", R"({"a":1,"b":{"a":2,"z":1},"subscription":"s","topic":"t"})"},
       }) {
    EXPECT_EQ(routing_notes(c.notes, "t", "s"), c.want) << c.notes.value_or("<none>");
  }
}

TEST(TopicDeliveryJob, UniqueKeysTellTopicAndSubscriptionApart) {
  // The lengths keep the joined names unambiguous: "ab" with "c" gives 2:1:abc, while "a" with
  // "bc" gives 1:2:abc.
  EXPECT_EQ(fanout_unique_key("k", "ab", "c"), "k::2:1:abc");
  EXPECT_NE(fanout_unique_key("k", "ab", "c"), fanout_unique_key("k", "a", "bc"));
}

TEST(TopicDeliveryJob, PublishOptionsOverrideTheSubscriptionsWhichOverrideTheQueue) {
  PublishRequest r;
  r.topic = "t";
  r.payload = {1, 2};
  // Unlike notes, metadata is passed on unchanged even when it is not JSON.
  r.metadata = "not json either";
  r.default_priority = 1;
  r.default_max_retries = 2;
  r.default_timeout_ms = 3;
  SubEntry s = subscription("t", "s");
  NewJob plain = topic_delivery_job(r, s);
  EXPECT_EQ(plain.priority, 1);
  EXPECT_EQ(plain.max_retries, 2);
  EXPECT_EQ(plain.timeout_ms, 3);
  EXPECT_FALSE(plain.unique_key);
  EXPECT_EQ(plain.metadata, r.metadata);
  EXPECT_EQ(plain.queue, "q");
  s.priority = 5;
  s.max_retries = 6;
  s.timeout_ms = 7;
  NewJob own = topic_delivery_job(r, s);
  EXPECT_EQ(std::tuple(own.priority, own.max_retries, own.timeout_ms), std::tuple(5, 6, int64_t{7}));
  // Zero counts as a set value, so it must beat the subscription's 5, 6 and 7; a test for non-zero
  // would wrongly fall through.
  r.priority = 0;
  r.max_retries = 0;
  r.timeout_ms = 0;
  r.idempotency_key = "k";
  NewJob forced = topic_delivery_job(r, s);
  EXPECT_EQ(std::tuple(forced.priority, forced.max_retries, forced.timeout_ms), std::tuple(0, 0, int64_t{0}));
  EXPECT_EQ(forced.unique_key, std::optional<std::string>("k::1:1:ts"));
}

}  // namespace
}  // namespace orvane::storage
