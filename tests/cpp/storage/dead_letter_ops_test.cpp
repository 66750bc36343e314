// The dead-letter store: the listings by offset, by task and by keyset, the
// retry that turns an entry back into a job (alone and raced from two
// connections), the deletes, the purge by age, the retention passes, the row
// quota and the auto-retry candidates. Rows are read and set up through the
// backend's helpers, so every case runs on Redis too.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <thread>

#include "core/json/json.hpp"
#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

const std::optional<std::string> kAcme = std::string("acme");

// Each case seeds entries through dead(), acts on them through st(), and checks the outcome with
// exists(), dead_count() or a listing. Times in the cases are failure times in milliseconds, set
// by hand so that order and age do not depend on how fast the test runs.
class DeadLetterOpsTest : public StorageTest {
 protected:
  // A dead letter of a fresh job (metadata {"a":1}) that failed at
  // `failed_at`; returns the entry's id.
  std::string dead(const std::optional<std::string>& ns, int64_t failed_at, std::optional<int64_t> ttl = std::nullopt,
                   std::string task = "t") const {
    // The entry is made the way a real one is, by enqueueing a job and moving it to the dead
    // letters, and then its failure time is overwritten. Small values such as 1'000 therefore work
    // as plain ordinals.
    NewJob n = job("default", std::move(task));
    n.namespace_ = ns;
    n.result_ttl_ms = ttl;
    n.metadata = R"({"a":1})";
    const Job j = enqueue(std::move(n));
    EXPECT_TRUE(st().move_to_dead_letter(j, "boom", std::nullopt, false));
    const std::string id = backend().dead_letter_of(j.id);
    EXPECT_FALSE(id.empty());
    backend().edit_dead_letter(id, {{"failed_at", std::to_string(failed_at)}});
    // Kept so that a case can name the dead job after its entry is gone. The map is mutable
    // because this helper is const.
    original_[id] = j.id;
    return id;
  }
  bool exists(const std::string& dead_id) const {
    const auto ids = backend().dead_letter_ids();
    return std::find(ids.begin(), ids.end(), dead_id) != ids.end();
  }
  size_t dead_count() const { return backend().dead_letter_ids().size(); }
  int64_t live_jobs() const { return records(Family::Live); }
  // A read error fails the test, while a missing job comes back as nullopt without a failure, so
  // callers must assert that they got a job.
  std::optional<Job> stored(const std::string& id) const {
    auto j = st().get_job(id, std::nullopt);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }
  // A text as a JSON string literal, for edit_dead_letter.
  static std::string quoted(std::string_view text) { return json::Value(text).dump(); }

  mutable std::map<std::string, std::string> original_;  // entry id -> the dead job's id
};

// Failure times can tie or be rewritten, so listings are compared by id and order. A failed
// listing is recorded as a test failure before the empty vector is returned, so a case expecting
// no entries cannot pass on an error.
std::vector<std::string> ids_of(const Result<std::vector<DeadJobEntry>>& entries) {
  EXPECT_TRUE(entries) << entries.error().message();
  std::vector<std::string> out;
  if (entries)
    for (const auto& e : *entries) out.push_back(e.id);
  return out;
}

TEST_P(DeadLetterOpsTest, ListingsAreNewestFirstAndAQueueWithANamespaceSeesOnlyItsOwn) {
  const auto a = dead(std::nullopt, 1'000);
  const auto b = dead(kAcme, 2'000);
  const auto c = dead(std::nullopt, 3'000, std::nullopt, "other");
  // Without a namespace the listing spans all of them: c at 3'000, b at 2'000, a at 1'000. Limit 1
  // with offset 1 then skips c and yields b.
  EXPECT_EQ(ids_of(st().dead_letters(10, 0, std::nullopt)), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(ids_of(st().dead_letters(1, 1, std::nullopt)), (std::vector<std::string>{b}));
  EXPECT_EQ(ids_of(st().dead_letters(10, 0, kAcme)), (std::vector<std::string>{b}));
  // A limit of 0 means no rows, not an unlimited listing.
  EXPECT_TRUE(ids_of(st().dead_letters(0, 0, std::nullopt)).empty());

  EXPECT_EQ(ids_of(st().dead_letters_by_task("t", 10, 0, std::nullopt)), (std::vector<std::string>{b, a}));
  // A negative offset reads from the start, the same as 0.
  EXPECT_EQ(ids_of(st().dead_letters_by_task("t", 10, -5, std::nullopt)), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(ids_of(st().dead_letters_by_task("t", 0, 0, std::nullopt)).empty());
  // The one entry of task "other" has no namespace, so the task filter and the namespace filter
  // together match nothing.
  EXPECT_TRUE(ids_of(st().dead_letters_by_task("other", 10, 0, kAcme)).empty());

  auto entries = st().dead_letters(1, 0, kAcme);
  ASSERT_TRUE(entries && entries->size() == 1);
  const DeadJobEntry& e = entries->front();
  EXPECT_EQ(e.queue, "default");
  EXPECT_EQ(e.task_name, "t");
  EXPECT_EQ(e.error, "boom");
  EXPECT_EQ(e.failed_at, 2'000);
  EXPECT_EQ(e.metadata, R"({"a":1})");
  EXPECT_EQ(e.namespace_, kAcme);
  EXPECT_EQ(e.dlq_retry_count, 0);
  // An entry that was never retried is its own origin; later retries carry that first id along.
  EXPECT_EQ(e.origin_job_id, e.original_job_id);
}

TEST_P(DeadLetterOpsTest, KeysetPagesReturnEveryEntryOnceWhileEntriesComeAndGo) {
  // Three entries share one failure time: ties go by id, larger first.
  std::vector<std::string> stable;
  for (int64_t at : {5'000, 4'000, 4'000, 4'000, 3'000, 2'000}) stable.push_back(dead(std::nullopt, at));
  // Placed between 3'000 and 2'000, so it lies ahead of the cursor when it is deleted after the
  // first page.
  const auto doomed = dead(std::nullopt, 2'500);
  auto expected = stable;
  // Indexes 1 to 3 are the entries tied at 4'000; the end iterator is exclusive. Sorting them by
  // descending id gives the order the listing must use.
  std::sort(expected.begin() + 1, expected.begin() + 4, std::greater<>());

  std::vector<std::string> seen;
  std::optional<KeysetCursor> cursor;
  // Six entries at two a page need three pages and an empty fourth. The bound of 10 ends the loop
  // if a cursor ever fails to advance.
  for (int page = 0; page < 10; ++page) {
    auto got = st().dead_letters_after(std::nullopt, std::nullopt, 2, cursor, std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    if (got->empty()) break;
    for (const auto& e : *got) seen.push_back(e.id);
    // The id is needed beside the time: page one ends inside the tie at 4'000, and a cursor of
    // time alone would either skip the other two tied entries or return the first one again.
    cursor = KeysetCursor{got->back().failed_at, got->back().id};
    // Changing the set between pages is what separates a keyset from an offset: with one newer
    // entry added, offset 2 would return the second entry again.
    if (page == 0) {
      dead(std::nullopt, 9'000);  // newer than the cursor: belongs before it
      ASSERT_TRUE(st().delete_dead(doomed, std::nullopt).value());
    }
  }
  EXPECT_EQ(seen, expected);

  EXPECT_TRUE(ids_of(st().dead_letters_after(std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt)).empty());
  const auto scoped = dead(kAcme, 1'000, std::nullopt, "x");
  EXPECT_EQ(ids_of(st().dead_letters_after(std::string("default"), std::string("x"), 5, std::nullopt, kAcme)),
            (std::vector<std::string>{scoped}));
  EXPECT_TRUE(ids_of(st().dead_letters_after(std::string("other"), std::nullopt, 5, std::nullopt, kAcme)).empty());
}

TEST_P(DeadLetterOpsTest, RetryDeadKeepsTheChainAndRefusesAnotherNamespaceOrAGoneEntry) {
  const auto entry = dead(std::nullopt, now_ms() - 1'000);
  // The origin is cleared from its own field and left inside job_metadata, so the retry has to
  // find "first" there. The count of 2 must become 3 in the new job.
  backend().edit_dead_letter(entry, {{"dlq_retry_count", "2"},
                                     {"origin_job_id", "null"},
                                     {"job_metadata", quoted(R"({"z":true,"__origin_job_id":"first"})")}});
  auto refused = st().retry_dead(entry, kAcme);
  ASSERT_FALSE(refused);
  // The refusal reads the same as for an entry that does not exist, so a caller in another
  // namespace learns nothing from it.
  EXPECT_EQ(refused.error().message(), "job not found: " + entry);
  EXPECT_TRUE(exists(entry));

  // Taken before the retry, so the check on scheduled_at shows that the new job is due from the
  // moment of the retry and does not keep the dead job's time.
  const int64_t before = now_ms();
  auto id = st().retry_dead(entry, std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(exists(entry));
  auto retried = st().get_job(*id, std::nullopt);
  ASSERT_TRUE(retried && *retried);
  EXPECT_EQ((*retried)->status, JobStatus::Pending);
  EXPECT_EQ((*retried)->retry_count, 0);
  EXPECT_GE((*retried)->scheduled_at, before);
  EXPECT_EQ((*retried)->payload, (std::vector<uint8_t>{1, 2, 3}));
  // job_metadata wins over metadata; an origin already present is kept.
  EXPECT_EQ((*retried)->metadata, R"({"__dlq_retry_count":3,"__origin_job_id":"first","z":true})");

  auto again = st().retry_dead(entry, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "job not found: " + entry);

  // Without an origin of any kind the chain starts at the dead job itself.
  const auto plain = dead(kAcme, now_ms());
  // Metadata that does not parse must not block the retry. The new job then carries just the two
  // chain keys, with the count going from 0 to 1.
  backend().edit_dead_letter(plain, {{"origin_job_id", "null"}, {"metadata", quoted("not json")}});
  auto second = st().retry_dead(plain, kAcme);
  ASSERT_TRUE(second) << second.error().message();
  auto again_job = stored(*second);
  ASSERT_TRUE(again_job);
  EXPECT_EQ(again_job->metadata,
            fmt::format(R"({{"__dlq_retry_count":1,"__origin_job_id":"{}"}})", original_.at(plain)));
  EXPECT_EQ(again_job->namespace_, kAcme);
}

// The SQL backends roll the new job back when the entry's delete fails; Redis
// claims the entry first and writes it back when the enqueue (its first
// SADD) fails.
TEST_P(DeadLetterOpsTest, AFailedRetryLeavesTheEntryAndNoJob) {
  const auto entry = dead(kAcme, now_ms());
  const int64_t jobs = live_jobs();
  // Shared with the picker so the test can ask afterwards whether the fault struck. The exchange
  // lets it strike once, which leaves later commands, including the write that restores the entry,
  // free to succeed.
  auto once = std::make_shared<std::atomic<bool>>(false);
  inject([once](std::string_view what) -> std::optional<Fault> {
    const bool hit = unquoted(what).starts_with("DELETE FROM dead_letter") || what == "SADD";
    if (hit && !once->exchange(true)) return Fault::Io;
    return std::nullopt;
  });
  EXPECT_FALSE(st().retry_dead(entry, kAcme));
  clear_faults();
  EXPECT_TRUE(once->load()) << "the fault never struck";
  EXPECT_TRUE(exists(entry));
  EXPECT_EQ(live_jobs(), jobs);
  EXPECT_EQ(ids_of(st().dead_letters(10, 0, kAcme)), (std::vector<std::string>{entry}))
      << "the entry is listed again in its namespace";
  // With the fault gone the same entry can still be retried, so the failed attempt left it usable
  // and not merely visible.
  auto retried = st().retry_dead(entry, kAcme);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_FALSE(exists(entry));
}

// Two retries of one entry (an operator and the auto-retry of another
// scheduler) never both enqueue a job: the loser finds the entry gone.
TEST_P(DeadLetterOpsTest, TwoRetriesOfOneEntryFromTwoConnectionsMakeExactlyOneJob) {
  constexpr int kEntries = 12;
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back(dead(std::nullopt, now_ms()));
  const int64_t jobs_before = live_jobs();
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();

  // Both threads meet here before each entry, so every round is a fresh race. Neither loop may
  // leave early, or the other thread would wait forever.
  std::barrier start(2);
  // Each thread appends to its own vector and both are read after the joins, so no lock is needed.
  // Index i in either one is the result for entries[i].
  std::vector<Result<std::string>> first, second;
  auto race = [&](const Storage& s, std::vector<Result<std::string>>& out) {
    for (const auto& e : entries) {
      start.arrive_and_wait();
      out.push_back(s.retry_dead(e, std::nullopt));
    }
  };
  std::thread a([&] { race(st(), first); });
  std::thread b([&] { race(*other, second); });
  a.join();
  b.join();

  for (int i = 0; i < kEntries; ++i) {
    const bool one = first[i].has_value(), two = second[i].has_value();
    EXPECT_NE(one, two) << "entry " << i << " retried " << (one && two ? "twice" : "never");
    const auto& loser = one ? second[i] : first[i];
    // If both retries succeeded, the check above has already failed and there is no error to read
    // here.
    if (!loser) {
      EXPECT_EQ(loser.error().message(), "job not found: " + entries[i]);
    }
  }
  // Twelve entries must give exactly twelve new jobs, which also catches a loser that reports an
  // error but leaves its job behind.
  EXPECT_EQ(live_jobs(), jobs_before + kEntries);
  EXPECT_EQ(dead_count(), 0u);
}

TEST_P(DeadLetterOpsTest, DeletesKeepToTheirNamespace) {
  const auto mine = dead(kAcme, 1'000);
  const auto plain = dead(std::nullopt, 1'000);
  EXPECT_FALSE(st().delete_dead(plain, kAcme).value()) << "a bound namespace never matches NULL";
  EXPECT_FALSE(st().delete_dead(mine, std::string("other")).value());
  EXPECT_TRUE(st().delete_dead(mine, kAcme).value());
  EXPECT_FALSE(st().delete_dead(mine, kAcme).value());
  EXPECT_TRUE(exists(plain));

  dead(kAcme, 1'000, std::nullopt, "gone");
  dead(std::nullopt, 1'000, std::nullopt, "gone");
  dead(std::nullopt, 1'000, std::nullopt, "gone");
  // Of the three "gone" entries the scoped purge takes one, and the unscoped one takes the two
  // that remain.
  EXPECT_EQ(st().purge_dead_by_task("gone", kAcme).value(), 1u);
  EXPECT_EQ(st().purge_dead_by_task("gone", std::nullopt).value(), 2u);
  EXPECT_EQ(st().purge_dead_by_task("gone", std::nullopt).value(), 0u);
  EXPECT_TRUE(exists(plain));
}

TEST_P(DeadLetterOpsTest, PurgeDeadTakesEntriesFailedBeforeTheCutoffInBatches) {
  const auto at_cutoff = dead(std::nullopt, 5'000);
  const auto scoped_old = dead(kAcme, 4'999);
  const auto old = dead(std::nullopt, 4'999);
  EXPECT_EQ(st().purge_dead(5'000, kAcme).value(), 1u);
  EXPECT_FALSE(exists(scoped_old));
  EXPECT_TRUE(exists(old));
  EXPECT_EQ(st().purge_dead(5'000, std::nullopt).value(), 1u);
  EXPECT_TRUE(exists(at_cutoff)) << "the cutoff is strict";

  // A backlog of 1'001 must go in a single call that returns the full total. The entry at the
  // cutoff is the one left.
  backend().bulk_dead_letters(1'001);
  EXPECT_EQ(st().purge_dead(5'000, std::nullopt).value(), 1'001u);
  EXPECT_EQ(dead_count(), 1u);
}

TEST_P(DeadLetterOpsTest, DeadLettersWithTheirOwnTtlFollowItWhateverTheWindow) {
  const int64_t now = now_ms();
  const auto old_plain = dead(std::nullopt, now - 10'000);
  const auto fresh_plain = dead(std::nullopt, now - 10);
  const auto own_expired = dead(std::nullopt, now - 10'000, 1'000);
  const auto own_alive = dead(kAcme, now - 10'000, 3'600'000);
  // With no window, entries without a TTL stay whatever their age. Of the two with one, the entry
  // 10 s old with a TTL of 1 s goes, and the one with an hour stays.
  auto none = st().purge_dead_with_ttl(std::nullopt, std::nullopt);  // only the own-TTL pass
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 1u);
  EXPECT_FALSE(exists(own_expired));
  // The window takes entries older than 1 s that have no TTL. own_alive is 10 s old and stays,
  // because its own hour overrides the window.
  auto windowed = st().purge_dead_with_ttl(now - 1'000, std::nullopt);
  ASSERT_TRUE(windowed);
  EXPECT_EQ(*windowed, 1u);
  EXPECT_FALSE(exists(old_plain));
  EXPECT_TRUE(exists(fresh_plain));
  EXPECT_TRUE(exists(own_alive));
}

TEST_P(DeadLetterOpsTest, TheRowQuotaTrimsTheOldestOfItsOwnNamespaceOnly) {
  const auto a = dead(std::nullopt, 3'000);
  const auto b = dead(std::nullopt, 2'000);
  const auto c = dead(std::nullopt, 1'000);
  const auto other = dead(kAcme, 9'000);
  // Here no namespace means the entries without one, not all entries as in the listings and
  // purges. Keeping 1 of a, b and c removes the two oldest, and the acme entry neither counts nor
  // goes.
  auto trimmed = st().trim_dead_over(std::nullopt, 1);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, 2u);
  EXPECT_FALSE(exists(b));
  EXPECT_FALSE(exists(c));
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(other));
  EXPECT_EQ(st().trim_dead_over(std::nullopt, 5).value(), 0u);
  // A quota of 0 is valid and empties the namespace; a negative one is refused before anything is
  // deleted.
  EXPECT_EQ(st().trim_dead_over(kAcme, 0).value(), 1u);

  auto negative = st().trim_dead_over(std::nullopt, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "config error: max_dead_rows must not be negative, got -1");
  EXPECT_TRUE(exists(a));
}

TEST_P(DeadLetterOpsTest, AutoRetryCandidatesAreScopedByNamespaceQueueCutoffAndCount) {
  const int64_t now = now_ms();
  const auto plain = dead(std::nullopt, now - 5'000);
  const auto at_cutoff = dead(std::nullopt, now - 1'000);
  const auto spent = dead(std::nullopt, now - 5'000);
  // One retry already made meets the maximum of 1 passed below, so this entry is no longer a
  // candidate.
  backend().edit_dead_letter(spent, {{"dlq_retry_count", "1"}});
  const auto shed = dead(std::nullopt, now - 5'000);
  backend().edit_dead_letter(shed, {{"shed", "true"}});
  const auto scoped = dead(kAcme, now - 5'000);
  auto ids = [&](const std::optional<std::string>& ns, std::vector<std::string> queues) {
    return ids_of(st().dlq_retry_candidates(now - 1'000, 1, ns, queues, 50));
  };
  // The older entry comes first, and the cutoff is inclusive here, unlike in purge_dead: at_cutoff
  // failed exactly at now - 1'000 and is returned. The acme entry is absent, so no namespace again
  // means entries without one.
  EXPECT_EQ(ids(std::nullopt, {"default"}), (std::vector<std::string>{plain, at_cutoff}));
  EXPECT_EQ(ids(kAcme, {"default"}), (std::vector<std::string>{scoped}));
  // An empty queue list selects nothing; it does not stand for every queue.
  EXPECT_TRUE(ids(std::nullopt, {}).empty());
  EXPECT_TRUE(ids(std::nullopt, {"other"}).empty());
}

ORVANE_STORAGE_SUITE(DeadLetterOpsTest);

}  // namespace
}  // namespace orvane::storage::testing
