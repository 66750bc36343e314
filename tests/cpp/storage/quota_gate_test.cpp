// Namespace quotas: the key, rate and document grammars, admission and the
// quota gate's partition, shed rows and results in input order.
#include "core/quota/quota_gate.hpp"

#include <atomic>
#include <functional>
#include <memory>

#include "core/quota/admission.hpp"
#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// The number before the name is its length in bytes and must match what follows exactly. That is
// what lets a name hold the separator: "quota:ns:3:a:b" reads as the three bytes "a:b".
TEST(QuotaGrammarTest, SettingKeysNameTheDefaultOrOneNamespaceByItsByteLength) {
  using K = quota::QuotaKey;
  // Length 0 names the empty namespace, which is a different key from the default. A leading "+"
  // is accepted; a minus sign, a missing length, a wrong length and a number of twenty digits give
  // no key.
  struct Case {
    std::string key;
    std::optional<K> want;
  } cases[] = {
      {"quota:default", K{K::Kind::Default, ""}},
      {"quota:ns:3:abc", K{K::Kind::Namespace, "abc"}},
      {"quota:ns:3:a:b", K{K::Kind::Namespace, "a:b"}},
      {"quota:ns:+3:abc", K{K::Kind::Namespace, "abc"}},
      {"quota:ns:0:", K{K::Kind::Namespace, ""}},
      {"quota:ns:2:abc", std::nullopt},
      {"quota:ns:x:abc", std::nullopt},
      {"quota:ns:-3:abc", std::nullopt},
      {"quota:ns::abc", std::nullopt},
      {"quota:ns:3abc", std::nullopt},
      {"quota:ns:99999999999999999999:a", std::nullopt},
      {"quota:n", std::nullopt},
      {"other", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quota::parse_setting_key(c.key), c.want) << c.key;
  // Writing mirrors reading: this is the text that the third row above parses back to "a:b".
  EXPECT_EQ(quota::setting_key(std::string("a:b")), "quota:ns:3:a:b");
  // A job without a namespace gets "-" in its bucket key, and a named one gets its byte length
  // first, 2 for "ns".
  EXPECT_EQ(quota::enqueue_bucket_key(std::nullopt), "quota::-::enqueue");
  EXPECT_EQ(quota::enqueue_bucket_key(std::string("ns")), "quota::2:ns::enqueue");
}

// A rate parses into the count as written and that count per second. For "36/h" this is 36 and 36
// / 3600 = 0.01; for "10/min" it is 10 and 10 / 60.
TEST(QuotaGrammarTest, RatesAreACountOfAtLeastOneOverAKnownUnit) {
  struct Case {
    std::string text;
    // No value means the text must be refused: a count below one or not finite, an unknown unit or
    // one in the wrong case, or a missing or repeated part.
    std::optional<std::pair<double, double>> want;
  } cases[] = {
      {"100/s", std::pair{100.0, 100.0}},
      {" 10 / min ", std::pair{10.0, 10.0 / 60}},
      {"1.5/second", std::pair{1.5, 1.5}},
      {"36/h", std::pair{36.0, 0.01}},
      {"7/hr", std::pair{7.0, 7.0 / 3600}},
      {"0/s", std::nullopt},
      {"0.5/s", std::nullopt},
      {"inf/s", std::nullopt},
      {"nan/s", std::nullopt},
      {"5/S", std::nullopt},
      {"5/secs", std::nullopt},
      {"5/ms", std::nullopt},
      {"5", std::nullopt},
      {"5/s/s", std::nullopt},
      {"/s", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = quota::parse_rate(c.text);
    // This has to be an ASSERT: c.want is dereferenced below whenever got holds a value, which is
    // sound only once the two are known to agree.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(got->first, c.want->first) << c.text;
      EXPECT_DOUBLE_EQ(got->second, c.want->second) << c.text;
    }
  }
}

// Strict reading covers the types and spelling of known members. An unknown member, such as "x" in
// the first document, is passed over without an error.
TEST(QuotaGrammarTest, QuotaDocumentsAreReadStrictlyAndValidated) {
  auto ok = quota::NamespaceQuota::parse(R"({"max_pending":5,"on_excess":"drop","enqueue_rate":"10/s","x":1})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->max_pending, 5);
  EXPECT_EQ(ok->on_excess, quota::OnExcess::Drop);
  EXPECT_EQ(ok->enqueue_rate, "10/s");

  // Each member is optional, so an empty object equals a default-constructed quota.
  auto empty = quota::NamespaceQuota::parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, quota::NamespaceQuota{});

  // An enum value may also be written as an object with one member whose value is null, and a
  // limit given as null counts as not set.
  auto object_form = quota::NamespaceQuota::parse(R"({"on_excess":{"drop":null},"max_running":null})");
  ASSERT_TRUE(object_form) << object_form.error().message();
  EXPECT_EQ(object_form->on_excess, quota::OnExcess::Drop);
  EXPECT_FALSE(object_form->max_running);

  // An array gives the members by position, so the leading 3 lands in max_pending.
  auto array_form = quota::NamespaceQuota::parse(R"([3,"drop"])");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->max_pending, 3);

  // In turn: an enum value in the wrong case, a repeated member, a number given as a string, a
  // fraction, cut-off JSON, and an enum object whose value is not null. They share one message
  // prefix; what follows it is left open here.
  for (std::string bad : {R"({"on_excess":"Drop"})", R"({"max_pending":1,"max_pending":2})", R"({"max_pending":"5"})",
                          R"({"max_pending":1.5})", "[", R"({"on_excess":{"drop":1}})"}) {
    auto out = quota::NamespaceQuota::parse(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(out.error().message().starts_with("config error: invalid namespace quota: ")) << out.error().message();
  }
  // Both limits are negative, and max_dead_rows comes first in the document, yet the message names
  // max_running. The order of the checks is therefore fixed by the parser and not by the document.
  auto negative = quota::NamespaceQuota::parse(R"({"max_dead_rows":-1,"max_running":-2})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "config error: namespace quota max_running must not be negative");
  // The JSON string decodes to 5/"S with a bare quote in it, and the message has to escape that
  // quote again when it prints the value.
  auto rate = quota::NamespaceQuota::parse(R"({"enqueue_rate":"5/\"S"})");
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().message(), R"(config error: namespace quota enqueue_rate "5/\"S" is not a rate like "100/s")");
}

// The times are passed in by hand, so the boundary is exact: at 1999 ms the entry is fresh, at
// 2000 ms it is not.
TEST(QuotaCacheTest, EntriesStayFreshForLessThanTwoWholeSeconds) {
  storage::QuotaCache cache;
  auto t0 = storage::QuotaCache::Clock::now();
  // A null quota is still an entry. Freshness depends on when it was stored, not on whether there
  // was a quota to store.
  cache.store(std::string("a"), nullptr, t0);
  EXPECT_TRUE(cache.fresh(std::string("a"), t0 + std::chrono::milliseconds(1999)));
  EXPECT_FALSE(cache.fresh(std::string("a"), t0 + std::chrono::seconds(2)));
  EXPECT_TRUE(cache.fresh(std::string("a"), t0 - std::chrono::seconds(5)));  // stamped ahead of the clock
  // The entry without a namespace was never stored, so storing "a" must not make it look fresh.
  EXPECT_FALSE(cache.fresh(std::nullopt, t0));
}

// Quotas are written as plain settings and the filling jobs go straight to the store, so a test
// decides exactly which calls pass through quota_gate.
class GateTest : public StorageTest {
 protected:
  // The ASSERT leaves only this helper when it fails; the test that called it is marked as failed
  // but runs on. The same holds for pending below.
  void quota(const std::optional<std::string>& ns, const std::string& doc) {
    ASSERT_TRUE(st().set_setting(quota::setting_key(ns), doc));
  }
  // A namespace of nullopt is kept as it is, which makes a job without a namespace, the kind the
  // default quota applies to.
  NewJob in_ns(std::optional<std::string> ns, std::string queue = "default") {
    NewJob j = job(std::move(queue));
    j.namespace_ = std::move(ns);
    return j;
  }
  // Uses the store's own batch call instead of the gate, so the jobs are there whatever the quota
  // says and take nothing from a rate bucket.
  void pending(const std::optional<std::string>& ns, int n) {
    std::vector<NewJob> v;
    for (int i = 0; i < n; ++i) v.push_back(in_ns(ns));
    ASSERT_TRUE(st().enqueue_batch(v));
  }
};

TEST_P(GateTest, AtMaxPendingWithDropTheJobBecomesAShedDeadLetter) {
  quota("n", R"({"max_pending":5,"on_excess":"drop"})");
  pending("n", 5);
  // Taken before the call, so a completion time set by the call cannot lie below it.
  int64_t before = now_ms();
  NewJob in = in_ns("n");
  // Set only so that the check on the returned job can show that shedding drops the key.
  in.unique_key = "u";
  in.metadata = R"({"m":1})";
  auto out = quota_gate::enqueue(st(), in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, JobStatus::Dead);
  EXPECT_GE(*out->completed_at, before);
  EXPECT_FALSE(out->unique_key);
  const std::string reason = "quota: namespace 'n' is at max_pending 5 (5 pending), and its on_excess is drop";
  EXPECT_EQ(out->error, reason);
  ASSERT_EQ(records(Family::DeadLetters), 1);
  std::vector<std::string> dl;
  // The dead letter keeps two metadata columns apart: its own, which holds the shed marker, and
  // job_metadata, which holds what the caller gave the job.
  for (std::string_view column : {"error", "metadata", "job_metadata", "shed"})
    dl.push_back(backend().dead_letter_field(out->id, column));
  EXPECT_EQ(dl, (std::vector<std::string>{reason, R"({"shed":"quota"})", R"({"m":1})", "1"}));
  // The same job is also in the archive, where 4 is the stored number of the Dead status, and the
  // five pending jobs are untouched.
  EXPECT_EQ(archived(out->id, "status"), "4");
  EXPECT_EQ(count_in(Place::Live, JobStatus::Pending), 5);
}

TEST_P(GateTest, AtMaxPendingWithRejectTheCallFailsAndWritesNothing) {
  // The document has no on_excess, and the refusal below shows that rejecting is what happens
  // then.
  quota("n", R"({"max_pending":10})");
  pending("n", 8);
  // 8 pending plus these 2 makes 10, which equals the limit and is admitted. The limit is the
  // highest count allowed, not the first one refused.
  std::vector<NewJob> two = {in_ns("n", "mail"), in_ns("n", "other")};
  ASSERT_TRUE(quota_gate::enqueue_batch(st(), two));
  std::vector<NewJob> three = {in_ns("n", "mail"), in_ns("n"), in_ns("n")};
  // The cache keeps the quota; the count is read on every call.
  auto out = quota_gate::enqueue_batch(st(), three);
  ASSERT_FALSE(out);
  // The limit belongs to the namespace, but the message names a queue: 'mail', that of the batch's
  // first job. The other two jobs of the batch are in 'default'.
  EXPECT_EQ(out.error().message(), "queue 'mail' is full: 10 pending >= max_pending 10");
  // Still 10, so the refused batch left none of its three jobs behind.
  EXPECT_EQ(records(Family::Live), 10);
  EXPECT_EQ(records(Family::DeadLetters), 0);
}

TEST_P(GateTest, TheEnqueueRateBucketRefusesPastItsCapacity) {
  // The bucket holds 3 and refills 3 / 60 = 0.05 a second. The batch of three empties it, and the
  // next token would take 20 seconds, so the fourth job is refused.
  quota("r", R"({"enqueue_rate":"3/min"})");
  std::vector<NewJob> three = {in_ns("r"), in_ns("r"), in_ns("r")};
  ASSERT_TRUE(quota_gate::enqueue_batch(st(), three));
  auto out = quota_gate::enqueue(st(), in_ns("r"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "rate limit exceeded for: namespace 'r' enqueue_rate 3/min");
  // The default quota covers jobs without a namespace. With drop, the second job within the hour
  // comes back as a successful call with a shed job, and its reason calls the namespace 'default'.
  quota(std::nullopt, R"({"enqueue_rate":"1/h","on_excess":"drop"})");
  ASSERT_TRUE(quota_gate::enqueue(st(), in_ns(std::nullopt)));
  auto shed = quota_gate::enqueue(st(), in_ns(std::nullopt));
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->error, "quota: namespace 'default' is over enqueue_rate 1/h, and its on_excess is drop");
  // A named namespace is not limited by the default quota.
  ASSERT_TRUE(quota_gate::enqueue(st(), in_ns("free")));
  // One bucket for "r" and one for the default; the job of "free" has no rate and creates none.
  EXPECT_EQ(records(Family::RateLimits), 2);
}

TEST_P(GateTest, MixedBatchReturnsOneResultPerInputInInputOrder) {
  // A limit of 0 is already reached with nothing pending, so each job of "b" is shed, while "a"
  // and the jobs without a namespace have no quota.
  quota("b", R"({"max_pending":0,"on_excess":"drop"})");
  std::vector<NewJob> in = {in_ns("b"), in_ns("a"), in_ns(std::nullopt), in_ns("b"), in_ns("a")};
  in[1].unique_key = "x";
  auto out = quota_gate::enqueue_unique_batch(st(), in);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 5u);
  // The jobs of "b" sit at positions 0 and 3, apart from each other, so results put together group
  // by group would show the wrong namespace here.
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ((*out)[i].first.namespace_, in[i].namespace_) << i;
    EXPECT_FALSE((*out)[i].second);
    EXPECT_EQ((*out)[i].first.status, in[i].namespace_ == "b" ? JobStatus::Dead : JobStatus::Pending) << i;
  }
  EXPECT_EQ(records(Family::Live), 3);
  // Counts the dead jobs in the archive whose dead letter has the shed mark. A job archived
  // without its letter would not be counted, so 2 proves both records for both jobs.
  int64_t shed = 0;
  for (const std::string& id : ids_in(Place::Archived, JobStatus::Dead))
    shed += backend().dead_letter_field(id, "shed") == "1" ? 1 : 0;
  EXPECT_EQ(shed, 2);
  // An empty batch succeeds with an empty result instead of being an error.
  auto empty = quota_gate::enqueue_batch(st(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(GateTest, NamespaceGroupsAreVisitedWithoutANamespaceFirstThenByName) {
  // Every group rejects; the first one visited names the error's queue.
  quota("a", R"({"max_pending":0})");
  quota("b", R"({"max_pending":0})");
  // "b" stands first in the input, so an error naming 'qa' can only come from visiting the groups
  // by name.
  std::vector<NewJob> in = {in_ns("b", "qb"), in_ns("a", "qa")};
  auto out = quota_gate::enqueue_batch(st(), in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "queue 'qa' is full: 0 pending >= max_pending 0");
  quota(std::nullopt, R"({"max_pending":0})");
  // Added last, yet its queue is the one named next: the group without a namespace is visited
  // before "a" and "b".
  in.push_back(in_ns(std::nullopt, "qd"));
  out = quota_gate::enqueue_batch(st(), in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "queue 'qd' is full: 0 pending >= max_pending 0");
}

TEST_P(GateTest, AnUnreadableQuotaRefusesEveryAdmissionOfItsNamespace) {
  // The setting is stored without being checked, since "5/S" fails only when the quota is read for
  // an admission. The refusal then comes before a job is written.
  quota("u", R"({"enqueue_rate":"5/S"})");
  auto out = quota_gate::enqueue(st(), in_ns("u"));
  ASSERT_FALSE(out);
  // The parser's message is kept whole inside the outer one, which is why "config error: " appears
  // twice.
  EXPECT_EQ(out.error().message(),
            "config error: quota for namespace u is unreadable, refusing rather than running unlimited: config error: "
            "namespace quota enqueue_rate \"5/S\" is not a rate like \"100/s\"");
  EXPECT_EQ(records(Family::Live), 0);
}

// Regression: a failed shed record after the admitted jobs committed used to
// report dead letters that were never stored.
TEST_P(GateTest, AFailedShedRecordAfterAWriteSaysTheShedJobsWereNotRecorded) {
  ORVANE_REQUIRE(Capability::Sql, "the fault is aimed at the dead-letter insert by its statement text");
  quota("full", R"({"max_pending":0,"on_excess":"drop"})");
  // Fails just the statements that insert a dead letter. The admitted job of the first call is
  // written by another statement and commits.
  inject([](std::string_view sql) -> std::optional<Fault> {
    return unquoted(sql).starts_with("INSERT INTO dead_letter") ? std::optional<Fault>(Fault::Io) : std::nullopt;
  });
  auto out = quota_gate::enqueue_batch(st(), {in_ns("ok"), in_ns("full")});
  // Here the whole call is shed, so no earlier write stands. Both calls are made before the fault
  // is cleared, and the checks come after, so a failing ASSERT cannot leave the fault in place.
  auto all_shed = quota_gate::enqueue(st(), in_ns("full"));
  clear_faults();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].status, JobStatus::Pending);
  EXPECT_EQ((*out)[1].status, JobStatus::Dead);
  // The admitted job is already stored, so the call has to succeed; the shed job's own error text
  // is the place left to say that its record is lost.
  EXPECT_NE((*out)[1].error->find("not recorded: no dead-letter entry was stored"), std::string::npos)
      << *(*out)[1].error;
  EXPECT_EQ(records(Family::Live), 1);
  EXPECT_EQ(records(Family::Archived), 0);
  EXPECT_EQ(records(Family::DeadLetters), 0);
  // With nothing admitted the record's failure is the call's failure.
  ASSERT_FALSE(all_shed);
  EXPECT_EQ(all_shed.error().code(), ErrorCode::Database);
}

// Regression: an enqueue whose namespace quota could not be read (the store
// did not answer) failed without saying that no job was stored.
TEST_P(GateTest, AnEnqueueWhoseQuotaCannotBeReadSaysNoJobWasStored) {
  quota("q", R"({"max_pending":100})");
  const storage::DebounceOptions window{1000, 1000, false, std::nullopt};
  struct Case {
    const char* what;
    std::function<Status(NewJob)> call;
  };
  // Each entry turns a different return type into a Status, so one loop can check them. The unique
  // and debounced calls also set the key they work by.
  const Case cases[] = {
      {"enqueue", [&](NewJob j) { return status_of(quota_gate::enqueue(st(), std::move(j))); }},
      {"enqueue_batch", [&](NewJob j) { return status_of(quota_gate::enqueue_batch(st(), {j, j})); }},
      {"enqueue_unique",
       [&](NewJob j) {
         j.unique_key = "u";
         return status_of(quota_gate::enqueue_unique(st(), std::move(j)));
       }},
      {"enqueue_unique_batch", [&](NewJob j) { return status_of(quota_gate::enqueue_unique_batch(st(), {j})); }},
      {"enqueue_debounced",
       [&](NewJob j) {
         j.debounce_key = "d";
         return status_of(quota_gate::enqueue_debounced(st(), std::move(j), window));
       }},
  };
  // The clock function copies the shared pointer, so the time it reads stays valid for as long as
  // the cache keeps that function.
  auto now = std::make_shared<std::atomic<storage::QuotaCache::Clock::time_point>>(storage::QuotaCache::Clock::now());
  st().quota_cache().set_clock([now] { return now->load(); });
  for (const Case& c : cases) {
    // The cached quota is stale: the call reads it first, and that read fails.
    now->store(now->load() + storage::QuotaCache::kLifetime);
    // A new flag for each case. exchange(false) returns true the first time and false after that,
    // so exactly one statement fails and any later one would go through.
    auto first = std::make_shared<std::atomic<bool>>(true);
    inject([first](std::string_view) -> std::optional<Fault> {
      return first->exchange(false) ? std::optional<Fault>(Fault::Io) : std::nullopt;
    });
    const Status out = c.call(in_ns("q"));
    clear_faults();
    ASSERT_FALSE(out) << c.what;
    EXPECT_TRUE(out.error().store_unavailable()) << c.what << ": " << out.error().message();
    EXPECT_TRUE(out.error().message().ends_with(
        ": no answer before the enqueue's write was sent; no job was stored, and the enqueue is safe to repeat"))
        << c.what << ": " << out.error().message();
    // The count runs over the whole store, so it also shows that none of the earlier cases left a
    // job behind.
    EXPECT_EQ(records(Family::Live), 0) << c.what;
  }
}

TEST_P(GateTest, ARecordedShedJobKeepsNoUniqueKeyEvenWhenTheKeyIsHeld) {
  NewJob live = in_ns("k");
  live.unique_key = "same";
  // Written to the store directly, so a live job really holds "same" when the shed job, built from
  // the same input, is recorded.
  ASSERT_TRUE(st().enqueue({live}));
  Job shed = quota_gate::shed_job(live, "reason");
  ASSERT_TRUE(st().record_shed_jobs({shed}, quota_gate::kShedMarker));
  // "NULL" would mean that there is no archived job. This shows the job is there, so the "NULL" in
  // the next check speaks of its key alone.
  EXPECT_NE(archived(shed.id, "status"), "NULL");
  EXPECT_EQ(archived(shed.id, "unique_key"), "NULL");
  // The second list starts with a job that has a reason and ends with one that has none. The error
  // names the second, and the count of 1 left over from the first record shows that nothing was
  // added.
  Job bare = shed;
  bare.error.reset();
  auto refused = st().record_shed_jobs({shed, bare}, quota_gate::kShedMarker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shed job " + bare.id + " carries no dead-letter reason");
  EXPECT_EQ(records(Family::DeadLetters), 1) << "a refused record writes none of its jobs";
}

TEST_P(GateTest, ChangedQuotaTakesEffectOnlyAfterTheCacheLifetime) {
  // The test moves this clock itself, so the cache ages by exact steps and without waiting.
  auto now = std::make_shared<std::atomic<storage::QuotaCache::Clock::time_point>>(storage::QuotaCache::Clock::now());
  st().quota_cache().set_clock([now] { return now->load(); });
  quota("c", R"({"max_pending":0})");
  // Besides being refused, this call loads the quota into the cache, which starts its lifetime at
  // the current clock value.
  ASSERT_FALSE(quota_gate::enqueue(st(), in_ns("c")));
  quota("c", R"({})");
  ASSERT_FALSE(quota_gate::enqueue(st(), in_ns("c")));  // still the cached quota
  // 1999 ms is still inside the lifetime. One more millisecond makes 2000, the quota is read
  // again, and the empty document sets no limit.
  now->store(now->load() + std::chrono::milliseconds(1999));
  ASSERT_FALSE(quota_gate::enqueue(st(), in_ns("c")));
  now->store(now->load() + std::chrono::milliseconds(1));
  EXPECT_TRUE(quota_gate::enqueue(st(), in_ns("c")));
}

// With two jobs the last is returned, and with none the result is an error, so a caller is never
// handed a job that is not there.
TEST(QuotaGateTest, SingleJobTakesTheLastElement) {
  Job a, b;
  a.id = "a";
  b.id = "b";
  EXPECT_EQ(quota_gate::single_job(std::vector<Job>{a, b})->id, "b");
  auto none = quota_gate::single_job(std::vector<Job>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "enqueue returned no job");
}

ORVANE_STORAGE_SUITE(GateTest);

}  // namespace
}  // namespace orvane::storage::testing
