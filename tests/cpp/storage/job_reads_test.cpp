// Job reads, listings and status counts through the facade alone, on every
// backend (Redis included): offset pages merge live and archived jobs newest
// first, keyset pages return every job once while jobs move, listed jobs
// carry no payload, and reads and counts keep to their namespace.
#include <algorithm>
#include <set>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// Each test enqueues due jobs through the facade, moves some on with claim_batch and then
// complete_job or move_to_dead_letter, and compares what the reads return with counts worked out
// by hand. A job has to be claimed before the tests finish it, so the claim decides which jobs
// leave Pending. Where order matters, the backend hook set_created_at first overwrites the
// creation times, since jobs enqueued in one batch could otherwise share a millisecond. The two
// static helpers build the batches and reduce listings to ids.
class JobReadsTest : public StorageTest {
 protected:
  // A due job of `queue` in `ns`, as NewJob for ORVANE_ARRANGE.
  static std::vector<NewJob> jobs(int n, const std::string& queue = "default",
                                  const std::optional<std::string>& ns = std::nullopt,
                                  const std::string& task = "task") {
    std::vector<NewJob> out;
    for (int i = 0; i < n; ++i) {
      NewJob nj = job(queue, task);
      // A second in the past makes the job due at once, so a claim_batch at now_ms() can take it
      // without waiting.
      nj.scheduled_at = now_ms() - 1000;
      nj.timeout_ms = 60000;
      nj.namespace_ = ns;
      out.push_back(std::move(nj));
    }
    return out;
  }
  // Keeps the order of the listing, so comparing two id vectors checks the order as well as the
  // membership.
  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }
};

TEST_P(JobReadsTest, OffsetPagesMergeLiveAndArchivedJobsNewestFirst) {
  ORVANE_ARRANGE(made, st().enqueue_batch(jobs(6)));
  // Distinct times from 100 to 105 fix the expected order completely, with no tie left to the ids.
  for (size_t i = 0; i < made.size(); ++i) backend().set_created_at(made[i].id, 100 + static_cast<int64_t>(i));
  // Three of the six are claimed, and the test never assumes which three: the checks below hold
  // for any split between live and archived.
  ORVANE_ARRANGE(claimed, st().claim_batch({"default"}, now_ms(), std::nullopt, 3, {}));
  ASSERT_EQ(claimed.claimed.size(), 3u);
  for (const Job& j : claimed.claimed) {
    // The stored result gives the listing something to leave out; without it the check that a
    // listed job has no result would pass trivially.
    ORVANE_ARRANGE(done, st().complete_job(j.id, std::vector<uint8_t>{9}, std::nullopt));
  }

  auto all = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, 10, 0, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 6u);
  for (size_t i = 0; i < all->size(); ++i) {
    // Index 0 must be the job created at 105 and index 5 the one created at 100, wherever each is
    // now stored.
    EXPECT_EQ((*all)[i].created_at, 105 - static_cast<int64_t>(i));
    EXPECT_TRUE((*all)[i].payload.empty()) << "a listed job carries no payload";
    EXPECT_FALSE((*all)[i].result) << "nor a result";
  }
  // Limit 2 at offset 3 covers positions 3 and 4 of the merged order, the jobs created at 102 and
  // 101. An offset applied to live and archived jobs separately would give other rows.
  auto page = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, 2, 3, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids(*page), (std::vector<std::string>{(*all)[3].id, (*all)[4].id}));
  // The status filter takes the number, not the enum: 2 selects Complete and 0 selects Pending.
  auto complete = st().list_jobs(2, std::nullopt, std::nullopt, 10, 0, std::nullopt);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->size(), 3u);
  for (const Job& j : *complete) EXPECT_EQ(j.status, JobStatus::Complete);
  auto pending = st().list_jobs(0, std::nullopt, std::nullopt, 10, 0, std::nullopt);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 3u);
  // The pairs are a zero limit, an offset equal to the six stored jobs, and one far past them.
  // Each must succeed with an empty page rather than fail.
  for (auto [limit, offset] : {std::pair<int64_t, int64_t>{0, 0}, {5, 6}, {5, 60}}) {
    auto none = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, limit, offset, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "limit " << limit << " offset " << offset;
  }
  // get_job still returns the whole job.
  auto one = st().get_job(claimed.claimed[0].id, std::nullopt);
  // The outer value says that the read succeeded and the inner optional that a job was found, so
  // both are checked before the double dereference.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ((*one)->result, std::vector<uint8_t>{9});
}

TEST_P(JobReadsTest, KeysetPagesReturnEveryJobOnceWhileJobsMove) {
  ORVANE_ARRANGE(made, st().enqueue_batch(jobs(30)));
  // Several jobs share one created_at: ties are ordered by id.
  for (size_t i = 0; i < made.size(); ++i) backend().set_created_at(made[i].id, 1000 + static_cast<int64_t>(i / 4));
  std::set<std::string> seen;
  std::optional<KeysetCursor> cursor;
  for (int pages = 0;; ++pages) {
    // Thirty jobs at four a page need eight pages, so this bound only stops a cursor that no
    // longer advances from looping forever.
    ASSERT_LT(pages, 50);
    // The newest time, 1007, has only two jobs (28 and 29), so the first page of four ends halfway
    // through the four jobs at 1006. Cursors therefore land inside ties, where comparing the time
    // alone would skip or repeat jobs.
    auto page = st().list_jobs_filtered_after({}, 4, cursor);
    ASSERT_TRUE(page) << page.error().message();
    for (const Job& j : page->jobs) EXPECT_TRUE(seen.insert(j.id).second) << j.id << " listed twice";
    if (!page->next_cursor) break;
    // The next cursor comes back as text; parsing it yields the creation time and id of the
    // position to continue after.
    auto parsed = parse_cursor(*page->next_cursor);
    ASSERT_TRUE(parsed);
    cursor = KeysetCursor{parsed->first, parsed->second};
    // Between pages some jobs finish: they move to the archive.
    ORVANE_ARRANGE(claimed, st().claim_batch({"default"}, now_ms(), std::nullopt, 2, {}));
    for (const Job& j : claimed.claimed) {
      ORVANE_ARRANGE(done, st().complete_job(j.id, std::nullopt, std::nullopt));
    }
  }
  // With no id inserted twice, an equal size means that no job was skipped either.
  EXPECT_EQ(seen.size(), made.size());
}

TEST_P(JobReadsTest, ReadsAndCountsKeepToTheirNamespace) {
  ORVANE_ARRANGE(a, st().enqueue_batch(jobs(2, "q", std::string("a"))));
  ORVANE_ARRANGE(b, st().enqueue_batch(jobs(1, "q", std::string("b"))));
  ORVANE_ARRANGE(none, st().enqueue_batch(jobs(1, "q")));
  ORVANE_ARRANGE(other, st().enqueue_batch(jobs(1, "other", std::string("a"))));

  auto found = st().get_job(a[0].id, std::string("a"));
  ASSERT_TRUE(found && *found);
  for (const auto& ns : {std::optional<std::string>("b"), std::optional<std::string>("")}) {
    auto hidden = st().get_job(a[0].id, ns);
    // A job in another namespace reads as a successful lookup that found nothing, not as an error.
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->has_value()) << "seen from namespace '" << *ns << "'";
  }
  // Passing no namespace lifts the restriction; it does not select only the jobs that have none.
  auto unscoped = st().get_job(none[0].id, std::nullopt);
  ASSERT_TRUE(unscoped && *unscoped);
  auto scoped = st().get_job(none[0].id, std::string("a"));
  ASSERT_TRUE(scoped);
  EXPECT_FALSE(scoped->has_value()) << "a job without a namespace is not in namespace a";

  EXPECT_EQ(st().count_pending_by_queue("q", std::string("a")).value(), 2);
  EXPECT_EQ(st().count_pending_by_queue("q", std::string("b")).value(), 1);
  EXPECT_EQ(st().count_pending_by_queue("q", std::string("c")).value(), 0);
  // Without a namespace the count spans them all: two in a, one in b and one that has none.
  EXPECT_EQ(st().count_pending_by_queue("q", std::nullopt).value(), 4);
  // The two jobs in q and the one in other add up to 3, as these statistics span the queues of the
  // namespace.
  EXPECT_EQ(st().stats(std::string("a")).value(), QueueStats{.pending = 3});
  EXPECT_EQ(st().stats(std::string("else")).value(), QueueStats{});
  EXPECT_EQ(st().stats_by_queue("q", std::string("a")).value(), QueueStats{.pending = 2});
  auto per_queue = st().stats_all_queues(std::string("b"));
  ASSERT_TRUE(per_queue);
  // Comparing the whole map also proves that the queue other, which has no job in namespace b,
  // gets no entry.
  EXPECT_EQ(*per_queue, (QueueStatsMap{{"q", QueueStats{.pending = 1}}}));
  auto listed = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, 10, 0, std::string("a"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
  auto elsewhere = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, 10, 0, std::string("else"));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

TEST_P(JobReadsTest, StatisticsCountEveryStatusOncePerQueue) {
  // These checks come before anything is enqueued, and pin that an empty store and an unknown
  // queue give zeros, not errors.
  EXPECT_EQ(st().stats(std::nullopt).value(), QueueStats{});
  EXPECT_EQ(st().stats_by_queue("never", std::nullopt).value(), QueueStats{});
  EXPECT_TRUE(st().stats_all_queues(std::nullopt).value().empty());

  ORVANE_ARRANGE(work, st().enqueue_batch(jobs(4, "work", std::nullopt, "crunch")));
  ORVANE_ARRANGE(idle, st().enqueue_batch(jobs(2, "idle")));
  // Claiming three of the four leaves one Pending; the next two calls complete one and kill one,
  // so the work queue ends with one job in each of four states.
  ORVANE_ARRANGE(claimed, st().claim_batch({"work"}, now_ms(), std::nullopt, 3, {}));
  ASSERT_EQ(claimed.claimed.size(), 3u);
  ORVANE_ARRANGE(done, st().complete_job(claimed.claimed[0].id, std::nullopt, std::nullopt));
  ORVANE_ARRANGE(dead, st().move_to_dead_letter(claimed.claimed[1], "boom", std::nullopt, false));

  const QueueStats want_work{.pending = 1, .running = 1, .completed = 1, .dead = 1};
  EXPECT_EQ(st().stats_by_queue("work", std::nullopt).value(), want_work);
  // Pending is 3 because the two idle jobs join the one left in work; the other counts come from
  // work alone.
  EXPECT_EQ(st().stats(std::nullopt).value(), (QueueStats{.pending = 3, .running = 1, .completed = 1, .dead = 1}));
  EXPECT_EQ(st().stats_all_queues(std::nullopt).value(),
            (QueueStatsMap{{"idle", QueueStats{.pending = 2}}, {"work", want_work}}));
  // Only claimed[2] is still Running; the finished jobs of the same task no longer count.
  EXPECT_EQ(st().count_running_by_task("crunch", std::nullopt).value(), 1);
  EXPECT_EQ(st().count_running_by_task("crunch", std::string("a")).value(), 0);
  EXPECT_EQ(st().count_running_by_task("task", std::nullopt).value(), 0);
  EXPECT_EQ(st().count_pending_by_queue("idle", std::nullopt).value(), 2);
  // A queue whose jobs all finished is still listed, with what they became.
  ORVANE_ARRANGE(rest, st().claim_batch({"work"}, now_ms(), std::nullopt, 3, {}));
  // The limit of 3 is more than is left: just one job of work is Pending, and the job still
  // Running is finished separately below.
  for (const Job& j : rest.claimed) {
    ORVANE_ARRANGE(finished, st().complete_job(j.id, std::nullopt, std::nullopt));
  }
  ORVANE_ARRANGE(last, st().complete_job(claimed.claimed[2].id, std::nullopt, std::nullopt));
  // Completed is 3: the first job, the one claimed last and the one that had stayed Running. The
  // dead job keeps its own count.
  EXPECT_EQ(st().stats_all_queues(std::nullopt).value().at("work"), (QueueStats{.completed = 3, .dead = 1}));
}

TEST_P(JobReadsTest, GetJobFindsLiveThenArchivedJobsWithinTheirNamespace) {
  ORVANE_ARRANGE(plain, st().enqueue_batch(jobs(1)));
  ORVANE_ARRANGE(acme, st().enqueue_batch(jobs(1, "default", std::string("acme"))));
  // Claiming within acme leaves the plain job live, so one id is read from each side.
  ORVANE_ARRANGE(claimed, st().claim_batch({"default"}, now_ms(), std::string("acme"), 1, {}));
  ASSERT_EQ(claimed.claimed.size(), 1u);
  ORVANE_ARRANGE(done, st().complete_job(acme[0].id, std::vector<uint8_t>{9}, std::string("acme")));
  const std::string live_id = plain[0].id, done_id = acme[0].id;
  // Each row pairs an id with the namespace it is read from. The live job has no namespace, so
  // acme must not see it, while the archived one is visible to acme and to an unscoped read.
  struct Case {
    std::string id;
    std::optional<std::string> ns;
    bool found;
  } cases[] = {
      {live_id, std::nullopt, true}, {live_id, "acme", false}, {done_id, std::nullopt, true},
      {done_id, "other", false},     {done_id, "acme", true},  {"no-such-job", std::nullopt, false},
  };
  for (const Case& k : cases) {
    auto r = st().get_job(k.id, k.ns);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->has_value(), k.found) << k.id << " in " << k.ns.value_or("(none)");
  }
  auto archived = st().get_job(done_id, std::string("acme"));
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->status, JobStatus::Complete);
  EXPECT_EQ((*archived)->result, std::vector<uint8_t>{9});
  EXPECT_EQ((*archived)->payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_P(JobReadsTest, OffsetPagesClampAndKeysetPagesBreakACreationTimeTieById) {
  ORVANE_ARRANGE(made, st().enqueue_batch(jobs(5)));
  for (int i = 0; i < 4; ++i) backend().set_created_at(made[i].id, 500);
  backend().set_created_at(made[4].id, 400);
  // On an error the expectation records a failure before the empty vector is returned, so the
  // checks for an empty page cannot pass by accident.
  auto list = [&](int64_t limit, int64_t offset) {
    auto got = st().list_jobs_filtered({}, limit, offset);
    EXPECT_TRUE(got) << got.error().message();
    return got ? ids(*got) : std::vector<std::string>{};
  };
  EXPECT_TRUE(list(0, 0).empty());
  EXPECT_TRUE(list(2, 99).empty());
  // Offset 4 skips the four jobs tied at 500, whatever their order, and leaves the one created at
  // 400.
  EXPECT_EQ(list(10, 4), std::vector<std::string>{made[4].id});

  std::vector<std::string> tied;
  for (int i = 0; i < 4; ++i) tied.push_back(made[i].id);
  // Sorting through reverse iterators puts the largest id first, the order in which a tie is
  // listed.
  std::sort(tied.rbegin(), tied.rend());
  auto page = [&](int64_t limit, std::optional<KeysetCursor> cursor) {
    auto got = st().list_jobs_filtered_after({}, limit, cursor);
    EXPECT_TRUE(got) << got.error().message();
    return got ? ids(got->jobs) : std::vector<std::string>{};
  };
  EXPECT_EQ(page(2, std::nullopt), (std::vector<std::string>{tied[0], tied[1]}));
  // The cursor is exclusive: after tied[1] come the two smaller ids at 500 and then the older job,
  // though its id may be larger than the cursor's.
  EXPECT_EQ(page(10, KeysetCursor{500, tied[1]}), (std::vector<std::string>{tied[2], tied[3], made[4].id}));
  EXPECT_TRUE(page(10, KeysetCursor{400, made[4].id}).empty());
}

TEST_P(JobReadsTest, AQueueNameHoldingAColonIsCountedWhole) {
  ORVANE_ARRANGE(made, st().enqueue_batch(jobs(2, "a:b")));
  ORVANE_ARRANGE(acme, st().enqueue_batch(jobs(1, "a:b", std::string("acme"))));
  EXPECT_EQ(st().stats_by_queue("a:b", std::nullopt).value(), QueueStats{.pending = 3});
  // If the name were cut at its colon, these jobs would show up under a, so that queue must stay
  // at zero.
  EXPECT_EQ(st().stats_by_queue("a", std::nullopt).value(), QueueStats{});
  EXPECT_EQ(st().stats_all_queues(std::nullopt).value(), (QueueStatsMap{{"a:b", QueueStats{.pending = 3}}}));
  EXPECT_EQ(st().count_pending_by_queue("a:b", std::string("acme")).value(), 1);
}

ORVANE_STORAGE_SUITE(JobReadsTest);

}  // namespace
}  // namespace orvane::storage::testing
