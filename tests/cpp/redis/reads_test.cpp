// The job reads on Redis on states written key by key as the writers leave
// them (and as they can be caught between two writes): documents that do not
// decode, index entries without a document, a job met under both indices, a
// status set behind its document, an archive move during a count, and a
// failed command. What the reads, filters, pages and counts answer is the
// storage suite's (tests/cpp/storage/job_reads_test.cpp, listing_test.cpp).
#include <gtest/gtest.h>

#include <functional>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {
namespace {

template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

class ReadsTest : public RedisTest {
 protected:
  // A live job written under every live key, as the enqueue writes it.
  Job put_live(NewJob in, std::optional<int64_t> created_at = std::nullopt) {
    Job j = Job::create(std::move(in));
    if (created_at) j.created_at = *created_at;
    redis_backend::Pipeline pipe;
    redis_backend::pipe_new_live_job(rs(), pipe, j, j.to_json());
    auto c = conn();
    auto done = c.run(pipe);
    EXPECT_TRUE(done) << done.error().message();
    return j;
  }
  // The job moved to the archive with `status`.
  Job put_archived(NewJob in, JobStatus status, std::optional<int64_t> created_at = std::nullopt) {
    Job j = put_live(std::move(in), created_at);
    j.status = status;
    j.completed_at = now_ms();
    auto c = conn();
    auto moved = redis_backend::store_job_transition(rs(), c, j, JobStatus::Pending);
    EXPECT_TRUE(moved) << moved.error().message();
    return j;
  }
  static NewJob in_ns(NewJob j, std::string ns) {
    j.namespace_ = std::move(ns);
    return j;
  }
  std::vector<std::string> ids(const Result<std::vector<Job>>& jobs) {
    EXPECT_TRUE(jobs) << jobs.error().message();
    std::vector<std::string> out;
    if (jobs)
      for (const Job& j : *jobs) out.push_back(j.id);
    return out;
  }
  std::vector<std::string> list(JobListFilter f, int64_t limit = 100, int64_t offset = 0) {
    return ids(rs().list_jobs_filtered(f, limit, offset));
  }
};

TEST_F(ReadsTest, AnUndecodableDocumentIsAnErrorOfTheReadNotAnAbsentJob) {
  Job j = put_live(job());
  cmd({"SET", key({"job", j.id}), "{not json"});
  auto got = rs().get_job(j.id, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("json error: ")) << got.error().message();
  auto listed = rs().list_jobs_filtered({}, 10, 0);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("json error: ")) << listed.error().message();
}

TEST_F(ReadsTest, ListingsSkipIndexEntriesWithoutADocument) {
  Job a = put_live(job(), 100);
  Job gone = put_live(job(), 200);
  cmd({"DEL", key({"job", gone.id})});
  Job done = put_archived(job(), JobStatus::Complete, 300);
  cmd({"SET", key({"archived", done.id}), [&] {
         Job with_result = done;
         with_result.result = std::vector<uint8_t>{1};
         return with_result.to_json();
       }()});
  auto all = rs().list_jobs_filtered({}, 10, 0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(ids(all), (std::vector<std::string>{done.id, a.id}));
  auto page = rs().list_jobs_filtered_after({}, 10, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids(page), (std::vector<std::string>{done.id, a.id}));
}

// Regression: a job archived between the reads of the live and the archived
// index was listed twice, once under each.
TEST_F(ReadsTest, AJobFoundLiveAndArchivedIsListedOnceAsItsArchivedCopy) {
  Job j = put_live(in_ns(job(), "acme"), 100);
  Job archived = j;
  archived.status = JobStatus::Complete;
  archived.completed_at = 150;
  // The state a reader meets when the archive move lands between its reads:
  // the live copy was read, the archived one is there too.
  cmd({"SET", key({"archived", j.id}), archived.to_json()});
  cmd({"SADD", key({"archived", "status", "2"}), j.id});
  cmd({"ZADD", key({"archived", "all"}), "150", j.id});
  cmd({"ZADD", key({"archived", "by_created", "2"}), "100", j.id});
  auto listed = rs().list_jobs_filtered({}, 10, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, JobStatus::Complete);
  // The namespaced counts load the documents the same way.
  EXPECT_EQ(rs().stats(std::string("acme")).value(), QueueStats{.completed = 1});
}

// Regression: an archiving and a deletion by processes of the previous
// release (which keep archived:status:<n> and not the archive's creation
// order) that leave one status's two keys the same size hid the archived
// job from the job listings. Once the store has been seen mixed the pages
// compare the two whole; after that the rebuild an open makes when its
// marker is gone mends every other case.
TEST_F(ReadsTest, TheArchiveOrderIsMendedWhereThePreviousReleaseArchivedOrDeleted) {
  const std::string order = key({"archived", "by_created", "2"});
  auto archived_by_previous_release = [&](int64_t created_at) {
    Job j = put_archived(job(), JobStatus::Complete, created_at);
    cmd({"ZREM", order, j.id});
    return j;
  };
  auto deleted_by_previous_release = [&](const Job& j) {
    for (auto [verb, index] :
         {std::pair{"SREM", key({"archived", "status", "2"})},
          std::pair{"SREM", key({"archived", "by_queue", j.queue})}, std::pair{"ZREM", key({"archived", "all"})},
          std::pair{"ZREM", key({"archived", "by_ns", "-"})}})
      cmd({verb, index, j.id});
    cmd({"DEL", key({"archived", j.id})});
  };
  Job early = put_archived(job(), JobStatus::Complete, 100);
  Job late = put_archived(job(), JobStatus::Complete, 200);
  Job first = archived_by_previous_release(300);
  EXPECT_EQ(list({}), (std::vector<std::string>{first.id, late.id, early.id}));
  EXPECT_EQ(cmd({"EXISTS", key({"jobs", "listing_order", "mixed"})}).as_integer(), 1);

  deleted_by_previous_release(early);
  Job second = archived_by_previous_release(400);
  EXPECT_EQ(cmd({"ZCARD", order}).as_integer(), cmd({"SCARD", key({"archived", "status", "2"})}).as_integer());
  cmd({"DEL", key({"jobs", "listing_order", "checked"})});  // the next whole comparison is due
  JobListFilter complete;
  complete.status = 2;
  EXPECT_EQ(list(complete), (std::vector<std::string>{second.id, first.id, late.id}));
  EXPECT_EQ(cmd({"ZCARD", order}).as_integer(), 3);

  // A store no longer marked mixed: the rebuild at open, its marker deleted.
  cmd({"DEL", key({"jobs", "listing_order", "mixed"}), key({"jobs", "listing_order", "checked"})});
  deleted_by_previous_release(late);
  Job third = archived_by_previous_release(500);
  cmd({"DEL", key({"jobs", "listing_order", "backfilled"})});
  RedisStorage reopened = open_other();
  EXPECT_EQ(ids(reopened.list_jobs_filtered({}, 10, 0)), (std::vector<std::string>{third.id, second.id, first.id}));
  EXPECT_EQ(cmd({"ZCARD", order}).as_integer(), 3);
}

TEST_F(ReadsTest, TheStatusFilterReadsTheDocumentNotOnlyTheStatusSet) {
  Job j = put_live(job());
  Job running = j;
  running.status = JobStatus::Running;
  cmd({"SET", key({"job", j.id}), running.to_json()});  // still in jobs:status:0
  JobListFilter pending;
  pending.status = 0;
  EXPECT_TRUE(list(pending).empty());
  EXPECT_TRUE(ids(rs().list_jobs_filtered_after(pending, 10, std::nullopt)).empty());
  JobListFilter dead;
  dead.status = 4;
  Job d = put_archived(job(), JobStatus::Dead);
  EXPECT_EQ(list(dead), std::vector<std::string>{d.id});
}

// Regression: the six counts were six round trips, so a job archived between
// them counted under its old and its new status.
TEST_F(ReadsTest, AJobArchivedDuringACountIsCountedOnce) {
  struct Case {
    const char* name;
    const char* verb;  // the archive move lands when the third of these is sent
    std::function<Result<QueueStats>()> read;
  };
  const std::vector<Case> cases = {
      {"stats", "SCARD", [&] { return rs().stats(std::nullopt); }},
      {"stats_by_queue", "SINTERCARD", [&] { return rs().stats_by_queue("q", std::nullopt); }},
      {"stats_all_queues", "SINTERCARD",
       [&]() -> Result<QueueStats> {
         auto m = rs().stats_all_queues(std::nullopt);
         ORVANE_TRY(m);
         return m->at("q");
       }},
  };
  RedisStorage other = open_other();  // a pool without the hook
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = put_live(job("q"));
    Job running = j;
    running.status = JobStatus::Running;
    cmd({"SET", key({"job", j.id}), running.to_json()});
    cmd({"SMOVE", key({"jobs", "status", "0"}), key({"jobs", "status", "1"}), j.id});
    int seen = 0;
    rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
      if (what == c.verb && ++seen == 3) {
        Job done = running;
        done.status = JobStatus::Complete;
        done.completed_at = now_ms();
        auto oc = other.pool().get();
        EXPECT_TRUE(oc);
        EXPECT_TRUE(redis_backend::store_job_transition(other, *oc, done, JobStatus::Running));
      }
      return std::nullopt;
    });
    auto stats = c.read();
    rs().pool().set_fault_hook(nullptr);
    ASSERT_TRUE(stats) << stats.error().message();
    ASSERT_GE(seen, 3);
    const auto& s = *stats;
    EXPECT_EQ(s.pending + s.running + s.completed + s.failed + s.dead + s.cancelled, 1);
    // The next case starts from an empty archive.
    cmd({"DEL", key({"archived", "status", "2"}), key({"archived", "by_queue", "q"})});
  }
}

TEST_F(ReadsTest, AFailedCommandFailsTheReadWithTheServersText) {
  put_live(job("q"));
  for (std::string_view verb : {"GET", "ZRANGE", "SMEMBERS", "SCARD", "SCAN", "SINTERCARD", "SINTER"}) {
    SCOPED_TRACE(verb);
    rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
      if (what == verb) return CoreError::redis("injected");
      return std::nullopt;
    });
    JobListFilter pending;
    pending.status = 0;
    const std::vector<Status> calls = {
        status_of(rs().get_job("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", std::nullopt)),
        status_of(rs().list_jobs_filtered({}, 10, 0)),
        status_of(rs().list_jobs_filtered(pending, 10, 0)),
        status_of(rs().stats(std::nullopt)),
        status_of(rs().stats_all_queues(std::nullopt)),
        status_of(rs().stats(std::string("n"))),
        status_of(rs().count_running_by_task("task", std::string("n"))),
    };
    rs().pool().set_fault_hook(nullptr);
    int failed = 0;
    for (const Status& s : calls) {
      if (s) continue;
      ++failed;
      EXPECT_EQ(s.error().message(), "redis error: injected");
    }
    EXPECT_GT(failed, 0) << "no read sends " << verb;
  }
}

}  // namespace
}  // namespace orvane::storage::testing
