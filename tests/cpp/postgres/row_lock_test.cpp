// Endings under row locks on PostgreSQL: a take-out, a completion, a
// cancellation or a dead-letter move that runs while another handle puts the
// job back and claims it again never ends the job under that new claim. The
// rival acts from inside the ending's transaction, through the fault seam,
// just before the ending deletes the job's row.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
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

}  // namespace
}  // namespace orvane::storage::testing
