// The archive's listings, its explicit purge and row quota, and the
// retention passes of the archive and the dead letters with their preview,
// each confined to one namespace. Set up through the facade and the
// backend's helpers, so every case runs on Redis too.
#include <fmt/format.h>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

constexpr int64_t kHour = 3'600'000;
const std::optional<std::string> kNone, kAcme = std::string("acme");

class ArchiveRetentionTest : public StorageTest {
 protected:
  // A job of `ns` completed with a result and archived, then given the
  // completion time `at` (and its own time-to-live when given).
  std::string completed(const std::optional<std::string>& ns, int64_t at,
                        std::optional<int64_t> ttl = std::nullopt) const {
    const Job j = enqueue("arch", {}, ns);
    auto claimed = claim_all("arch", ns);
    EXPECT_EQ(claimed.size(), 1u);
    auto done = st().complete_job(j.id, std::vector<uint8_t>{9, 9}, ns);
    EXPECT_TRUE(done) << done.error().message();
    backend().set_archived_finish(j.id, at, ttl);
    return j.id;
  }
  // A dead letter of `ns` that failed at `at`, with its own time-to-live
  // when given. Its job's dead copy stays in the archive, finished now.
  void dead(const std::optional<std::string>& ns, int64_t at, std::optional<int64_t> ttl = std::nullopt) const {
    NewJob n = job();
    n.namespace_ = ns;
    const Job j = enqueue(std::move(n));
    ASSERT_TRUE(st().move_to_dead_letter(j, "boom", std::nullopt, false));
    std::vector<std::pair<std::string, std::string>> fields{{"failed_at", std::to_string(at)}};
    if (ttl) fields.emplace_back("result_ttl_ms", std::to_string(*ttl));
    backend().edit_dead_letter(backend().dead_letter_of(j.id), fields);
  }
  static std::vector<std::string> ids(const Result<std::vector<Job>>& jobs) {
    EXPECT_TRUE(jobs) << jobs.error().message();
    std::vector<std::string> out;
    if (jobs)
      for (const Job& j : *jobs) out.push_back(j.id);
    return out;
  }
  bool archived_exists(const std::string& id) const {
    auto j = st().get_job(id, std::nullopt);
    return j && *j;
  }
};

TEST_P(ArchiveRetentionTest, ListingsAreNewestFirstAndAQueueWithANamespaceSeesOnlyItsOwn) {
  const auto a = completed(kNone, 1'000), b = completed(kAcme, 2'000), c = completed(kNone, 3'000),
             d = completed(kAcme, 4'000);
  EXPECT_EQ(ids(st().list_archived(10, 0, kNone)), (std::vector<std::string>{d, c, b, a}));
  EXPECT_EQ(ids(st().list_archived(1, 1, kNone)), (std::vector<std::string>{c}));
  EXPECT_EQ(ids(st().list_archived(10, 0, kAcme)), (std::vector<std::string>{d, b}));
  EXPECT_EQ(ids(st().list_archived(1, 1, kAcme)), (std::vector<std::string>{b}));
  EXPECT_TRUE(ids(st().list_archived(0, 0, kNone)).empty());

  auto listed = st().list_archived(1, 0, kAcme);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_TRUE(listed->front().payload.empty());
  EXPECT_FALSE(listed->front().result);
  EXPECT_EQ(listed->front().completed_at, 4'000);
  EXPECT_EQ(listed->front().status, JobStatus::Complete);

  for (const auto& [ns, expected] :
       {std::pair{kNone, std::vector<std::string>{d, c, b, a}}, std::pair{kAcme, std::vector<std::string>{d, b}}}) {
    SCOPED_TRACE(ns.value_or("(none)"));
    std::vector<std::string> seen;
    std::optional<KeysetCursor> cursor;
    for (int page = 0; page < 10; ++page) {
      auto got = st().list_archived_after(1, cursor, ns);
      ASSERT_TRUE(got) << got.error().message();
      if (got->empty()) break;
      seen.push_back(got->back().id);
      cursor = KeysetCursor{*got->back().completed_at, got->back().id};
    }
    EXPECT_EQ(seen, expected);
  }
  EXPECT_TRUE(ids(st().list_archived_after(0, std::nullopt, kNone)).empty());
}

TEST_P(ArchiveRetentionTest, PurgeCompletedTakesCompleteJobsBeforeTheCutoffWithTheirErrors) {
  const Job failing = enqueue("arch");
  ASSERT_TRUE(st().record_job_error(failing.id, 0, "first try", std::nullopt));
  ASSERT_EQ(claim_all("arch").size(), 1u);
  ASSERT_TRUE(st().complete_job(failing.id, std::nullopt, std::nullopt));
  backend().set_archived_finish(failing.id, 1, std::nullopt);
  const auto scoped = completed(kAcme, 1);
  const auto at_cutoff = completed(kNone, 5);
  dead(kNone, 1);  // its dead copy is archived Dead: not a completed job

  EXPECT_EQ(st().purge_completed(2, kAcme).value(), 1u);
  EXPECT_FALSE(archived_exists(scoped));
  EXPECT_TRUE(archived_exists(failing.id));
  EXPECT_EQ(st().purge_completed(5, kNone).value(), 1u) << "the cutoff is strict, Dead jobs stay";
  EXPECT_FALSE(archived_exists(failing.id));
  EXPECT_TRUE(archived_exists(at_cutoff));
  auto errors = st().get_job_errors(failing.id, std::nullopt);
  ASSERT_TRUE(errors) << errors.error().message();
  EXPECT_TRUE(errors->empty()) << "the job errors go with the job";
  EXPECT_EQ(ids(st().list_archived(10, 0, kNone)).size(), 2u);
}

// Fault: the retention purges took every namespace's rows by the windows of
// whichever cleaner ran. Each pass covers one namespace (none: the rows
// stored without one), so no namespace's windows reach another's history.
TEST_P(ArchiveRetentionTest, EachRetentionPassAndItsPreviewCoverOneNamespaceOnly) {
  const int64_t now = now_ms();
  const int64_t old = now - 48 * kHour, recent = now - kHour / 2;
  const std::optional<std::string> alpha = "alpha", beta = "beta";
  for (const auto& ns : {kNone, alpha, beta}) {
    completed(ns, old);
    completed(ns, recent);
    completed(ns, old, 60'000);       // its own time-to-live ran out
    completed(ns, old, 100 * kHour);  // its own time-to-live keeps it
    dead(ns, old);
    dead(ns, recent);
    dead(ns, old, kHour);        // ran out
    dead(ns, old, 100 * kHour);  // keeps it
  }
  const RetentionCutoffs cutoffs{now - kHour, now - kHour, std::nullopt, std::nullopt, std::nullopt};
  const RetentionCounts due{2, 2, 0, 0, 0};
  for (const auto& ns : {alpha, kNone, beta}) {
    SCOPED_TRACE(ns.value_or("(none)"));
    EXPECT_EQ(st().dry_run_retention(cutoffs, now, ns).value(), due);
    EXPECT_EQ(st().count_dead(cutoffs.dead_letter, now, ns).value(), 2u);
    EXPECT_EQ(st().purge_completed_with_ttl(cutoffs.archived_jobs, ns).value(), 2u);
    EXPECT_EQ(st().purge_dead_with_ttl(cutoffs.dead_letter, ns).value(), 2u);
    EXPECT_EQ(st().dry_run_retention(cutoffs, now, ns).value(), (RetentionCounts{}));
  }
  // Without windows only the own time-to-live counts; nothing is left due.
  EXPECT_EQ(st().dry_run_retention({}, now, kNone).value(), (RetentionCounts{}));
  EXPECT_EQ(st().dead_letters(100, 0, std::nullopt).value().size(), 6u);

  auto refused = st().purge_completed_with_ttl(now_ms() + 60'000, kNone);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("config error: purge cutoff")) << refused.error().message();
}

// The boundaries: a dead letter's own time-to-live is due at its very end,
// an archived job's only after it; a window's cutoff is strict for both.
TEST_P(ArchiveRetentionTest, TheTimeToLiveAndWindowBoundaries) {
  dead(kNone, 1'000, 500);  // due at 1500
  dead(kNone, 2'000);
  completed(kNone, 1'000, 500);
  completed(kNone, 2'000);
  struct Case {
    std::optional<int64_t> cutoff;
    int64_t now;
    uint64_t dead, archived;
  };
  for (const Case& c : {Case{std::nullopt, 1'499, 0, 0}, Case{std::nullopt, 1'500, 1, 0},
                        Case{std::nullopt, 1'501, 1, 1}, Case{2'000, 1'501, 1, 1}, Case{2'001, 1'501, 2, 2}}) {
    SCOPED_TRACE(fmt::format("cutoff {} now {}", c.cutoff.value_or(-1), c.now));
    EXPECT_EQ(st().count_dead(c.cutoff, c.now, kNone).value(), c.dead);
    const RetentionCutoffs cut{c.cutoff, c.cutoff, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(st().dry_run_retention(cut, c.now, kNone).value(), (RetentionCounts{c.archived, c.dead, 0, 0, 0}));
  }
}

TEST_P(ArchiveRetentionTest, TheArchiveRowQuotaTrimsTheOldestOfItsOwnNamespace) {
  completed(kNone, 1);
  completed(kNone, 2);
  const auto newest = completed(kNone, 3);
  const auto other = completed(kAcme, 1);
  EXPECT_EQ(st().trim_archived_over(kNone, 1).value(), 2u);
  EXPECT_EQ(ids(st().list_archived(10, 0, kNone)), (std::vector<std::string>{newest, other}));
  EXPECT_EQ(st().trim_archived_over(kNone, 5).value(), 0u);
  EXPECT_EQ(st().trim_archived_over(kAcme, 0).value(), 1u);
  auto negative = st().trim_archived_over(kNone, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "config error: max_archived_rows must not be negative, got -1");
  EXPECT_TRUE(archived_exists(newest));
}

ORVANE_STORAGE_SUITE(ArchiveRetentionTest);

}  // namespace
}  // namespace orvane::storage::testing
