// Topics on every backend: declarations, subscriptions and their reap,
// publishing (fan-out jobs and the log), cursor reads, leases with ack, nack
// and expiry, overlapping leases, retention of messages out on a lease, and
// the statistics against direct counts.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/quota/publish.hpp"
#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// Shared helpers for the topic tests. They work without a namespace, and lease and set_created_at
// are tied to the topic "t", so a test using those two has to put its subscriptions there.
class TopicsTest : public StorageTest {
 protected:
  // Builds the entry without storing it, so a test can change fields such as the owner, priority
  // or durability before registering. The default is active, durable and without an owner.
  SubEntry subscription(std::string topic, std::string name, TopicMode mode = TopicMode::Fanout) const {
    SubEntry s;
    s.topic = std::move(topic);
    s.subscription_name = std::move(name);
    s.task_name = "handle";
    s.queue = "default";
    s.active = true;
    s.durable = true;
    s.created_at = now_ms();
    s.mode = std::string(topic_mode_text(mode));
    return s;
  }
  // A failed ASSERT leaves this helper but not the test that called it; the failure is still
  // recorded.
  void subscribe(std::string topic, std::string name, TopicMode mode = TopicMode::Fanout) const {
    ASSERT_TRUE(st().register_subscription(std::nullopt, subscription(std::move(topic), std::move(name), mode)));
  }
  // Leaves the idempotency key, notes, expiry and namespace unset. A test adds just the ones it is
  // about.
  PublishRequest request(std::string topic, std::string payload = "p") const {
    PublishRequest r;
    r.topic = std::move(topic);
    r.payload.assign(payload.begin(), payload.end());
    r.scheduled_at = now_ms();
    r.default_timeout_ms = 60'000;
    r.default_max_retries = 3;
    return r;
  }
  // Writes to the log directly instead of publishing, so no fan-out jobs come of it. On failure it
  // records the error and returns an empty id, since ASSERT cannot be used in a function that
  // returns a value.
  std::string append(const std::string& topic, std::optional<int64_t> expires_at = std::nullopt) const {
    const uint8_t body[] = {'m'};
    auto m = st().append_topic_message(std::nullopt, topic, body, std::nullopt, std::nullopt, expires_at);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->id : "";
  }
  static std::vector<std::string> ids(const std::vector<TopicMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.id);
    return out;
  }
  // The caller passes the time, so a test can step past a deadline without waiting. A failed call
  // also gives an empty list, but it is recorded as a failure first, so it cannot pass for
  // "nothing to lease".
  std::vector<std::string> lease(const std::string& sub, int64_t limit, int64_t visibility, int64_t now) const {
    auto got = st().lease_topic_messages(std::nullopt, "t", sub, limit, visibility, now);
    EXPECT_TRUE(got) << got.error().message();
    return got ? ids(*got) : std::vector<std::string>{};
  }
  // Redis keeps no attempt count and no delivery rows to count.
  bool on_sql() const { return backend().has(Capability::Sql); }
  std::vector<std::string> stored(const std::string& topic) const { return backend().topic_message_ids(topic); }
  void set_created_at(const std::string& name, int64_t at) const {
    backend().set_subscription_created_at("t", name, at);
  }
  // Reads the delivery row itself, so call it only where on_sql() holds.
  int64_t attempts(const std::string& sub, const std::string& id) const {
    return count("SELECT attempts FROM topic_deliveries WHERE subscription_name = '" + sub + "' AND message_id = '" +
                 id + "'");
  }
};

TEST_P(TopicsTest, DeclarationKeepsItsFirstTimeAndRefusesWhatIsNotALogTopic) {
  ASSERT_TRUE(st().declare_topic(std::nullopt, "t", TopicMode::Log, 60'000));
  const auto first = st().get_topic(std::nullopt, "t");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->second.retention_ms, std::optional<int64_t>(60'000));
  // The time 5 cannot be mistaken for the present, so the next declaration shows whether the first
  // time is kept.
  backend().set_topic_created_at("t", 5);
  ASSERT_TRUE(st().declare_topic(std::nullopt, "t", TopicMode::Log, std::nullopt));
  const auto again = st().get_topic(std::nullopt, "t");
  // Declaring again replaces the retention, here with none, but leaves the creation time at 5.
  EXPECT_EQ((*again)->second, (TopicEntry{TopicMode::Log, std::nullopt, 5}));
  // A retention of zero is a value of its own and must not be read back as "no retention".
  ASSERT_TRUE(st().declare_topic(std::nullopt, "zero", TopicMode::Log, 0));
  EXPECT_EQ((*st().get_topic(std::nullopt, "zero"))->second.retention_ms, std::optional<int64_t>(0));

  auto fanout = st().declare_topic(std::nullopt, "f", TopicMode::Fanout, std::nullopt);
  ASSERT_FALSE(fanout);
  EXPECT_EQ(fanout.error().message(), "config error: only \"log\" topics are declarable, got Fanout");
  auto negative = st().declare_topic(std::nullopt, "n", TopicMode::Log, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "config error: topic retention_ms must be non-negative");
  EXPECT_FALSE(*st().get_topic(std::nullopt, "undeclared"));
  // Just "t" and "zero" are there: the two refused declarations left nothing behind.
  EXPECT_EQ(st().list_declared_topics(std::nullopt)->size(), 2u);
  // The stored mode is matched by exact case. "Log" is not a known mode text, so the topic reads
  // back as Fanout instead of giving an error.
  backend().set_topic_mode("zero", "Log");
  EXPECT_EQ((*st().get_topic(std::nullopt, "zero"))->second.mode, TopicMode::Fanout);
}

// Joined with a separator, different names could make one key: "a" with "b:c" and "a:b" with "c"
// both give "a:b:c". Declaring, subscribing and publishing therefore have to refuse such names
// alike.
TEST_P(TopicsTest, NamesWithKeySeparatorsAreRefusedEverywhere) {
  for (const std::string bad : {"a:b", "a|b", ":"}) {
    auto declared = st().declare_topic(std::nullopt, bad, TopicMode::Log, std::nullopt);
    ASSERT_FALSE(declared) << bad;
    EXPECT_EQ(declared.error().message(), "config error: topic name '" + bad + "' may not contain ':' or '|'");
    EXPECT_FALSE(st().register_subscription(std::nullopt, subscription(bad, "s")));
    auto sub = st().register_subscription(std::nullopt, subscription("t", bad));
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().message(), "config error: subscription name '" + bad + "' may not contain ':' or '|'");
    EXPECT_FALSE(quota_gate::publish(st(), request(bad)));
  }
  // A refusal has to come before the write, so neither list may hold a trace of the bad names.
  EXPECT_TRUE(st().list_subscriptions(std::nullopt)->empty());
  EXPECT_TRUE(st().list_declared_topics(std::nullopt)->empty());
}

TEST_P(TopicsTest, ReRegistrationKeepsPauseCursorAndPlaceAndClearsAbsentOptions) {
  // "b" is registered before "a" so that the order by name, checked further down, cannot be
  // mistaken for the order of registration.
  SubEntry first = subscription("t", "b", TopicMode::Log);
  first.priority = 5;
  ASSERT_TRUE(st().register_subscription(std::nullopt, first));
  subscribe("t", "a");
  // Equal times create the tie that the name has to break.
  for (const char* name : {"a", "b"}) set_created_at(name, 7);
  const std::string cursor = append("t");
  ASSERT_TRUE(*st().ack_topic_cursor(std::nullopt, "t", "b", cursor));
  ASSERT_TRUE(*st().set_subscription_active(std::nullopt, "t", "b", false));
  // This entry carries no priority and no cursor and says it is active. Registering it must clear
  // the priority, yet keep the stored cursor, pause and creation time.
  SubEntry again = subscription("t", "b", TopicMode::Log);
  again.task_name = "other";
  ASSERT_TRUE(st().register_subscription(std::nullopt, again));

  auto all = st().list_subscriptions(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The listing's order is not what is tested here, so "b" is looked up in either place.
  const SubEntry& b = (*all)[0].subscription_name == "b" ? (*all)[0] : (*all)[1];
  EXPECT_EQ(b.task_name, "other");
  EXPECT_FALSE(b.active);
  EXPECT_EQ(b.created_at, 7);
  EXPECT_EQ(b.cursor, std::optional<std::string>(cursor));
  EXPECT_EQ(b.priority, std::nullopt);

  // The fan-out listing leaves the paused one out; ties go by name.
  subscribe("t", "c");
  set_created_at("c", 7);
  ASSERT_TRUE(*st().set_subscription_active(std::nullopt, "t", "b", true));
  auto active = st().list_topic_subscriptions(std::nullopt, "t");
  ASSERT_TRUE(active);
  std::vector<std::string> names;
  for (const auto& s : *active) names.push_back(s.subscription_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(*st().set_subscription_active(std::nullopt, "t", "b", false));
  EXPECT_EQ(st().list_topic_subscriptions(std::nullopt, "t")->size(), 2u);

  EXPECT_TRUE(*st().set_subscription_active(std::nullopt, "t", "a", true));  // already active: still a match
  // The result tells whether a subscription matched, not whether its state changed; an unknown
  // name gives false, not an error.
  EXPECT_FALSE(*st().set_subscription_active(std::nullopt, "t", "nobody", false));
  EXPECT_TRUE(*st().unsubscribe(std::nullopt, "t", "a"));
  EXPECT_FALSE(*st().unsubscribe(std::nullopt, "t", "a"));
}

TEST_P(TopicsTest, OnlyEphemeralSubscriptionsOfGoneOwnersAreReaped) {
  // No worker called "gone" is ever registered in this test, so subscriptions with that owner
  // count as left behind.
  auto owned = [&](std::string name, bool durable, std::string owner) {
    SubEntry s = subscription("t", std::move(name));
    s.durable = durable;
    s.owner_worker_id = std::move(owner);
    ASSERT_TRUE(st().register_subscription(std::nullopt, s));
  };
  owned("ephemeral_gone", false, "gone");
  owned("durable_gone", true, "gone");
  owned("young_gone", false, "gone");
  subscribe("t", "no_owner");
  // The ages of 61 and 59 seconds lie on either side of the grace period. "young_gone" differs
  // from "ephemeral_gone" in age alone, and "durable_gone" in durability alone.
  const int64_t old = now_ms() - 61'000;
  for (const char* name : {"ephemeral_gone", "durable_gone", "no_owner"}) set_created_at(name, old);
  set_created_at("young_gone", now_ms() - 59'000);
  auto names = [&] {
    std::set<std::string> out;
    auto all = st().list_subscriptions(std::nullopt);
    EXPECT_TRUE(all) << all.error().message();
    if (all)
      for (const SubEntry& s : *all) out.insert(s.subscription_name);
    return out;
  };

  // Without a worker name the sweep runs outside the election and needs no lock.
  auto reaped = st().reap_ephemeral_subscriptions(std::nullopt);
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, 1u);
  EXPECT_EQ(names(), (std::set<std::string>{"durable_gone", "young_gone", "no_owner"}))
      << "only the old ephemeral subscription of a gone owner goes";

  // Under the election only the holder of the reaper lock sweeps.
  owned("second", false, "gone");
  set_created_at("second", old);
  ASSERT_TRUE(*st().acquire_lock(std::nullopt, kReaperLock, "leader", 60'000));
  // The follower must leave "second" in place, or the leader's sweep on the next line would find
  // nothing to count.
  EXPECT_EQ(*st().reap_ephemeral_subscriptions(std::string("follower")), 0u);
  EXPECT_EQ(*st().reap_ephemeral_subscriptions(std::string("leader")), 1u);
}

TEST_P(TopicsTest, PublishMakesOneJobPerFanoutSubscriptionOnceUnderARepeatedKey) {
  subscribe("t", "s1");
  subscribe("t", "s2");
  subscribe("t", "log", TopicMode::Log);
  subscribe("t", "paused");
  ASSERT_TRUE(*st().set_subscription_active(std::nullopt, "t", "paused", false));
  PublishRequest r = request("t");
  r.idempotency_key = "k";
  // The old "topic" value is there to be overwritten: in a job's notes the real topic wins, the
  // subscription is added and other fields such as "z" stay.
  r.notes = R"({"z":1,"topic":"old"})";
  auto first = quota_gate::publish(st(), r);
  // A repeated key needs the unique enqueue, which Redis may not carry yet.
  ASSERT_TRUE(first) << first.error().message();
  // Two jobs, for "s1" and "s2": the log subscription reads from the log instead, and the paused
  // one gets nothing.
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].task_name, "handle");
  EXPECT_EQ((*first)[0].notes, std::optional<std::string>(R"({"subscription":"s1","topic":"t","z":1})"));
  // The key is the idempotency key, the lengths of topic and subscription name, then both names:
  // "t" has 1 character and "s1" has 2, giving "1:2:ts1". The lengths keep pairs apart, as topic
  // "ts" with name "1" would give "2:1:ts1".
  EXPECT_EQ((*first)[0].unique_key, std::optional<std::string>("k::1:2:ts1"));
  EXPECT_EQ((*first)[1].notes, std::optional<std::string>(R"({"subscription":"s2","topic":"t","z":1})"));

  auto second = quota_gate::publish(st(), r);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  // A repeated publish returns the jobs that exist already, so its caller gets the same ids as the
  // first.
  EXPECT_EQ((*second)[0].id, (*first)[0].id);
  EXPECT_EQ((*second)[1].id, (*first)[1].id);
  // The log keeps every publish, with its own notes.
  auto logged = st().read_topic_messages(std::nullopt, "t", "log", 10);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 2u);
  // Log messages keep the notes as published, including the "topic" field that was replaced in the
  // jobs.
  EXPECT_EQ(logged->front().notes, r.notes);

  r.idempotency_key.reset();
  EXPECT_EQ(quota_gate::publish(st(), r)->size(), 2u);
  // Two jobs from the first publish and two from the one without a key.
  EXPECT_EQ(claim_all().size(), 4u) << "the repeated key made no jobs";
}

TEST_P(TopicsTest, PublishAppendsOnlyForALogReaderOrADeclaredLogTopic) {
  EXPECT_TRUE(quota_gate::publish(st(), request("nobody"))->empty());
  ASSERT_TRUE(st().declare_topic(std::nullopt, "declared", TopicMode::Log, 60'000));
  // Read before publishing, so that this time plus the retention is a lower bound for the expiry,
  // however long the call takes.
  const int64_t before = now_ms();
  EXPECT_TRUE(quota_gate::publish(st(), request("declared"))->empty());
  PublishRequest own = request("declared");
  own.expires_at = 42;
  ASSERT_TRUE(quota_gate::publish(st(), own));
  // Subscribed after both publishes and still able to read them: a log subscription without a
  // cursor starts at the oldest stored message.
  subscribe("declared", "probe", TopicMode::Log);
  auto logged = st().read_topic_messages(std::nullopt, "declared", "probe", 10);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 2u);
  EXPECT_GE((*logged)[0].expires_at.value_or(0), before + 60'000) << "the topic's retention";
  EXPECT_EQ((*logged)[1].expires_at, std::optional<int64_t>(42)) << "the publish's own expiry";
  // A paused log subscription of an undeclared topic keeps nothing.
  subscribe("quiet", "reader", TopicMode::Log);
  ASSERT_TRUE(*st().set_subscription_active(std::nullopt, "quiet", "reader", false));
  // The publish itself succeeds; that nothing was kept shows only in the stored ids below.
  ASSERT_TRUE(quota_gate::publish(st(), request("quiet")));
  EXPECT_TRUE(stored("nobody").empty());
  EXPECT_TRUE(stored("quiet").empty());
}

TEST_P(TopicsTest, ACursorThatIsNoMessageIdIsRefusedAndTheLogKeepsItsMessages) {
  // Fault: a mistyped cursor sorted after every id, hid the log from its reader and let the purge delete it.
  subscribe("t", "r", TopicMode::Log);
  const std::string a = append("t");
  // Near misses matter as much as plain nonsense here: a real id with one character too many, one
  // whose first character became a space, and numeric forms that resemble Redis stream ids.
  const std::vector<std::string> bads = {"oops",
                                         "",
                                         "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz",
                                         "01A27C4B-6575-7414-9F44-EC01A8E63C04",
                                         a + "0",
                                         " " + a.substr(1),
                                         "7",
                                         "1-2-3",
                                         "-5",
                                         "+1-0"};
  for (const std::string& bad : bads) {
    auto moved = st().ack_topic_cursor(std::nullopt, "t", "r", bad);
    ASSERT_FALSE(moved) << bad;
    EXPECT_EQ(moved.error().message(),
              "config error: invalid cursor '" + bad + "': a log cursor is the id of a message of the topic");
  }
  // The refused cursors must not have moved the reader, so the message is still ahead of it.
  EXPECT_EQ(ids(*st().read_topic_messages(std::nullopt, "t", "r", 10)), (std::vector<std::string>{a}));
  // The message has no expiry and nobody has read past it, so the purge has no ground to delete
  // it.
  ASSERT_TRUE(st().purge_topic_messages(now_ms(), 1000));
  EXPECT_EQ(stored("t").size(), 1u);
}

TEST_P(TopicsTest, LogReadsComeInOrderBehindTheCursor) {
  subscribe("t", "r", TopicMode::Log);
  subscribe("t", "f");
  const std::string a = append("t"), b = append("t"), c = append("t");
  // A message of another topic, which must not turn up in the reads of "t".
  append("other");
  EXPECT_EQ(ids(*st().read_topic_messages(std::nullopt, "t", "r", 10)), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(ids(*st().read_topic_messages(std::nullopt, "t", "r", 2)), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(st().read_topic_messages(std::nullopt, "t", "r", 0)->empty());
  // A cursor can jump: setting it to b passes a as well, leaving just c to read.
  EXPECT_TRUE(*st().ack_topic_cursor(std::nullopt, "t", "r", b));
  EXPECT_EQ(ids(*st().read_topic_messages(std::nullopt, "t", "r", 10)), (std::vector<std::string>{c}));
  // The cursor moves forward only. Going back to a, or setting b again, reports false and leaves
  // the reader where it was.
  EXPECT_FALSE(*st().ack_topic_cursor(std::nullopt, "t", "r", a));
  EXPECT_FALSE(*st().ack_topic_cursor(std::nullopt, "t", "r", b));
  EXPECT_EQ(ids(*st().read_topic_messages(std::nullopt, "t", "r", 10)), (std::vector<std::string>{c}));
  // A fan-out or unknown subscription has no log; a paused reader reads nothing.
  EXPECT_FALSE(*st().ack_topic_cursor(std::nullopt, "t", "f", c));
  EXPECT_TRUE(st().read_topic_messages(std::nullopt, "t", "f", 10)->empty());
  EXPECT_TRUE(st().read_topic_messages(std::nullopt, "t", "nobody", 10)->empty());
  ASSERT_TRUE(*st().set_subscription_active(std::nullopt, "t", "r", false));
  EXPECT_TRUE(st().read_topic_messages(std::nullopt, "t", "r", 10)->empty());
}

TEST_P(TopicsTest, LeaseAckNackExpiryAndReLease) {
  subscribe("t", "l", TopicMode::Log);
  subscribe("t", "other", TopicMode::Log);
  const std::string a = append("t"), b = append("t"), c = append("t");
  // Leased at 1000 for 500, a and b are held until 1500. The limit of 2 leaves c free for the next
  // call.
  EXPECT_EQ(lease("l", 2, 500, 1'000), (std::vector<std::string>{a, b}));
  if (on_sql()) {
    EXPECT_EQ(attempts("l", a), 1);
  }
  EXPECT_EQ(lease("l", 5, 500, 1'000), (std::vector<std::string>{c}));
  // One millisecond before the deadline all three are still held. At 1500 exactly they are free
  // again, so the deadline itself no longer belongs to the lease.
  EXPECT_TRUE(lease("l", 5, 500, 1'499).empty());
  // Another subscription's leases do not hide the messages.
  EXPECT_EQ(lease("other", 5, 500, 1'000).size(), 3u);
  EXPECT_EQ(lease("l", 5, 500, 1'500), (std::vector<std::string>{a, b, c}));
  if (on_sql()) {
    EXPECT_EQ(attempts("l", a), 2);
  }

  EXPECT_TRUE(*st().ack_message(std::nullopt, "t", "l", a));
  EXPECT_FALSE(*st().ack_message(std::nullopt, "t", "l", a));
  // Once acknowledged, a message cannot be put back by a nack.
  EXPECT_FALSE(*st().nack_message(std::nullopt, "t", "l", a));
  EXPECT_TRUE(*st().nack_message(std::nullopt, "t", "l", b));
  if (on_sql()) {
    EXPECT_EQ(attempts("l", b), 2);
  }
  // The leases taken at 1500 run to 2000, so c is still held at 1600. The nack freed b at once and
  // left its count at 2; this lease raises it to 3.
  EXPECT_EQ(lease("l", 5, 500, 1'600), (std::vector<std::string>{b}));
  if (on_sql()) {
    EXPECT_EQ(attempts("l", b), 3);
  }
  EXPECT_TRUE(lease("l", 5, 500, 1'000'000).size() == 2u);    // b, c; never the acked a
  EXPECT_TRUE(*st().ack_message(std::nullopt, "t", "l", c));  // an expired lease still acks

  // Nothing has leased d yet, so ack and nack both report false and must not create a delivery row
  // for it.
  const std::string d = append("t");
  EXPECT_FALSE(*st().ack_message(std::nullopt, "t", "l", d));
  EXPECT_FALSE(*st().nack_message(std::nullopt, "t", "l", d));
  if (on_sql()) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM topic_deliveries WHERE message_id = '" + d + "'"), 0);
  }
  EXPECT_TRUE(lease("l", 0, 500, 2'000).empty());
  // Back at 2000, b is held by the lease taken at 1'000'000 and a and c are acknowledged, which
  // leaves d alone.
  EXPECT_EQ(lease("l", 5, 0, 2'000), (std::vector<std::string>{d}));
  EXPECT_EQ(lease("l", 5, 0, 2'000), (std::vector<std::string>{d}));  // a zero window is over at once

  // Paused, fan-out and unknown subscriptions lease nothing.
  ASSERT_TRUE(*st().set_subscription_active(std::nullopt, "t", "l", false));
  EXPECT_TRUE(lease("l", 5, 0, 3'000).empty());
  subscribe("t", "fan");
  EXPECT_TRUE(lease("fan", 5, 0, 3'000).empty());
  EXPECT_TRUE(lease("nobody", 5, 0, 3'000).empty());
}

TEST_P(TopicsTest, OverlappingLeasersHandOutEachMessageOncePerLeasePeriod) {
  subscribe("t", "l", TopicMode::Log);
  // Batches of 37 do not divide 1000 evenly, so a partly filled batch occurs too, and both threads
  // need many calls that can overlap.
  constexpr int kMessages = 1'000;
  for (int i = 0; i < kMessages; ++i) append("t");
  // Both threads use this one time with a window of 600'000, so no lease can run out during the
  // test and a second handout would be a real duplicate.
  const int64_t now = now_ms();
  std::vector<std::string> got[2];
  std::atomic<int> failures{0};
  // Each thread fills its own vector, which needs no lock. Errors are counted and checked after
  // the joins.
  auto leaser = [&](std::vector<std::string>& mine) {
    for (;;) {
      auto batch = st().lease_topic_messages(std::nullopt, "t", "l", 37, 600'000, now);
      if (!batch) {
        ++failures;
        return;
      }
      if (batch->empty()) return;
      for (auto& m : *batch) mine.push_back(std::move(m.id));
    }
  };
  std::thread one(leaser, std::ref(got[0])), two(leaser, std::ref(got[1]));
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> seen(got[0].begin(), got[0].end());
  for (const auto& id : got[1]) EXPECT_TRUE(seen.insert(id).second) << "leased twice: " << id;
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMessages));
  // The set hides an id that the first thread got twice; comparing the plain total with the
  // message count brings that out.
  EXPECT_EQ(got[0].size() + got[1].size(), static_cast<size_t>(kMessages));
  if (on_sql()) {
    EXPECT_EQ(count("SELECT MAX(attempts) FROM topic_deliveries"), 1);
  }
}

// Regression: a lease judged its messages on a snapshot read before it wrote,
// so a lease overlapping an ack put its deadline over the "acked" and the
// message came back once that deadline passed.
TEST_P(TopicsTest, AMessageAckedWhileOthersLeaseIsNeverHandedOutAgain) {
  subscribe("t", "l", TopicMode::Log);
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) append("t");
  // A zero window: every unacked message is free on every call, so the
  // leaser keeps reading the states the acker is writing.
  const int64_t now = now_ms();
  std::vector<std::string> order = stored("t");
  ASSERT_EQ(order.size(), static_cast<size_t>(kMessages));
  // An ack needs an earlier lease to succeed, so all messages are leased once before the threads
  // start. Without this the acker would count failures.
  ASSERT_EQ(lease("l", kMessages, 0, now).size(), static_cast<size_t>(kMessages));

  // Puts acks and leases in one order. An ack takes its number after it has returned, a lease
  // before it starts, so a smaller ack number proves that the ack was complete first. With the ack
  // at 4 and a lease at 5, that lease must not hold the message; calls that overlap are not
  // judged.
  std::atomic<int64_t> clock{0};
  std::map<std::string, int64_t> acked_at;  // written by the acker only, read after the join
  std::vector<std::pair<int64_t, std::vector<std::string>>> leases;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread acker([&] {
    for (const std::string& id : order) {
      auto ok = st().ack_message(std::nullopt, "t", "l", id);
      if (!ok || !*ok) ++failures;
      acked_at[id] = clock.fetch_add(1);
    }
    done = true;
  });
  std::thread leaser([&] {
    while (!done) {
      const int64_t started = clock.fetch_add(1);
      auto got = st().lease_topic_messages(std::nullopt, "t", "l", 20, 0, now);
      if (!got) {
        ++failures;
        return;
      }
      leases.emplace_back(started, ids(*got));
    }
  });
  acker.join();
  leaser.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& [started, got] : leases)
    for (const std::string& id : got)
      EXPECT_FALSE(acked_at.contains(id) && acked_at.at(id) < started) << id << " leased after its ack";
  // With the time far ahead and a zero window, any message whose ack was overwritten would be free
  // here.
  EXPECT_TRUE(lease("l", kMessages, 0, now + 1'000'000).empty()) << "every message stays acked";
}

TEST_P(TopicsTest, AnAckSurvivesARacingLease) {
  subscribe("t", "l", TopicMode::Log);
  const std::string a = append("t");
  // This lease creates the delivery that the ack needs and ends at 1010. At 2000 the message would
  // be free again, so just the ack can keep it back.
  ASSERT_EQ(lease("l", 1, 10, 1'000), (std::vector<std::string>{a}));
  // The ack lands after the lease's select and before its upsert where the
  // backend lets it (SQLite holds the write lock from the select on). The
  // flag outlives the branch: the injected hook runs during the lease below.
  std::atomic<bool> fired{false};
  // The Redis hook runs in the middle of a lease on st(), so its ack goes through a second handle.
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  if (GetParam().name == "sqlite") {
    ASSERT_TRUE(*st().ack_message(std::nullopt, "t", "l", a));
  } else if (GetParam().name == "redis") {
    // The lease is one script: the ack lands just before it runs.
    inject([&](std::string_view what) -> std::optional<Fault> {
      if (!fired && what.starts_with("EVALSHA")) {
        // Set before the ack, so that the hook cannot acknowledge a second time if it is entered
        // again.
        fired = true;
        EXPECT_TRUE(*other->ack_message(std::nullopt, "t", "l", a));
      }
      return std::nullopt;
    });
  } else {
    inject([&](std::string_view sql) -> std::optional<Fault> {
      // The first insert into the deliveries marks the point after the select has picked the
      // message and before the lease is written. The row is changed there directly.
      if (!fired && unquoted(sql).starts_with("INSERT INTO topic_deliveries")) {
        fired = true;
        exec("UPDATE topic_deliveries SET acked = true WHERE message_id = '" + a + "'");
      }
      return std::nullopt;
    });
  }
  EXPECT_TRUE(lease("l", 1, 10, 2'000).empty());
  clear_faults();
  EXPECT_TRUE(lease("l", 1, 10, 1'000'000).empty()) << "the ack stands";
  EXPECT_FALSE(*st().ack_message(std::nullopt, "t", "l", a)) << "acked already";
  if (on_sql()) {
    // The lease that came too late must not have raised the count either.
    EXPECT_EQ(attempts("l", a), 1);
  }
}

TEST_P(TopicsTest, RetentionKeepsUnackedLeasedMessagesWithinTheirDeadline) {
  subscribe("t", "l", TopicMode::Log);
  const int64_t now = now_ms();
  // Both messages are past their expiry already, so the lease is the one difference between them.
  const std::string held = append("t", now - 1);
  const std::string loose = append("t", now - 1);
  // A limit of 1 takes the oldest message, "held", and protects it until now + 60'000.
  ASSERT_EQ(st().lease_topic_messages(std::nullopt, "t", "l", 1, 60'000, now)->size(), 1u);
  auto purged = st().purge_topic_messages(now, 10'000);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(stored("t"), (std::vector<std::string>{held}));
  EXPECT_NE(held, loose);
  // Past the lease's deadline, or once acknowledged, it goes with its rows.
  EXPECT_EQ(*st().purge_topic_messages(now + 60'000, 10'000), 1u);
  EXPECT_EQ(backend().delivery_count("t"), 0);

  // Acknowledged by every leasing subscription: gone without any expiry.
  const std::string acked = append("t");
  ASSERT_EQ(st().lease_topic_messages(std::nullopt, "t", "l", 5, 60'000, now)->size(), 1u);
  // Leased but not acknowledged and without an expiry, it has to stay. The ack on the next line is
  // what lets it go.
  EXPECT_EQ(*st().purge_topic_messages(now, 10'000), 0u);
  ASSERT_TRUE(*st().ack_message(std::nullopt, "t", "l", acked));
  EXPECT_EQ(*st().purge_topic_messages(now, 10'000), 1u);
  EXPECT_EQ(*st().purge_topic_messages(now, 0), 0u);
}

// Regression: retention visited only topics with a log subscription, so a
// declared topic nobody read kept its expired messages for ever.
TEST_P(TopicsTest, ADeclaredTopicWithoutReadersLosesItsExpiredMessagesOnly) {
  ASSERT_TRUE(st().declare_topic(std::nullopt, "t", TopicMode::Log, std::nullopt));
  const int64_t now = now_ms();
  // The expiry is inclusive: a message expiring at now goes, one a millisecond later stays, and
  // one without an expiry is not touched.
  const std::string expired = append("t", now), kept = append("t", now + 1), forever = append("t");
  EXPECT_NE(expired, kept);
  auto purged = st().purge_topic_messages(now, 10'000);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(stored("t"), (std::vector<std::string>{kept, forever}));
}

TEST_P(TopicsTest, StatisticsMatchADirectCount) {
  subscribe("t", "r", TopicMode::Log);
  subscribe("t", "f");
  subscribe("u", "f");
  ASSERT_TRUE(*st().set_subscription_active(std::nullopt, "u", "f", false));
  // The first of four messages becomes the cursor, which leaves three appended ones behind it for
  // the lag.
  const std::string cursor = append("t");
  for (int i = 0; i < 3; ++i) append("t");
  ASSERT_TRUE(*st().ack_topic_cursor(std::nullopt, "t", "r", cursor));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(quota_gate::publish(st(), request("t")));

  auto log = st().topic_log_stats(std::nullopt);
  ASSERT_TRUE(log) << log.error().message();
  // The log statistics leave out the two fan-out subscriptions.
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].cursor, std::optional<std::string>(cursor));
  EXPECT_EQ((*log)[0].lag, 6) << "three appended and three published after the cursor";
  EXPECT_TRUE((*log)[0].oldest_unacked_age_ms);
  const std::string newest = stored("t").back();
  ASSERT_TRUE(*st().ack_topic_cursor(std::nullopt, "t", "r", newest));
  // With the cursor on the newest message the lag is zero and there is no oldest age, rather than
  // an age of zero.
  EXPECT_EQ((*st().topic_log_stats(std::nullopt))[0].lag, 0);
  EXPECT_FALSE((*st().topic_log_stats(std::nullopt))[0].oldest_unacked_age_ms);

  claim_all();  // the three fan-out jobs run
  // Published after the earlier jobs were claimed, so that "f" on "t" shows one pending job beside
  // three running ones.
  ASSERT_TRUE(quota_gate::publish(st(), request("t")));
  auto backlog = st().topic_backlog_stats(std::nullopt);
  ASSERT_TRUE(backlog) << backlog.error().message();
  // The backlog has a row for each subscription, including the log reader and the paused one,
  // whose counts are zero.
  ASSERT_EQ(backlog->size(), 3u);
  for (const auto& row : *backlog) {
    const bool fanned = row.topic == "t" && row.subscription_name == "f";
    EXPECT_EQ(row.pending, fanned ? 1 : 0) << row.topic << "/" << row.subscription_name;
    EXPECT_EQ(row.running, fanned ? 3 : 0) << row.topic << "/" << row.subscription_name;
    EXPECT_EQ(row.dead, 0);
    // The age must be absent when nothing is pending, so that an empty queue is not taken for one
    // with a brand-new job.
    EXPECT_EQ(row.oldest_pending_age_ms.has_value(), row.pending > 0);
    EXPECT_EQ(row.active, row.topic != "u");
  }
}

// Regression: topics ignored the namespace, so a queue of namespace "b" read,
// leased and acked namespace "a"'s messages and unsubscribed its subscription.
TEST_P(TopicsTest, TheTopicsOfOneNamespaceAreInvisibleToAnotherAndStoredApartWithoutOne) {
  const std::optional<std::string> a = "a", b = "b";
  ASSERT_TRUE(st().register_subscription(a, subscription("t", "log", TopicMode::Log)));
  ASSERT_TRUE(st().register_subscription(a, subscription("t", "fan")));
  ASSERT_TRUE(st().declare_topic(a, "d", TopicMode::Log, std::nullopt));
  PublishRequest in_a = request("t");
  in_a.namespace_ = a;
  // One publish feeds both kinds of subscription in namespace a: a job for "fan" and a message for
  // "log".
  auto jobs = quota_gate::publish(st(), in_a);
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().namespace_, a);
  auto logged = st().read_topic_messages(a, "t", "log", 10);
  ASSERT_TRUE(logged && logged->size() == 1);
  // The caller sees the name it gave, not the stored form with the namespace in front.
  EXPECT_EQ(logged->front().topic, "t");
  const std::string id = logged->front().id;

  EXPECT_TRUE(st().read_topic_messages(b, "t", "log", 10)->empty());
  EXPECT_TRUE(st().lease_topic_messages(b, "t", "log", 10, 60'000, now_ms())->empty());
  // A foreign namespace gets the answers of an unknown subscription, empty lists and false, and no
  // error that would reveal it exists.
  EXPECT_FALSE(*st().ack_topic_cursor(b, "t", "log", id));
  EXPECT_FALSE(*st().unsubscribe(b, "t", "fan"));
  EXPECT_FALSE(*st().set_subscription_active(b, "t", "log", false));
  EXPECT_TRUE(st().list_subscriptions(b)->empty());
  EXPECT_TRUE(st().list_topic_subscriptions(b, "t")->empty());
  EXPECT_TRUE(st().topic_log_stats(b)->empty());
  EXPECT_TRUE(st().topic_backlog_stats(b)->empty());
  EXPECT_TRUE(st().list_declared_topics(b)->empty());
  EXPECT_FALSE(*st().get_topic(b, "d"));
  PublishRequest in_b = request("t");
  in_b.namespace_ = b;
  EXPECT_TRUE(quota_gate::publish(st(), in_b)->empty()) << "b's publish reached a's fan-out subscription";
  EXPECT_EQ(st().read_topic_messages(a, "t", "log", 10)->size(), 1u) << "b's publish reached a's log";

  // Namespace a keeps its own under the names it gave.
  auto leased = st().lease_topic_messages(a, "t", "log", 10, 60'000, now_ms());
  // The message is still free, so the lease tried from namespace b did not take it.
  ASSERT_TRUE(leased && leased->size() == 1);
  EXPECT_EQ(leased->front().topic, "t");
  // Tried while a's lease is running and with the right message id, so the namespace alone has to
  // make it fail.
  EXPECT_FALSE(*st().ack_message(b, "t", "log", id));
  EXPECT_FALSE(*st().nack_message(b, "t", "log", id));
  EXPECT_TRUE(*st().ack_message(a, "t", "log", id));
  // The cursor is separate from the lease: it can still move to a message that was acknowledged
  // through its delivery.
  EXPECT_TRUE(*st().ack_topic_cursor(a, "t", "log", id));
  auto backlog = st().topic_backlog_stats(a);
  ASSERT_TRUE(backlog);
  ASSERT_EQ(backlog->size(), 2u);
  for (const TopicBacklogStat& row : *backlog) {
    EXPECT_EQ(row.topic, "t");
    // The job from a's publish has not been claimed, so "fan" has one pending; b's publish must
    // not have added another.
    EXPECT_EQ(row.pending, row.subscription_name == "fan" ? 1 : 0) << row.subscription_name;
  }
  ASSERT_EQ(st().list_declared_topics(a)->size(), 1u);
  EXPECT_EQ(st().list_declared_topics(a)->front().first, "d");

  // Without a namespace every topic is listed as stored, and a's are not its own.
  std::set<std::string> stored;
  auto everyone = st().list_subscriptions(std::nullopt);
  ASSERT_TRUE(everyone);
  for (const SubEntry& s : *everyone) stored.insert(s.topic);
  // The stored name holds the length of the namespace, the namespace and the topic: "a" has 1
  // character, hence "ns:1:a:t". Names given by callers may not contain ':', so none of them can
  // equal such a stored name.
  EXPECT_EQ(stored, std::set<std::string>{"ns:1:a:t"});
  EXPECT_TRUE(st().list_topic_subscriptions(std::nullopt, "t")->empty());
  EXPECT_TRUE(*st().unsubscribe(a, "t", "fan"));
  // Unsubscribing within namespace a works and leaves "log" as its one subscription.
  EXPECT_EQ(st().list_subscriptions(a)->size(), 1u);
}

ORVANE_STORAGE_SUITE(TopicsTest);

}  // namespace
}  // namespace orvane::storage::testing
