// Reads and listings over live and archived jobs: offset pages merge both
// tables, keyset pages return every job exactly once while jobs move between
// them, reads keep to their namespace, and the cursor grammar.
#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class ListingTest : public StorageTest {};

// A filter with the fields `set` gives it.
template <class Set>
JobListFilter f(Set set) {
  JobListFilter out;
  set(out);
  return out;
}

TEST_P(ListingTest, KeysetPagingReturnsEveryJobOnceWhileJobsMove) {
  std::vector<Job> jobs;
  for (int i = 0; i < 60; ++i) jobs.push_back(enqueue(i % 2 ? "a" : "b"));
  // Several jobs share one created_at: ties are ordered by id.
  for (size_t i = 0; i < jobs.size(); ++i) {
    backend().set_created_at(jobs[i].id, static_cast<int64_t>(1000 + i / 4));
  }
  std::set<std::string> seen;
  std::optional<KeysetCursor> cursor;
  int pages = 0;
  for (;;) {
    auto page = st().list_jobs_filtered_after({}, 7, cursor);
    ASSERT_TRUE(page) << page.error().message();
    for (const Job& j : page->jobs) {
      EXPECT_TRUE(seen.insert(j.id).second) << j.id << " listed twice";
      EXPECT_TRUE(j.payload.empty());
    }
    if (!page->next_cursor) break;
    auto parsed = parse_cursor(*page->next_cursor);
    ASSERT_TRUE(parsed);
    cursor = KeysetCursor{parsed->first, parsed->second};
    // Between pages, move some jobs into the archive and back out of Pending.
    auto claimed = st().claim_batch({"a", "b"}, now_ms(), std::nullopt, 3, {});
    ASSERT_TRUE(claimed);
    for (size_t k = 0; k < claimed->claimed.size(); ++k) {
      const Job& j = claimed->claimed[k];
      if (k % 2 == 0) {
        ASSERT_TRUE(st().complete_job(j.id, std::nullopt, std::nullopt));
      } else {
        ASSERT_TRUE(st().move_to_dead_letter(j, "x", std::nullopt, false));
      }
    }
    ASSERT_LT(++pages, 50);
  }
  EXPECT_EQ(seen.size(), jobs.size());
  EXPECT_GT(records(Family::Archived), 0);
  EXPECT_GT(records(Family::Live), 0);
}

TEST_P(ListingTest, OffsetPagesMergeLiveAndArchivedByCreationTime) {
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(enqueue());
  for (int i = 0; i < 6; ++i) {
    backend().set_created_at(jobs[i].id, 100 + i);
  }
  // Archive the ones created at 101, 103, 105.
  ASSERT_EQ(claim_all().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 1) {
      ASSERT_TRUE(st().complete_job(jobs[i].id, std::nullopt, std::nullopt));
    } else {
      ASSERT_TRUE(st().requeue_job(jobs[i].id, now_ms()));
    }
  }
  auto page = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, 2, 3, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].created_at, 102);
  EXPECT_EQ((*page)[1].created_at, 101);
  auto empty = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, 0, 0, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto done = st().list_jobs(2, std::nullopt, std::nullopt, 10, 1, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), 2u) << "status 2 reads the archive only, offset in the statement";

  auto archived = st().list_archived_after(2, std::nullopt, std::nullopt);
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 2u);
  auto rest =
      st().list_archived_after(10, KeysetCursor{*archived->back().completed_at, archived->back().id}, std::nullopt);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1u);
}

// Regression: offset pages ordered by a millisecond time alone left the
// order of jobs sharing that millisecond to the plan, so paging by offset
// could list a job twice and skip another, and disagreed with the keyset
// pages over the same rows.
TEST_P(ListingTest, OffsetPagesBreakTiesByIdAsKeysetPagesDo) {
  std::vector<Job> jobs;
  for (int i = 0; i < 9; ++i) jobs.push_back(enqueue());
  ASSERT_EQ(claim_all().size(), jobs.size());
  for (const Job& j : jobs) ASSERT_TRUE(st().complete_job(j.id, std::nullopt, std::nullopt));
  for (const Job& j : jobs) {
    backend().set_created_at(j.id, 500);
    backend().set_archived_finish(j.id, 700, std::nullopt);
  }

  std::vector<std::string> by_keyset;
  std::optional<KeysetCursor> cursor;
  for (;;) {
    auto page = st().list_archived_after(2, cursor, std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    for (const Job& j : *page) by_keyset.push_back(j.id);
    if (page->size() < 2) break;
    cursor = KeysetCursor{*page->back().completed_at, page->back().id};
  }
  std::vector<std::string> by_offset, listed;
  for (int64_t offset = 0; offset < 10; offset += 2) {
    auto page = st().list_archived(2, offset, std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    for (const Job& j : *page) by_offset.push_back(j.id);
    auto jobs_page = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, 2, offset, std::nullopt);
    ASSERT_TRUE(jobs_page) << jobs_page.error().message();
    for (const Job& j : *jobs_page) listed.push_back(j.id);
  }
  std::vector<std::string> ids_down;
  for (const Job& j : jobs) ids_down.push_back(j.id);
  std::sort(ids_down.rbegin(), ids_down.rend());
  EXPECT_EQ(by_keyset, ids_down);
  EXPECT_EQ(by_offset, ids_down);
  EXPECT_EQ(listed, ids_down);
}

// Regression: count_pending_by_queue counted the Pending jobs of every
// namespace, also for a queue that has one.
TEST_P(ListingTest, ThePendingCountOfAQueueNameIsTheNamespacesOwnAndEveryonesWithoutOne) {
  enqueue("q", {}, std::string("a"));
  enqueue("q", {}, std::string("a"));
  enqueue("q", {}, std::string("b"));
  enqueue("q");
  enqueue("other", {}, std::string("a"));
  EXPECT_EQ(st().count_pending_by_queue("q", std::string("a")).value(), 2);
  EXPECT_EQ(st().count_pending_by_queue("q", std::string("b")).value(), 1);
  EXPECT_EQ(st().count_pending_by_queue("q", std::string("c")).value(), 0);
  EXPECT_EQ(st().count_pending_by_queue("q", std::nullopt).value(), 4);
}

TEST_P(ListingTest, ReadsRespectTheNamespace) {
  Job in_ns = enqueue("q", {}, std::string("tenant"));
  auto found = st().get_job(in_ns.id, std::string("tenant"));
  ASSERT_TRUE(found && *found);
  auto other = st().get_job(in_ns.id, std::string("else"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  auto stats = st().stats(std::string("tenant"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->pending, 1);
  auto none = st().stats(std::string("else"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, QueueStats{});
  EXPECT_EQ(st().count_pending_by_queue("q", std::nullopt).value(), 1);
  auto filtered = st().list_jobs(std::nullopt, std::nullopt, std::nullopt, 10, 0, std::string("else"));
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->empty());
}

TEST(CursorTest, ParsesANonNegativeNumberAndANonEmptyRest) {
  struct Case {
    std::string text;
    std::optional<std::pair<int64_t, std::string>> want;
  } cases[] = {
      {"12:abc", std::pair<int64_t, std::string>{12, "abc"}},
      {"0:x:y", std::pair<int64_t, std::string>{0, "x:y"}},
      {"+5:k", std::pair<int64_t, std::string>{5, "k"}},
      {"-1:k", std::nullopt},
      {"12:", std::nullopt},
      {"12", std::nullopt},
      {":k", std::nullopt},
      {"1x:k", std::nullopt},
      {"99999999999999999999:k", std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = parse_cursor(c.text);
    if (c.want) {
      ASSERT_TRUE(out) << c.text;
      EXPECT_EQ(*out, *c.want);
    } else {
      ASSERT_FALSE(out) << c.text;
      EXPECT_EQ(out.error().message(), "invalid cursor: " + c.text);
    }
  }
}

// Regression: % and _ in a metadata_like or error_like text acted as
// wildcards, so "50%" also found "500" and "a_b" found "axb".
TEST_P(ListingTest, SubstringFiltersMatchTheirTextAsItIs) {
  struct Row {
    std::string metadata, error;
  };
  const std::vector<Row> rows = {{R"({"rate":"50%"})", "a_b!"}, {R"({"rate":"500"})", "axb!"}, {"{}", "a_b"}};
  std::vector<std::string> ids;
  for (const Row& r : rows) {
    NewJob nj = job();
    nj.metadata = r.metadata;
    const Job j = enqueue(nj);
    set_live(j.id, {{"error", "'" + r.error + "'"}});
    ids.push_back(j.id);
  }
  // The last one moves to the archive: both halves of the listing match alike.
  set_live(ids[2], {{"status", "2"}, {"completed_at", "1"}});
  ASSERT_TRUE(st().archive_old_jobs(std::numeric_limits<int64_t>::max()));
  auto found = [&](std::optional<std::string> metadata_like, std::optional<std::string> error_like) {
    JobListFilter f;
    f.metadata_like = std::move(metadata_like);
    f.error_like = std::move(error_like);
    auto got = st().list_jobs_filtered(f, 10, 0);
    EXPECT_TRUE(got) << got.error().message();
    std::set<std::string> out;
    if (got)
      for (const Job& j : *got) out.insert(j.id);
    return out;
  };
  EXPECT_EQ(found("50%", std::nullopt), (std::set<std::string>{ids[0]}));
  EXPECT_EQ(found(std::nullopt, "a_b"), (std::set<std::string>{ids[0], ids[2]}));
  EXPECT_EQ(found(std::nullopt, "b!"), (std::set<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(found(std::nullopt, "%"), (std::set<std::string>{}));
}

TEST_P(ListingTest, FiltersMatchTheirFieldsAndTimesInclusively) {
  auto make = [&](std::string queue, std::string task, std::optional<std::string> metadata,
                  std::optional<std::string> ns, int64_t created) {
    NewJob nj = job(std::move(queue), std::move(task));
    nj.metadata = std::move(metadata);
    nj.namespace_ = std::move(ns);
    Job j = enqueue(nj);
    backend().set_created_at(j.id, created);
    return j.id;
  };
  const std::string a = make("q", "t1", R"({"rate":"%50%"})", std::nullopt, 1000);
  const std::string b = make("q", "t2", R"({"rate":"50"})", std::nullopt, 1000);
  const std::string c = make("other", "t1", std::nullopt, std::nullopt, 2000);
  const std::string d = make("q", "t1", std::nullopt, "acme", 3000);
  struct Case {
    const char* name;
    JobListFilter filter;
    std::set<std::string> want;
  } cases[] = {
      {"percent signs are literal", f([](auto& x) { x.metadata_like = "%50%"; }), {a}},
      {"an empty pattern needs metadata", f([](auto& x) { x.metadata_like = ""; }), {a, b}},
      {"queue", f([](auto& x) { x.queue = "q"; }), {a, b, d}},
      {"task", f([](auto& x) { x.task_name = "t1"; }), {a, c, d}},
      {"namespace", f([](auto& x) { x.namespace_ = "acme"; }), {d}},
      {"the same instant", f([](auto& x) { x.created_after = 1000, x.created_before = 1000; }), {a, b}},
      {"after", f([](auto& x) { x.created_after = 2000; }), {c, d}},
      {"an unknown status", f([](auto& x) { x.status = 9; }), {}},
  };
  for (const Case& k : cases) {
    auto got = st().list_jobs_filtered(k.filter, 100, 0);
    ASSERT_TRUE(got) << k.name << ": " << got.error().message();
    std::set<std::string> out;
    for (const Job& j : *got) out.insert(j.id);
    EXPECT_EQ(out, k.want) << k.name;
  }
}

// Regression: SQL offset pages put a job sharing its millisecond with jobs of
// the other table (live or archived) by table, not by id as the cursor pages
// (and Redis) do.
//
// The listings read their pages off creation-ordered indexes (SQL) or sets
// (Redis) and stop at the page: every filter they take, alone and together,
// pages by offset and by cursor to exactly the jobs it matches, newest
// created first and a tie by the larger id first, over live and archived
// jobs in every state, with ties seven deep so that cursors land inside
// them. A store of the layout before those indexes lists the same once it
// is migrated (SQL) or opened again (Redis).
TEST_P(ListingTest, EveryFilterPagesByOffsetAndCursorInCreationOrder) {
  constexpr int kJobs = 35;
  std::vector<std::string> ids(kJobs);
  for (int k = 0; k < kJobs; ++k) {
    const int i = (k * 11) % kJobs;  // enqueued out of creation order
    NewJob nj = job(i % 3 == 0 ? "b" : "a", i % 2 ? "t1" : "t2");
    if (i % 4 == 0) nj.namespace_ = "n1";
    ids[i] = enqueue(nj).id;
    backend().set_created_at(ids[i], 1000 + i / 7);
  }
  // Queue b runs: some complete, some die, the rest stay Running; a few of
  // queue a are cancelled while Pending, the rest stay Pending.
  std::vector<Job> running = claim_all("b");
  for (const Job& j : claim_all("b", std::string("n1"))) running.push_back(j);
  ASSERT_EQ(running.size(), 12u);
  for (size_t k = 0; k < running.size(); ++k) {
    if (k % 3 == 0) {
      ASSERT_TRUE(st().complete_job(running[k].id, std::nullopt, std::nullopt));
    } else if (k % 3 == 1) {
      ASSERT_TRUE(st().move_to_dead_letter(running[k], "x", std::nullopt, false));
    }
  }
  for (int i = 1; i < kJobs; i += 5) {
    if (i % 3 != 0) {
      ASSERT_TRUE(st().cancel_job(ids[i], std::nullopt));
    }
  }

  std::vector<Job> all;
  for (const std::string& id : ids) {
    ORVANE_ARRANGE(found, st().get_job(id, std::nullopt));
    ASSERT_TRUE(found.has_value()) << id;
    all.push_back(*found);
  }
  auto want = [&](const JobListFilter& f) {
    std::vector<const Job*> kept;
    for (const Job& j : all) {
      if (f.status && job_status_number(j.status) != *f.status) continue;
      if (f.queue && j.queue != *f.queue) continue;
      if (f.task_name && j.task_name != *f.task_name) continue;
      if (f.namespace_ && j.namespace_ != f.namespace_) continue;
      if (f.created_after && j.created_at < *f.created_after) continue;
      if (f.created_before && j.created_at > *f.created_before) continue;
      kept.push_back(&j);
    }
    std::sort(kept.begin(), kept.end(), [](const Job* a, const Job* b) {
      return a->created_at != b->created_at ? a->created_at > b->created_at : a->id > b->id;
    });
    std::vector<std::string> out;
    for (const Job* j : kept) out.push_back(j->id);
    return out;
  };
  struct Case {
    const char* name;
    JobListFilter filter;
  } cases[] = {
      {"no filter", {}},
      {"pending", f([](auto& x) { x.status = 0; })},
      {"running", f([](auto& x) { x.status = 1; })},
      {"complete", f([](auto& x) { x.status = 2; })},
      {"dead", f([](auto& x) { x.status = 4; })},
      {"cancelled", f([](auto& x) { x.status = 5; })},
      {"failed, none", f([](auto& x) { x.status = 3; })},
      {"queue", f([](auto& x) { x.queue = "a"; })},
      {"queue and status", f([](auto& x) { x.queue = "b", x.status = 1; })},
      {"task", f([](auto& x) { x.task_name = "t1"; })},
      {"task and status", f([](auto& x) { x.task_name = "t2", x.status = 2; })},
      {"namespace", f([](auto& x) { x.namespace_ = "n1"; })},
      {"namespace and status", f([](auto& x) { x.namespace_ = "n1", x.status = 0; })},
      {"queue, task and namespace", f([](auto& x) { x.queue = "a", x.task_name = "t2", x.namespace_ = "n1"; })},
      {"created from", f([](auto& x) { x.created_after = 1002; })},
      {"created until, pending", f([](auto& x) { x.created_before = 1003, x.status = 0; })},
      {"created between, queue", f([](auto& x) { x.created_after = 1001, x.created_before = 1003, x.queue = "b"; })},
      {"an unknown namespace", f([](auto& x) { x.namespace_ = "n2"; })},
  };
  auto check_all = [&](const Storage& s, const char* layout) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(layout) + ": " + c.name);
      const std::vector<std::string> expected = want(c.filter);
      std::vector<std::string> by_offset;
      for (int64_t offset = 0;; offset += 4) {
        auto page = s.list_jobs_filtered(c.filter, 4, offset);
        ASSERT_TRUE(page) << page.error().message();
        for (const Job& j : *page) by_offset.push_back(j.id);
        if (page->size() < 4) break;
      }
      EXPECT_EQ(by_offset, expected);
      for (int64_t limit : {1, 3, 50}) {
        std::vector<std::string> by_cursor;
        std::optional<KeysetCursor> cursor;
        for (;;) {
          auto page = s.list_jobs_filtered_after(c.filter, limit, cursor);
          ASSERT_TRUE(page) << page.error().message();
          for (const Job& j : page->jobs) by_cursor.push_back(j.id);
          if (!page->next_cursor) break;
          auto parsed = parse_cursor(*page->next_cursor);
          ASSERT_TRUE(parsed);
          cursor = KeysetCursor{parsed->first, parsed->second};
          ASSERT_LE(by_cursor.size(), all.size());
        }
        EXPECT_EQ(by_cursor, expected) << "limit " << limit;
      }
    }
  };
  check_all(st(), "this layout");
  ASSERT_FALSE(want(cases[3].filter).empty());
  ASSERT_FALSE(want(cases[5].filter).empty());

  backend().to_listing_layout_before_creation_order();
  if (backend().has(Capability::Sql)) {
    ORVANE_ARRANGE(report, st().migrate());
    EXPECT_EQ(report.applied, (std::vector<std::string>{"0034_job_listing_order"}));
    check_all(st(), "migrated from the previous layout");
  } else {
    ORVANE_ARRANGE(reopened, open_other());
    check_all(reopened, "opened on the previous layout");
  }
}

// The ids a walk by cursor of `limit` a page lists under `filter`; `before`
// runs before each page with the cursor that page starts from.
std::vector<std::string> walk(const Storage& s, const JobListFilter& filter, int64_t limit,
                              const std::function<void(const std::optional<KeysetCursor>&)>& before = nullptr) {
  std::vector<std::string> ids;
  std::optional<KeysetCursor> cursor;
  for (int pages = 0; pages < 1000; ++pages) {
    if (before) before(cursor);
    auto page = s.list_jobs_filtered_after(filter, limit, cursor);
    EXPECT_TRUE(page) << page.error().message();
    if (!page) break;
    for (const Job& j : page->jobs) ids.push_back(j.id);
    if (!page->next_cursor) break;
    auto parsed = parse_cursor(*page->next_cursor);
    EXPECT_TRUE(parsed);
    if (!parsed) break;
    cursor = KeysetCursor{parsed->first, parsed->second};
  }
  return ids;
}

// The listing order: newest created first, a tie by the larger id first.
bool listed_first(const Job& a, const Job& b) {
  return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
}

// The ids of `jobs` that pass the filters a case sets (queue, task, the
// creation window, status), in the listing order.
std::vector<std::string> listed_of(std::vector<Job> jobs, const JobListFilter& f) {
  std::erase_if(jobs, [&](const Job& j) {
    return (f.queue && j.queue != *f.queue) || (f.task_name && j.task_name != *f.task_name) ||
           (f.created_after && j.created_at < *f.created_after) ||
           (f.created_before && j.created_at > *f.created_before) ||
           (f.status && job_status_number(j.status) != *f.status);
  });
  std::sort(jobs.begin(), jobs.end(), listed_first);
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  return out;
}

// Regression: on Redis a walk by cursor skipped jobs that completed or went
// dead while it paged: a page read the live order and the archive's in
// separate round trips and then the documents, so a job archived in between
// had no live document and the archive's order, read past it, never offered
// it again. Here a job ends right before the Nth command or statement of a
// page, N turning with the pages, by this release (completed or dead) or by
// a process of the previous release.
TEST_P(ListingTest, AWalkListsEveryStoredJobOnceWhileJobsEndBetweenItsReads) {
  enum class End { Complete, Dead, PreviousRelease };
  // Each case has its own queues, tasks and creation times; the walk without
  // a filter also lists the jobs of the cases before it, ended or not.
  enum class By { Nothing, Queue, Task, CreationWindow };
  const std::pair<End, const char*> ends[] = {
      {End::Complete, "completed"}, {End::Dead, "dead"}, {End::PreviousRelease, "by the previous release"}};
  ORVANE_ARRANGE(other, open_other());
  std::vector<Job> everything;
  int number = 0;
  for (By by : {By::Nothing, By::Queue, By::Task, By::CreationWindow}) {
    for (const auto& [how, how_name] : ends) {
      const std::string c = std::to_string(number);
      const int64_t t0 = 5000 + 100 * number++;
      SCOPED_TRACE("case " + c + ", jobs ended " + how_name);
      JobListFilter filter;
      if (by == By::Queue) filter.queue = "w" + c;
      if (by == By::Task) filter.task_name = "tw" + c;
      if (by == By::CreationWindow) filter.created_after = t0 + 3, filter.created_before = t0 + 14;
      constexpr int kJobs = 36;
      for (int i = 0; i < kJobs; ++i) {
        Job j = enqueue(job((i % 3 == 0 ? "w" : "x") + c, (i % 2 == 0 ? "tw" : "tx") + c));
        backend().set_created_at(j.id, t0 + i / 2);  // pairs share a millisecond
      }
      ORVANE_ARRANGE(claimed, st().claim_batch({"w" + c, "x" + c}, now_ms(), std::nullopt, 100, {}));
      ASSERT_EQ(claimed.claimed.size(), static_cast<size_t>(kJobs));
      std::vector<Job> running = claimed.claimed;
      std::sort(running.begin(), running.end(), listed_first);
      everything.insert(everything.end(), running.begin(), running.end());
      const std::vector<std::string> expected = listed_of(by == By::Nothing ? everything : running, filter);
      ASSERT_FALSE(expected.empty());

      std::vector<bool> ended(running.size());
      size_t ended_count = 0;
      std::optional<KeysetCursor> at;
      int command = 0, aim = 0, page = 0;
      bool nested = false;
      // Ends the newest job still Running past the page's cursor: the one the
      // page is about to return, when the filter lets it through.
      auto end_next = [&] {
        for (size_t i = 0; i < running.size(); ++i) {
          const Job& j = running[i];
          if (ended[i] || (at && !(j.created_at < at->key || (j.created_at == at->key && j.id < at->id)))) continue;
          ended[i] = true;
          ++ended_count;
          switch (how) {
            case End::Complete:
              ASSERT_TRUE(other.complete_job(j.id, std::nullopt, std::nullopt));
              break;
            case End::Dead:
              ASSERT_TRUE(other.move_to_dead_letter(j, "x", std::nullopt, false));
              break;
            case End::PreviousRelease:
              backend().archive_as_previous_release(j.id, JobStatus::Complete);
              break;
          }
          return;
        }
      };
      backend().inject([&](std::string_view) -> std::optional<Fault> {
        if (nested || command++ != aim) return std::nullopt;
        nested = true;
        end_next();
        nested = false;
        return std::nullopt;
      });
      const std::vector<std::string> listed = walk(st(), filter, 1, [&](const std::optional<KeysetCursor>& c) {
        at = c;
        command = 0;
        aim = page++ % 9;
      });
      backend().inject(nullptr);
      EXPECT_EQ(listed, expected);
      EXPECT_GE(ended_count, listed_of(running, filter).size() / 4) << "the walk met too few endings to test anything";
    }
  }
}

// Regression: on Redis the jobs a process of the previous release archived
// after this release had built the archive's creation order once went
// unlisted by the job listings (live and archived together, or by status),
// though the archive listing and the counts held them; and a job it deleted
// from the archive stayed in that order.
TEST_P(ListingTest, ListingsHoldTheJobsAProcessOfThePreviousReleaseArchived) {
  ORVANE_ARRANGE(opened_before, open_other());
  std::vector<Job> jobs;
  for (int i = 0; i < 16; ++i) {
    Job j = enqueue(job(i % 2 ? "a" : "b", i % 4 < 2 ? "t1" : "t2"));
    backend().set_created_at(j.id, 7000 + i);
    jobs.push_back(j);
  }
  ORVANE_ARRANGE(claimed, st().claim_batch({"a", "b"}, now_ms(), std::nullopt, 100, {}));
  ASSERT_EQ(claimed.claimed.size(), jobs.size());
  std::sort(claimed.claimed.begin(), claimed.claimed.end(), listed_first);
  const JobStatus previous_ends[] = {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};
  for (size_t i = 0; i < 9; ++i) backend().archive_as_previous_release(claimed.claimed[i].id, previous_ends[i % 3]);
  ASSERT_TRUE(st().complete_job(claimed.claimed[9].id, std::nullopt, std::nullopt));
  ASSERT_TRUE(st().complete_job(claimed.claimed[10].id, std::nullopt, std::nullopt));
  backend().delete_archived_as_previous_release(claimed.claimed[10].id);
  backend().delete_archived_as_previous_release(claimed.claimed[0].id);

  std::vector<Job> stored;
  for (const Job& j : jobs) {
    ORVANE_ARRANGE(found, st().get_job(j.id, std::nullopt));
    if (found) stored.push_back(*found);
  }
  ASSERT_EQ(stored.size(), jobs.size() - 2);
  const std::pair<const char*, JobListFilter> cases[] = {
      {"no filter", {}},
      {"complete", f([](auto& x) { x.status = 2; })},
      {"dead", f([](auto& x) { x.status = 4; })},
      {"cancelled", f([](auto& x) { x.status = 5; })},
      {"running", f([](auto& x) { x.status = 1; })},
      {"queue", f([](auto& x) { x.queue = "a"; })},
      {"queue and status", f([](auto& x) { x.queue = "b", x.status = 2; })},
      {"task", f([](auto& x) { x.task_name = "t2"; })},
  };
  ORVANE_ARRANGE(opened_after, open_other());
  const std::pair<const char*, const Storage*> handles[] = {{"a handle opened before", &opened_before},
                                                            {"a handle opened after", &opened_after},
                                                            {"the first handle", &st()}};
  for (const auto& [handle_name, handle] : handles) {
    for (const auto& [name, filter] : cases) {
      SCOPED_TRACE(std::string(handle_name) + ", " + name);
      const std::vector<std::string> expected = listed_of(stored, filter);
      for (int64_t limit : {1, 4, 50}) EXPECT_EQ(walk(*handle, filter, limit), expected) << "limit " << limit;
      ORVANE_ARRANGE(by_offset, handle->list_jobs_filtered(filter, 50, 0));
      std::vector<std::string> ids;
      for (const Job& j : by_offset) ids.push_back(j.id);
      EXPECT_EQ(ids, expected);
    }
  }
}

ORVANE_STORAGE_SUITE(ListingTest);

}  // namespace
}  // namespace orvane::storage::testing
