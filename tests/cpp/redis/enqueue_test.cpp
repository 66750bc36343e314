// Plain and batch enqueue on Redis: the keys a new job enters, the batch's
// dependency check without a read, the wake-ups, and that a job is written
// whole or not at all whatever point the connection is lost at. Which
// dependencies and texts an enqueue accepts is the storage suite's
// (tests/cpp/storage/enqueue_test.cpp, stored_text_test.cpp).
#include "core/storage/redis_backend/enqueue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/wake_publish.hpp"
#include "redis/redis_fixture.hpp"
#include "redis/redis_wire.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::batch_wake_times;

// The same text serves a dependency that exists in another namespace, so the refusal does not give
// away that the id is in use there.
constexpr std::string_view kRefused = "dependency not found: dependency not found or already dead/cancelled";

using EnqueueTest = RedisTest;

TEST_F(EnqueueTest, AJobEntersItsDocumentEveryIndexAndItsDependencyEdges) {
  auto dep = rs().enqueue(job());
  ASSERT_TRUE(dep);
  NewJob in = job("mail", "send");
  in.depends_on = {dep->id};
  in.unique_key = "u1";
  auto j = rs().enqueue(in);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_TRUE(j->has_deps);
  // The stored document must equal the returned job byte for byte, so whatever the enqueue fills
  // in has to be set before the job is serialized.
  EXPECT_EQ(get(key({"job", j->id})), j->to_json());
  // Ids are generated, so either of the two may sort first; min and max build the expected list in
  // sorted order.
  EXPECT_EQ(members(key({"jobs", "status", "0"})),
            (std::vector<std::string>{std::min(dep->id, j->id), std::max(dep->id, j->id)}));
  EXPECT_EQ(zmembers(key({"queue", "mail", "pending"})), std::vector<std::string>{j->id});
  EXPECT_EQ(members(key({"jobs", "by_task", "send"})), std::vector<std::string>{j->id});
  EXPECT_EQ(members(key({"job", j->id, "depends_on"})), std::vector<std::string>{dep->id});
  // Each edge is stored from both ends: the dependent lists what it waits on, and the dependency
  // lists who waits on it, which is the direction a cascade follows.
  EXPECT_EQ(members(key({"job", dep->id, "dependents"})), std::vector<std::string>{j->id});
  // A job with a unique key takes the key's pointer, whichever enqueue wrote it.
  EXPECT_EQ(get(key({"jobs", "unique", "-", "u1"})), j->id);
  auto deps = rs().get_dependencies(j->id, std::nullopt);
  ASSERT_TRUE(deps);
  EXPECT_EQ(*deps, std::vector<std::string>{dep->id});
}

// Nothing but the topic and subscription in the notes JSON marks this as a subscription job. The
// backlog is scored by creation time, not by the run time or priority.
TEST_F(EnqueueTest, ASubscriptionJobEntersItsPendingBacklogAtItsCreationTime) {
  NewJob in = job();
  in.notes = R"({"topic":"orders","subscription":"billing"})";
  auto j = rs().enqueue(in);
  ASSERT_TRUE(j);
  EXPECT_EQ(zscore(key({"sub", "orders", "billing", "pending"}), j->id), static_cast<double>(j->created_at));
}

TEST_F(EnqueueTest, ABatchDependencyIsJudgedByTheMembersNamespaceWithoutARead) {
  // Neither id was ever written to Redis, so an accepted dependency can only have been judged from
  // this map of id to namespace.
  redis_backend::BatchMembers batch{{"m-plain", std::nullopt}, {"m-acme", "acme"}};
  auto c = conn();
  EXPECT_TRUE(redis_backend::check_dependencies(c, rs(), {"m-plain"}, std::nullopt, &batch));
  EXPECT_TRUE(redis_backend::check_dependencies(c, rs(), {"m-acme"}, std::string("acme"), &batch));
  auto cross = redis_backend::check_dependencies(c, rs(), {"m-acme"}, std::nullopt, &batch);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().message(), kRefused);
  auto absent = redis_backend::check_dependencies(c, rs(), {"m-acme"}, std::nullopt, nullptr);
  EXPECT_FALSE(absent) << "without the batch the id names no job";
}

TEST_F(EnqueueTest, ABatchEntersEveryJobsDocumentAndItsQueuesPendingSet) {
  std::vector<NewJob> batch{job("a"), job("b"), job("a")};
  auto out = rs().enqueue_batch(batch);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(zmembers(key({"queue", "a", "pending"})).size(), 2u);
  // Results come back in input order, so index 1 is the job of queue b.
  EXPECT_EQ(zmembers(key({"queue", "b", "pending"})), std::vector<std::string>{(*out)[1].id});
  for (const Job& j : *out) EXPECT_EQ(get(key({"job", j.id})), j.to_json());
}

// A batch writes each key once for all its jobs: every job must still be
// found under exactly the keys of its own queue, task, namespace and
// debounce window, with its own scores.
TEST_F(EnqueueTest, ABatchPutsEachJobUnderTheKeysOfItsOwnQueueTaskAndNamespace) {
  // Jobs a and c share queue, task and namespace while b differs in all three, so an id filed
  // under a neighbour's key shows up. Only a has a debounce key, so c must stay out of that
  // window.
  NewJob a = job("a", "x");
  a.debounce_key = "d";
  NewJob b = job("b", "y");
  b.namespace_ = "acme";
  NewJob c = job("a", "x");
  // Gives c a pending score of its own, so that one score reused for the whole of queue a would be
  // caught.
  c.priority = 5;
  c.scheduled_at = 1234;
  auto out = rs().enqueue_batch({a, b, c});
  ASSERT_TRUE(out) << out.error().message();
  const Job &ja = (*out)[0], &jb = (*out)[1], &jc = (*out)[2];
  auto sorted = [](std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
  };
  for (const Job& j : *out) {
    EXPECT_EQ(get(key({"job", j.id})), j.to_json());
    // The creation time is negated so that Redis's ascending score order lists the newest job
    // first.
    EXPECT_EQ(zscore(key({"jobs", "all"}), j.id), static_cast<double>(-j.created_at));
    EXPECT_EQ(zscore(key({"queue", j.queue, "pending"}), j.id),
              static_cast<double>(redis_backend::pending_score(j.priority, j.scheduled_at)));
  }
  EXPECT_EQ(members(key({"jobs", "status", "0"})), sorted({ja.id, jb.id, jc.id}));
  EXPECT_EQ(members(key({"jobs", "by_queue", "a"})), sorted({ja.id, jc.id}));
  EXPECT_EQ(members(key({"jobs", "by_queue", "b"})), std::vector<std::string>{jb.id});
  EXPECT_EQ(members(key({"jobs", "by_task", "x"})), sorted({ja.id, jc.id}));
  EXPECT_EQ(members(key({"jobs", "by_task", "y"})), std::vector<std::string>{jb.id});
  EXPECT_EQ(members(key({"jobs", "by_ns", "-"})), sorted({ja.id, jc.id}));
  // A named namespace is keyed by its length and then its name, here 4 and acme, while no
  // namespace is a bare dash. A namespace that is itself called "-" therefore gets a different
  // key.
  EXPECT_EQ(members(key({"jobs", "by_ns", "4", "acme"})), std::vector<std::string>{jb.id});
  EXPECT_EQ(zmembers(key({"queue", "b", "pending"})), std::vector<std::string>{jb.id});
  EXPECT_EQ(zmembers(key({"jobs", "debounce", "-", "d"})), std::vector<std::string>{ja.id});
  EXPECT_EQ(zscore(key({"jobs", "debounce", "-", "d"}), ja.id), static_cast<double>(ja.created_at));
}

TEST(BatchWakeTimes, OneValueForTheDueJobsOfAQueueAndOneForEachLaterTime) {
  auto at = [](std::optional<std::string> ns, std::string queue, int64_t t) {
    Job j;
    j.namespace_ = std::move(ns);
    j.queue = std::move(queue);
    j.scheduled_at = t;
    return j;
  };
  // A fixed clock for the table. In "due then later", 9000 and 7000 are both at or before 10000
  // and fold into the earliest, 7000, while 15000 lies ahead and keeps its own wake, giving {7000,
  // 15000}.
  const int64_t now = 10'000;
  struct Case {
    const char* name;
    std::vector<Job> jobs;
    std::vector<std::vector<int64_t>> times;  // per group, in group order
  } cases[] = {
      {"all due", {at({}, "q", 9000), at({}, "q", 8000), at({}, "q", 10'000)}, {{8000}}},
      {"due at now counts as due", {at({}, "q", now)}, {{now}}},
      {"due then later", {at({}, "q", 9000), at({}, "q", 7000), at({}, "q", 15'000)}, {{7000, 15'000}}},
      {"a shared later time once", {at({}, "q", 15'000), at({}, "q", 15'000), at({}, "q", 12'000)}, {{12'000, 15'000}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    auto groups = batch_wake_times(c.jobs, now);
    ASSERT_EQ(groups.size(), c.times.size()) << c.name;
    for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i].times, c.times[i]) << c.name;
  }
  // Groups are ordered by namespace, with none first, and then by queue: the input b/q, none/q,
  // a/q, none/p comes out as none/p, none/q, a/q, b/q.
  auto groups = batch_wake_times({at("b", "q", 1), at({}, "q", 1), at("a", "q", 1), at({}, "p", 1)}, now);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].ns, std::nullopt);
  EXPECT_EQ(groups[0].queue, "p");
  EXPECT_EQ(groups[1].ns, std::nullopt);
  EXPECT_EQ(groups[2].ns, "a");
  EXPECT_EQ(groups[3].ns, "b");
}

TEST_F(EnqueueTest, EnqueuesPublishTheirRunTimesOnTheQueuesChannel) {
  const std::string q_channel = key({"notify", "-", "q"});
  const std::string acme_channel = key({"notify", "4:acme", "q"});
  // Must subscribe before the first enqueue, since Redis keeps no published message for a later
  // subscriber.
  Subscriber sub({q_channel, acme_channel});
  NewJob single = job("q");
  single.scheduled_at = 1234;
  ASSERT_TRUE(rs().enqueue(single));
  NewJob in_acme = job("q");
  in_acme.namespace_ = "acme";
  in_acme.scheduled_at = 99;
  ASSERT_TRUE(rs().enqueue(in_acme));
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sub.drain(q_channel), (Msgs{{q_channel, "1234"}, {acme_channel, "99"}}));

  // Read before the batch is sent, so the first two jobs are surely due by then and share one
  // message with the earlier time, now - 20. The third stays a later time as long as the enqueue
  // starts within five seconds.
  const int64_t now = now_ms();
  std::vector<NewJob> batch{job("q"), job("q"), job("q")};
  batch[0].scheduled_at = now - 10;
  batch[1].scheduled_at = now - 20;
  batch[2].scheduled_at = now + 5000;
  ASSERT_TRUE(rs().enqueue_batch(batch));
  EXPECT_EQ(sub.drain(q_channel),
            (Msgs{{q_channel, std::to_string(now - 20)}, {q_channel, std::to_string(now + 5000)}}));
}

// A refused wake is no failure of the enqueue: the job is written, and the
// refusal is reported once at warning level per backend, then at debug.
TEST_F(EnqueueTest, AServerThatRefusesPublishStillTakesTheJobAndWarnsOnce) {
  // ACL users belong to the whole server, not to a key prefix, so the name is derived from this
  // test's prefix to keep runs apart.
  const std::string user = "u" + prefix_.substr(2, 16);
  // Redis applies these rules from left to right, so -publish has to come after +@all to take
  // effect.
  cmd({"ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all", "-publish"});
  // A shared_ptr runs its deleter even for a null pointer, which makes it a scope guard: the user
  // is dropped also when an ASSERT leaves the test early.
  std::shared_ptr<void> drop_user(nullptr, [&](void*) { cmd({"ACL", "DELUSER", user}); });
  auto denied = RedisStorage::open(redis_url(0, user + ":pw"), prefix_);
  ASSERT_TRUE(denied) << denied.error().message();
  take_logs("");
  auto first = denied->enqueue(job());
  ASSERT_TRUE(first) << first.error().message();
  auto second = denied->enqueue_batch({job(), job()});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(exists(key({"job", first->id})));
  auto lines = take_logs("push-dispatch: enqueue wake PUBLISH refused");
  // One line for the single enqueue and one for the batch, although the batch holds two jobs.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_TRUE(lines[0].message.find("jobs are still enqueued and dispatch on the fallback poll") != std::string::npos);
  EXPECT_EQ(lines[1].level, log::Level::Debug);
  EXPECT_TRUE(lines[1].message.starts_with("push-dispatch: enqueue wake PUBLISH refused: ")) << lines[1].message;
  // The scheduler's own wake-up logs its refusal and returns nothing.
  redis_backend::publish_wake(*denied, std::nullopt, "q", 5);
  auto wake = take_logs("push-dispatch: redis PUBLISH notify failed: ");
  ASSERT_EQ(wake.size(), 1u);
  EXPECT_EQ(wake[0].level, log::Level::Warn);
}

TEST_F(EnqueueTest, TheSchedulersWakeUpPublishesItsTimeOnTheQueuesChannel) {
  const std::string channel = key({"notify", "3:tea", "q"});
  Subscriber sub({channel});
  // A negative time goes out as it is, neither clamped to zero nor replaced by the current time.
  redis_backend::publish_wake(rs(), std::string("tea"), "q", -42);
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sub.drain(channel), (Msgs{{channel, "-42"}}));
}

// The fault: a plain pipeline lost part way left a job half indexed (and a
// caller that retried got a second copy beside it). Losing the connection at
// every point of the write must leave the job whole or absent.
TEST_F(EnqueueTest, AConnectionLostAtAnyPointLeavesTheJobWholeOrAbsent) {
  CuttingRelay relay;
  auto through = RedisStorage::open(fmt::format("redis://127.0.0.1:{}/0", relay.port()), prefix_);
  ASSERT_TRUE(through) << through.error().message();
  NewJob in = job("q", "t");
  in.depends_on = {};
  // The bytes of one whole enqueue, measured once.
  const int64_t start = relay.forwarded();
  auto probe = through->enqueue(in);
  ASSERT_TRUE(probe);
  const int64_t total = relay.forwarded() - start;
  // Keeps the sweep from passing on next to nothing: more than 200 bytes in steps of 7 gives at
  // least 29 cuts.
  ASSERT_GT(total, 200);
  // The two backfill markers belong to the store and not to a job, and the deletes below remove
  // them too, so counting them would make the rounds differ.
  auto job_keys = [&] {
    std::vector<std::string> out;
    for (std::string& k : all_keys())
      if (k != "jobs:by_ns:backfilled" && k != "jobs:listing_order:backfilled") out.push_back(std::move(k));
    return out;
  };
  // Later rounds compare only the number of keys, because each enqueue makes a new id and so new
  // key names.
  const auto whole = job_keys();  // the keys of one complete job
  int whole_seen = 0, absent_seen = 0;
  for (int64_t cut = 0; cut < total; cut += 7) {
    // Clears the previous round's job; otherwise a cut that wrote nothing would still find a whole
    // job and be counted as one.
    delete_redis_keys(prefix_ + "j");  // job:..., jobs:... and job_... keys
    delete_redis_keys(prefix_ + "q");
    relay.set_budget(cut);
    auto r = through->enqueue(in);
    relay.set_budget(-1);
    const auto keys = job_keys();
    std::vector<std::string> ids;
    for (const std::string& k : keys)
      if (k.starts_with("job:")) ids.push_back(k);
    if (ids.empty()) {
      ++absent_seen;
      EXPECT_FALSE(r) << "cut at " << cut << ": success without a job";
      EXPECT_TRUE(keys.empty()) << "cut at " << cut << ": " << keys.size() << " keys of a job without its document";
    } else {
      // The result r is not checked here: the connection may be lost after the write but before
      // the reply, so an error with a whole job is allowed. A second copy from a repeated write
      // would fail the key count.
      ++whole_seen;
      EXPECT_EQ(keys.size(), whole.size()) << "cut at " << cut << ": a job written in part";
    }
  }
  // Both outcomes must have occurred, or the sweep never crossed the point at which the job
  // becomes visible.
  EXPECT_GT(absent_seen, 0);
  EXPECT_GT(whole_seen, 0) << "a cut during the wake leaves the job written";
}

}  // namespace
}  // namespace orvane::storage::testing
