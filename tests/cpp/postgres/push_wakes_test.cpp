// Push mode on PostgreSQL: enqueues and completions that release dependents
// notify the schema's wake channel in their own transaction, and the wake
// feed hears only its schema, namespace and queues. A notification is told
// apart from the feed's 250 ms backstop ticks by the run time it carries: the
// jobs here are due in the future, a time no tick ever gives.
#include <set>
#include <thread>

#include "core/storage/postgres/wake_notify.hpp"
#include "postgres/pg_fixture.hpp"
#include "support/pg_server.hpp"
#include "support/ready_calls.hpp"

namespace orvane::storage::testing {
namespace {

using namespace std::chrono_literals;

class PostgresPushWakes : public PgTest {
 protected:
  // Reads the feed until a batch carries `at`, for at most `bound`; every
  // time read on the way goes into `seen`.
  static bool heard(WakeFeed& feed, int64_t at, std::chrono::milliseconds bound, std::set<int64_t>& seen) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      auto batch = feed.next(100ms);
      if (!batch) continue;
      seen.insert(batch->times.begin(), batch->times.end());
      if (seen.contains(at)) return true;
    }
    return false;
  }

  NewJob later(std::string queue, int64_t at, std::optional<std::string> ns = std::nullopt) const {
    NewJob j = job(std::move(queue));
    j.scheduled_at = at;
    j.namespace_ = std::move(ns);
    return j;
  }

  // Enqueues probes until the feed hears one: LISTEN runs on the feed's own
  // thread, so the first enqueues may come before it listens.
  void wait_listening(WakeFeed& feed) {
    std::set<int64_t> seen;
    for (int i = 0; i < 100; ++i) {
      const int64_t at = next_time();
      enqueue(later("q", at));
      if (heard(feed, at, 500ms, seen)) return;
    }
    FAIL() << "the feed never heard an enqueue";
  }

  // Distinct future run times, an hour ahead.
  int64_t next_time() { return now_ms() + 3'600'000 + ++times_; }

 private:
  int64_t times_ = 0;
};

TEST_F(PostgresPushWakes, AnEnqueueWakesTheFeedOfItsQueueNamespaceAndSchemaOnly) {
  auto feed = pg().listen_for_wakes(std::nullopt, {"q", "q2"});
  ASSERT_TRUE(feed);
  wait_listening(*feed);

  auto other_schema = PostgresStorage::open(pg_url(), 1, schema_ + "_other", true);
  ASSERT_TRUE(other_schema) << other_schema.error().message();
  struct Case {
    const char* name;
    std::function<void(int64_t)> enqueue_unheard;
  };
  const Case cases[] = {
      {"another queue", [&](int64_t at) { enqueue(later("elsewhere", at)); }},
      {"a namespace", [&](int64_t at) { enqueue(later("q", at, "team")); }},
      {"another schema", [&](int64_t at) { ASSERT_TRUE(other_schema->enqueue(later("q", at))); }},
      {"a rolled-back batch",
       [&](int64_t at) {
         NewJob bad = later("q", at);
         bad.depends_on = {"no-such-job"};
         EXPECT_FALSE(pg().enqueue_batch({later("q", at), std::move(bad)}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t unheard = next_time();
    c.enqueue_unheard(unheard);
    // Notifications arrive in commit order: once the next one is heard, the
    // first would have been too.
    const int64_t probe = next_time();
    enqueue(later("q2", probe));
    std::set<int64_t> seen;
    ASSERT_TRUE(heard(*feed, probe, 10s, seen));
    EXPECT_FALSE(seen.contains(unheard));
  }
  drop_schema(schema_ + "_other");

  // A batch notifies once per queue, with its earliest run time.
  const int64_t base = next_time() + 100;
  ASSERT_TRUE(pg().enqueue_batch({later("q", base + 2), later("q", base), later("q", base + 1)}));
  std::set<int64_t> seen;
  ASSERT_TRUE(heard(*feed, base, 10s, seen));
  const int64_t probe = next_time() + 200;
  enqueue(later("q2", probe));
  ASSERT_TRUE(heard(*feed, probe, 10s, seen));
  EXPECT_FALSE(seen.contains(base + 1));
  EXPECT_FALSE(seen.contains(base + 2));
}

TEST_F(PostgresPushWakes, ACompletionNotifiesTheQueueOfTheDependentsItReleases) {
  auto feed = pg().listen_for_wakes(std::nullopt, {"q", "waiting"});
  ASSERT_TRUE(feed);
  wait_listening(*feed);
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "complete_batch" : "complete_job");
    Job dep = enqueue(job("q-now"));
    ASSERT_EQ(claim_all("q-now").size(), 1u);
    const int64_t at = next_time();
    NewJob w = later("waiting", at);
    w.depends_on = {dep.id};
    enqueue(std::move(w));
    std::set<int64_t> seen;
    ASSERT_TRUE(heard(*feed, at, 10s, seen));  // the dependent's own enqueue
    // Drained; the completion's notification is the next with this time.
    while (feed->next(0ms)) {
    }
    if (batch) {
      ASSERT_TRUE(pg().complete_batch({BatchCompletion{dep.id, "task", std::nullopt, 1, std::nullopt}}, std::nullopt));
    } else {
      ASSERT_TRUE(pg().complete_job(dep.id, std::nullopt, std::nullopt));
    }
    seen.clear();
    EXPECT_TRUE(heard(*feed, at, 10s, seen));
  }
}

// The scheduler's loop sleeps on a signal of its own that the ready call
// raises, and then takes the wake-up without waiting: a notification heard
// without its call would wait for the 250 ms backstop tick.
TEST_F(PostgresPushWakes, EachNotificationCallsTheReaderOnceItCanBeTakenWithoutWaiting) {
  ReadyCalls ready;  // outlives the feed, whose thread calls it
  auto feed = pg().listen_for_wakes(std::nullopt, {"q"});
  ASSERT_TRUE(feed);
  wait_listening(*feed);
  ASSERT_TRUE(feed->on_ready(ready.call()));
  for (int round = 1; round <= 2; ++round) {
    const int64_t at = next_time();
    enqueue(later("q", at));
    auto b = ready.take_after_call(*feed);
    ASSERT_TRUE(b) << round;
    EXPECT_EQ(b->times, std::vector<int64_t>{at});
  }
}

TEST(WakePayload, ReadsBackWhatTheNotificationsWrite) {
  struct Case {
    const char* payload;
    std::optional<postgres::WakePayload> want;
  };
  const Case cases[] = {
      {"17\x1fq", postgres::WakePayload{17, "q", std::nullopt}},
      {"17\x1fq\x1fteam", postgres::WakePayload{17, "q", "team"}},
      {"17\x1f\x1f", postgres::WakePayload{17, "", ""}},
      {"x\x1fq", std::nullopt},
      {"17", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = postgres::parse_wake_payload(c.payload);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->run_at, c.want->run_at);
    EXPECT_EQ(got->queue, c.want->queue);
    EXPECT_EQ(got->ns, c.want->ns);
  }
  // Channels are database-wide: each schema has its own, within the
  // server's identifier length.
  EXPECT_NE(postgres::wake_channel("a"), postgres::wake_channel("b"));
  const std::string long_a(80, 'a'), long_b = std::string(79, 'a') + "b";
  EXPECT_LE(postgres::wake_channel(long_a).size(), 63u);
  EXPECT_NE(postgres::wake_channel(long_a), postgres::wake_channel(long_b));
}

}  // namespace
}  // namespace orvane::storage::testing
