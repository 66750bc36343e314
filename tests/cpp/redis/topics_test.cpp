// Topics, subscriptions, deliveries and the audit trail on Redis: the key
// layout, the stream-id rules, and the writes that must not be undone by a
// write racing them (each race staged through the pool's fault seam, which
// runs the other client's write just before ours is sent).
#include "core/records/clock.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "core/storage/redis_backend/topics_internal.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::is_stream_id;
using redis_backend::parse_stream_id;
using redis_backend::StreamId;

class TopicKeysTest : public RedisOpsTest {
 protected:
  SubEntry sub(std::string topic, std::string name, std::string mode = "log") const {
    SubEntry s;
    s.topic = std::move(topic);
    s.subscription_name = std::move(name);
    s.task_name = "handle";
    s.queue = "default";
    s.active = true;
    s.durable = true;
    s.created_at = now_ms();
    s.mode = std::move(mode);
    return s;
  }
  // Runs `race` once, on another handle, just before the first command
  // `verb` of this handle is sent.
  void before_first(std::string verb, std::function<void(const RedisStorage&)> race) {
    other_.emplace(open_other());
    auto fired = std::make_shared<bool>(false);
    rs().pool().set_fault_hook([this, verb, race, fired](std::string_view what) -> std::optional<CoreError> {
      if (!*fired && what == verb) {
        *fired = true;
        race(*other_);
      }
      return std::nullopt;
    });
  }
  void TearDown() override {
    if (redis_) rs().pool().set_fault_hook(nullptr);  // none when the server was missing
    RedisOpsTest::TearDown();
  }
  // The keys of this test's store but the job half's markers.
  std::vector<std::string> own_keys() const {
    std::vector<std::string> out = all_keys();
    std::erase_if(out, [](const std::string& k) { return k.starts_with("jobs:"); });
    return out;
  }
  std::optional<RedisStorage> other_;
};

TEST(StreamIdTest, IdsReadAsTwoNumbersAndOnlyTheServersFormIsACursor) {
  const std::vector<std::pair<std::string, StreamId>> reads = {{"5", {5, 0}},
                                                               {"5-", {5, 0}},
                                                               {"+5-+2", {5, 2}},
                                                               {"-3", {0, 3}},
                                                               {"1-2-3", {1, 0}},
                                                               {"abc", {0, 0}},
                                                               {"123456789012345678901-1", {0, 1}}};
  for (const auto& [text, want] : reads) EXPECT_EQ(parse_stream_id(text), want) << text;
  for (std::string ok : {"0-0", "1700000000000-0", "5-10", "18446744073709551615-18446744073709551615"})
    EXPECT_TRUE(is_stream_id(ok)) << ok;
  for (std::string bad : {"", "5", "5-", "-5", "+5-1", "05-1", "5-01", "5-1 ", "5-1-2", "a-1", "18446744073709551616-0",
                          "01a27c4b-6575-7414-9f44-ec01a8e63c04"})
    EXPECT_FALSE(is_stream_id(bad)) << bad;
}

TEST_F(TopicKeysTest, ANamespacedSubscriptionLivesUnderItsStoredNameAndGoesWithItsLeases) {
  const std::optional<std::string> acme = "acme";
  SubEntry s = sub("orders", "audit");
  s.owner_worker_id = "w1";
  ASSERT_TRUE(st().register_subscription(acme, s));
  const uint8_t body[] = {'x'};
  auto m = st().append_topic_message(acme, "orders", body, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(m);
  ASSERT_EQ(st().lease_topic_messages(acme, "orders", "audit", 5, 60'000, now_ms())->size(), 1u);
  EXPECT_EQ(own_keys(),
            (std::vector<std::string>{"pmdeliv:ns:4:acme:orders:audit", "sub:ns:4:acme:orders:audit", "subs:all",
                                      "subs:by_owner:w1", "subs:by_topic:ns:4:acme:orders", "topic:ns:4:acme:orders"}));
  EXPECT_EQ(members(k({"subs", "all"})), std::vector<std::string>{"ns:4:acme:orders|audit"});
  EXPECT_EQ(members(k({"subs", "by_topic", "ns:4:acme:orders"})), std::vector<std::string>{"audit"});

  ASSERT_TRUE(*st().unsubscribe(acme, "orders", "audit"));
  EXPECT_EQ(own_keys(), std::vector<std::string>{"topic:ns:4:acme:orders"}) << "the lease states went with it";
}

// Regression: a pause read the document, an unsubscribe removed it, and the
// pause wrote it back, a subscription no index listed.
TEST_F(TopicKeysTest, APauseRacingAnUnsubscribeNeverWritesTheSubscriptionBack) {
  ASSERT_TRUE(rs().register_subscription(sub("t", "s")));
  before_first("SET", [](const RedisStorage& other) { EXPECT_TRUE(*other.unsubscribe("t", "s")); });
  auto paused = rs().set_subscription_active("t", "s", false);
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_FALSE(*paused);
  EXPECT_FALSE(exists(k({"sub", "t", "s"})));
  EXPECT_TRUE(rs().list_subscriptions()->empty());
}

// Regression: a re-registration carried over what it had read before an
// unsubscribe, so the removed subscription came back paused with its cursor.
TEST_F(TopicKeysTest, AReRegistrationRacingAnUnsubscribeStartsAfresh) {
  ASSERT_TRUE(rs().register_subscription(sub("t", "s")));
  ASSERT_TRUE(*rs().ack_topic_cursor("t", "s", "5-1"));
  ASSERT_TRUE(*rs().set_subscription_active("t", "s", false));
  before_first("SET", [](const RedisStorage& other) { EXPECT_TRUE(*other.unsubscribe("t", "s")); });
  ASSERT_TRUE(rs().register_subscription(sub("t", "s")));
  auto all = rs().list_subscriptions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE(all->front().active);
  EXPECT_EQ(all->front().cursor, std::nullopt);
}

// Regression: of two overlapping cursor moves the later write stood, even
// when it held the smaller cursor.
TEST_F(TopicKeysTest, OfTwoOverlappingCursorMovesTheGreaterStands) {
  ASSERT_TRUE(rs().register_subscription(sub("t", "s")));
  before_first("SET", [](const RedisStorage& other) { EXPECT_TRUE(*other.ack_topic_cursor("t", "s", "9-0")); });
  auto moved = rs().ack_topic_cursor("t", "s", "5-2");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(*moved);
  EXPECT_EQ(rs().list_subscriptions()->front().cursor, std::optional<std::string>("9-0"));
  // The sequence compares as a number.
  EXPECT_FALSE(*rs().ack_topic_cursor("t", "s", "9-0"));
  EXPECT_TRUE(*rs().ack_topic_cursor("t", "s", "10-0"));
  EXPECT_FALSE(*rs().ack_topic_cursor("t", "s", "9-99"));
}

TEST_F(TopicKeysTest, UnreadableDeclarationsFailTheReadsAndADeclarationReplacesThem) {
  cmd({"HSET", k({"topics"}), "t", "{not json"});
  auto got = rs().get_topic("t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::Json);
  EXPECT_FALSE(rs().list_declared_topics());
  const int64_t before = now_ms();
  ASSERT_TRUE(rs().declare_topic("t", TopicMode::Log, 0));
  auto again = rs().get_topic("t");
  ASSERT_TRUE(again && *again);
  EXPECT_GE((*again)->second.created_at, before);
  EXPECT_EQ(text({"HGET", k({"topics"}), "t"}),
            R"({"mode":"log","retention_ms":0,"created_at":)" + std::to_string((*again)->second.created_at) + "}");
}

TEST_F(TopicKeysTest, AStreamEntryOfAnotherWriterReadsWithWhatItHas) {
  ASSERT_TRUE(rs().register_subscription(sub("t", "s")));
  cmd({"XADD", k({"topic", "t"}), "1-1", "payload", "a", "expires_at", "soon", "metadata", "\xff"});
  cmd({"XADD", k({"topic", "t"}), "1-2", "other", "x"});
  auto read = rs().read_topic_messages("t", "s", 10);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], (TopicMessage{"1-1", "t", {'a'}, std::nullopt, std::nullopt, 0, std::nullopt}));
  EXPECT_EQ((*read)[1], (TopicMessage{"1-2", "t", {}, std::nullopt, std::nullopt, 0, std::nullopt}));
}

// Regression: the audit keys held the namespace text as it is, so namespace
// "a" with token "b:c" and namespace "a:b" with token "c" shared one index.
TEST_F(TopicKeysTest, TheAuditNamespaceIsAKeySegmentSoNoTwoNamespacesShareAKey) {
  auto record = [](std::string id, std::string ns, std::string token, std::string access) {
    AuditRecord r;
    r.id = std::move(id);
    r.namespace_ = std::move(ns);
    r.at_ms = 100;
    r.token_id = std::move(token);
    r.principal = "ann";
    r.operation = "op";
    r.target_kind = "queue";
    r.target = "q";
    r.outcome = "OK";
    r.access = std::move(access);
    return r;
  };
  ASSERT_TRUE(rs().append_audit({record("r1", "a", "b:c", "read"), record("r2", "a:b", "c", "write")}));
  EXPECT_EQ(zmembers(k({"audit", "token", "1:a", "b:c"})), std::vector<std::string>{"r1"});
  EXPECT_EQ(zmembers(k({"audit", "token", "3:a:b", "c"})), std::vector<std::string>{"r2"});
  EXPECT_EQ(zmembers(k({"audit", "read", "1:a"})), std::vector<std::string>{"r1"});
  EXPECT_EQ(zmembers(k({"audit", "target", "3:a:b", "5:queue", "q"})), std::vector<std::string>{"r2"});

  auto purged = rs().purge_audit("a", 101, std::nullopt);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 1u);
  EXPECT_FALSE(exists(k({"audit", "rec", "r1"})));
  EXPECT_TRUE(exists(k({"audit", "rec", "r2"})));
  EXPECT_EQ(zmembers(k({"audit", "token", "3:a:b", "c"})), std::vector<std::string>{"r2"});
  EXPECT_EQ(own_keys().size(), 4u) << "a's record left no index behind";
}

}  // namespace
}  // namespace orvane::storage::testing
