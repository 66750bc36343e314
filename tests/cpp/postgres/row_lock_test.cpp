// Endings under row locks on PostgreSQL: a take-out, a completion, a
// cancellation or a dead-letter move that runs while another handle puts the
// job back and claims it again never ends the job under that new claim. The
// rival acts from inside the ending's transaction, through the fault seam,
// just before the ending deletes the job's row.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class PostgresRowLocks : public PgTest {
 protected:
  // A second handle whose connections carry an application name of their
  // own, so that its lock waits can be seen in pg_stat_activity.
  PostgresStorage rival() const {
    auto opened = PostgresStorage::open(pg_url_with("application_name", schema_), 2, schema_, false);
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  }

  bool rival_waits_for_a_lock() const {
    return count(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE application_name = '{}' AND "
                             "wait_event_type = 'Lock'",
                             schema_)) > 0;
  }

  // Runs `ending` on the test's handle. When it first runs a statement that
  // starts with `at`, `move` starts on a thread of its own, and the ending
  // goes on once the move has finished or is seen waiting for a row lock.
  void race(std::string_view at, const std::function<void()>& move, const std::function<void()>& ending) {
    std::atomic<bool> fired{false}, done{false};
    std::thread mover;
    pg().set_fault_hook([&](std::string_view sql) -> std::optional<CoreError> {
      if (fired || !sql.starts_with(at)) return std::nullopt;
      fired = true;
      mover = std::thread([&] {
        move();
        done = true;
      });
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done && !rival_waits_for_a_lock()) {
        if (std::chrono::steady_clock::now() > give_up) {
          ADD_FAILURE() << "the rival neither finished nor waited for a lock";
          break;
        }
        std::this_thread::yield();
      }
      return std::nullopt;
    });
    ending();
    pg().set_fault_hook({});
    if (mover.joinable()) mover.join();
    EXPECT_TRUE(fired) << "the ending never reached " << at;
  }

  // The ids of `ids` that are in the archive.
  std::set<std::string> archived_among(const std::vector<std::string>& ids) const {
    std::set<std::string> out;
    for (const auto& r : rows("SELECT id FROM archived_jobs")) {
      if (std::find(ids.begin(), ids.end(), r[0]) != ids.end()) out.insert(r[0]);
    }
    return out;
  }
};

constexpr std::string_view kDeleteJobs = "DELETE FROM \"jobs\"";
constexpr std::string_view kArchiveInsert = "INSERT INTO \"archived_jobs\"";

TEST_F(PostgresRowLocks, ATakeOutNeverEndsAJobThatAClaimTookMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(const PostgresStorage&, const std::string& id)> take_out;
  } cases[] = {
      {"revoke", [](const PostgresStorage& pg, const std::string&) { ASSERT_TRUE(pg.revoke_task("task")); }},
      {"purge", [](const PostgresStorage& pg, const std::string&) { ASSERT_TRUE(pg.purge_queue("default")); }},
      {"cancel",
       [](const PostgresStorage& pg, const std::string& id) { ASSERT_TRUE(pg.cancel_job(id, std::nullopt)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    const Job job = enqueue(PgTest::job());
    PostgresStorage other = rival();
    std::vector<std::string> claimed;
    race(
        kDeleteJobs,
        [&] {
          auto got = other.claim_batch({"default"}, now_ms(), std::nullopt, 10, {}, "rival");
          ASSERT_TRUE(got) << got.error().message();
          for (const Job& j : got->claimed) claimed.push_back(j.id);
        },
        [&] { c.take_out(pg(), job.id); });
    EXPECT_TRUE(archived_among(claimed).empty()) << "a job handed to the rival was ended under it";
    EXPECT_EQ(claimed.size() + archived_among({job.id}).size(), 1u);
  }
}

TEST_F(PostgresRowLocks, AnEndingOfARunningJobWaitsOutAPutBackAndItsNewClaim) {
  struct Case {
    const char* name;
    std::function<void(const PostgresStorage&, const Job&)> end;
  } cases[] = {
      {"complete",
       [](const PostgresStorage& pg, const Job& j) { ASSERT_TRUE(pg.complete_job(j.id, {}, std::nullopt)); }},
      {"complete batch",
       [](const PostgresStorage& pg, const Job& j) {
         ASSERT_TRUE(pg.complete_batch({BatchCompletion{j.id, j.task_name, std::nullopt, 1}}, std::nullopt));
       }},
      {"mark cancelled", [](const PostgresStorage& pg,
                            const Job& j) { ASSERT_TRUE(pg.mark_cancelled(j.id, std::nullopt, std::nullopt)); }},
      {"dead letter", [](const PostgresStorage& pg,
                         const Job& j) { ASSERT_TRUE(pg.move_to_dead_letter(j, "boom", std::nullopt, false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    enqueue(PgTest::job());
    const std::vector<Job> running = claim_all();
    ASSERT_EQ(running.size(), 1u);
    // The job as its worker holds it: a dead-letter move acts only on that.
    const Job& job = running[0];
    PostgresStorage other = rival();
    std::vector<std::string> claimed;
    race(
        kArchiveInsert,
        [&] {
          // The maintenance of another worker puts the job back, and a
          // poller takes it at once.
          auto back = other.requeue_job(job.id, now_ms() - 1);
          ASSERT_TRUE(back) << back.error().message();
          auto got = other.claim_batch({"default"}, now_ms(), std::nullopt, 10, {}, "rival");
          ASSERT_TRUE(got) << got.error().message();
          for (const Job& j : got->claimed) claimed.push_back(j.id);
        },
        [&] { c.end(pg(), job); });
    EXPECT_TRUE(claimed.empty()) << "the put-back did not wait for the ending";
    EXPECT_EQ(archived_among({job.id}).size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  }
}

// An operator's transaction holding one job's row (SELECT ... FOR UPDATE),
// released by release() or, at the latest, `hold` after it was taken, from a
// thread of its own: a call that waits on the lock ends then, too late.
class HeldRow {
 public:
  HeldRow(const std::string& schema, const std::string& id, std::chrono::seconds hold = std::chrono::seconds(5)) {
    auto opened = postgres::Connection::open(pg_url(), nullptr);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return;
    conn_ = std::move(*opened);
    EXPECT_TRUE(conn_->exec(fmt::format("SET search_path TO \"{}\"", schema)));
    EXPECT_TRUE(conn_->begin());
    auto locked = conn_->query({"SELECT 1 FROM jobs WHERE id = $1 FOR UPDATE", {sql_common::Value::text(id)}});
    EXPECT_TRUE(locked && locked->size() == 1);
    until_ = std::thread([this, hold] {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, hold, [this] { return release_asked_; });
      (void)conn_->rollback();
    });
  }
  ~HeldRow() { release(); }

  void release() {
    {
      std::lock_guard lock(mutex_);
      release_asked_ = true;
    }
    released_.notify_all();
    if (until_.joinable()) until_.join();
  }

 private:
  std::unique_ptr<postgres::Connection> conn_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_asked_ = false;
  std::thread until_;
};

// Far less than HeldRow's hold: a call that took longer waited on the lock.
constexpr auto kNoWait = std::chrono::seconds(2);

// Regression: a completion waited on a job row another transaction held
// locked for as long as it was held, and every other job of its batch with
// it; a worker's result loop, its slots and its claims stopped meanwhile.
TEST_F(PostgresRowLocks, ACompletionSetsAsideAJobWhoseRowAnotherTransactionHoldsAndSettlesTheRest) {
  for (int i = 0; i < 3; ++i) enqueue(PgTest::job());
  auto claimed = pg().claim_batch({"default"}, now_ms(), std::nullopt, 3, {}, "w1");
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 3u);
  std::vector<BatchCompletion> entries;
  for (size_t i = 0; i < 3; ++i) {
    const Job& j = claimed->claimed[i];
    entries.push_back(
        BatchCompletion{j.id, "task", std::nullopt, 1, AttemptFence{"w1", j.retry_count, claimed->epochs[i]}});
  }
  const std::string held_id = entries[1].job_id;
  HeldRow held(schema_, held_id);
  auto start = std::chrono::steady_clock::now();
  auto out = pg().complete_batch(entries, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoWait) << "the batch waited on the held row";
  EXPECT_EQ(*out, (std::vector<FenceCheck>{FenceCheck::Current, FenceCheck::Held, FenceCheck::Current}));
  // Nothing of the held job's completion was written; the others' was.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 1);
  EXPECT_EQ(text("SELECT id FROM jobs"), held_id);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE status = 2"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 2);

  // Alone, and unfenced, the same.
  start = std::chrono::steady_clock::now();
  auto alone = pg().complete_job(held_id, std::nullopt, std::nullopt, entries[1].fence);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(*alone, FenceCheck::Held);
  auto unfenced = pg().complete_batch({BatchCompletion{held_id, "task", std::nullopt, 1}}, std::nullopt);
  ASSERT_TRUE(unfenced) << unfenced.error().message();
  EXPECT_EQ(*unfenced, std::vector<FenceCheck>{FenceCheck::Held});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoWait) << "a completion waited on the held row";
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 1);

  // Once the lock is gone, the same completion lands, once.
  held.release();
  auto again = pg().complete_batch({entries[1]}, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<FenceCheck>{FenceCheck::Current});
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE status = 2"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 3);
}

// Regression: a failed attempt's retry or dead-letter move waited on a job
// row another transaction held, and the worker's result loop with it.
TEST_F(PostgresRowLocks, AFailedAttemptsSettleOfAJobWhoseRowAnotherTransactionHoldsWritesNothingUntilTheLockIsGone) {
  struct Case {
    const char* name;
    std::function<Status(const PostgresStorage&, const Job&, const AttemptFence&)> settle;
    JobStatus after;
  } cases[] = {
      {"retry",
       [](const PostgresStorage& pg, const Job& j, const AttemptFence& f) {
         return pg.schedule_retry(j.id, now_ms(), std::nullopt, f, FailedAttempt{j.retry_count, "boom", std::nullopt});
       },
       JobStatus::Pending},
      {"dead letter",
       [](const PostgresStorage& pg, const Job& j, const AttemptFence& f) -> Status {
         auto moved = pg.move_to_dead_letter(j, "boom", std::nullopt, false, f,
                                             FailedAttempt{j.retry_count, "boom", std::nullopt});
         if (!moved) return fail(std::move(moved.error()));
         return {};
       },
       JobStatus::Dead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    exec("DELETE FROM job_errors");
    enqueue(PgTest::job());
    auto claimed = pg().claim_batch({"default"}, now_ms(), std::nullopt, 1, {}, "w1");
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed->claimed.size(), 1u);
    const Job& job = claimed->claimed[0];
    const AttemptFence fence{"w1", job.retry_count, claimed->epochs[0]};
    {
      HeldRow held(schema_, job.id);
      const auto start = std::chrono::steady_clock::now();
      Status st = c.settle(pg(), job, fence);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kNoWait) << "the settle waited on the held row";
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().row_held()) << st.error().message();
      EXPECT_TRUE(st.error().store_unavailable());
      EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 1);
      EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 1);
      EXPECT_EQ(count("SELECT count(*) FROM job_errors"), 0);
    }
    ASSERT_TRUE(c.settle(pg(), job, fence));
    EXPECT_EQ(count("SELECT count(*) FROM job_errors"), 1);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM jobs WHERE status = {}", static_cast<int>(c.after))) +
                  count(fmt::format("SELECT count(*) FROM archived_jobs WHERE status = {}", static_cast<int>(c.after))),
              1);
  }
}

// Regression: a take-over of an attempt (the time-out scan's, the orphan
// recovery's) waited on a job row another transaction held, and the
// scheduler's loop, claims and all, with it.
TEST_F(PostgresRowLocks, ATakeOverLeavesAJobWhoseRowAnotherTransactionHoldsAndTakesItOnceTheLockIsGone) {
  enqueue(PgTest::job());
  auto claimed = pg().claim_batch({"default"}, now_ms(), std::nullopt, 1, {}, "w1");
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  const Job& job = claimed->claimed[0];
  {
    HeldRow held(schema_, job.id);
    const auto start = std::chrono::steady_clock::now();
    auto taken = pg().reclaim_execution(job.id, "w1", "scan", std::nullopt, job.retry_count);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kNoWait) << "the take-over waited on the held row";
    EXPECT_FALSE(taken->reclaimed);
    EXPECT_EQ(text("SELECT worker_id FROM execution_claims"), "w1");
  }
  auto taken = pg().reclaim_execution(job.id, "w1", "scan", std::nullopt, job.retry_count);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->reclaimed);
  EXPECT_EQ(text("SELECT worker_id FROM execution_claims"), "scan");
}

}  // namespace
}  // namespace orvane::storage::testing
