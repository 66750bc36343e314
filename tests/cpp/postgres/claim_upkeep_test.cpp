// Claims taken back and what claims leave behind on PostgreSQL: a claim
// whose job went back to Pending without its claim row (a put-back, or a
// recovery) fences out every settle of the attempt it dispatched, whether the
// job is still Pending or was claimed again since; the rows and index
// entries claims leave are vacuumed after every so many jobs claimed; a
// claim the server refuses leaves nothing behind; and the claim keeps the
// plan it was given once the table has statistics, and before.
#include <chrono>
#include <thread>

#include "core/storage/postgres/claim_statement.hpp"
#include "core/storage/postgres/claim_vacuum.hpp"
#include "core/storage/postgres/connection.hpp"
#include "postgres/pg_fixture.hpp"
#include "support/bytes.hpp"

namespace orvane::storage::testing {
namespace {

class PostgresClaimUpkeep : public PgTest {
 protected:
  // The job Pending as before the claim, without the claim's row, while the
  // attempt the claim dispatched still runs.
  void take_back(const std::string& id) const {
    exec("UPDATE jobs SET status = 0, started_at = NULL WHERE id = '" + id + "'");
    exec("DELETE FROM execution_claims WHERE job_id = '" + id + "'");
  }

  int64_t vacuum_count(const std::string& table = "jobs") const {
    return count("SELECT vacuum_count FROM pg_stat_user_tables WHERE schemaname = '" + schema_ + "' AND relname = '" +
                 table + "'");
  }

  // Waits for the server's count of vacuums of the schema's `table` to pass
  // `before`, up to `bound`.
  bool vacuumed_since(int64_t before, std::chrono::seconds bound, const std::string& table = "jobs") const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (vacuum_count(table) > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// Each way an attempt settles, against a claim taken back, both while the
// job is still Pending and after it was claimed again by the same owner (the
// worker's own poller) with a fresh epoch.
TEST_F(PostgresClaimUpkeep, EverySettleOfAnAttemptWhoseClaimWasTakenBackIsFencedOut) {
  enum class Settle { Batch, One, Retry };
  struct Case {
    const char* name;
    Settle settle;
    bool claimed_again;
  };
  const Case cases[] = {
      {"complete_batch, Pending", Settle::Batch, false}, {"complete_batch, claimed again", Settle::Batch, true},
      {"complete_job, Pending", Settle::One, false},     {"complete_job, claimed again", Settle::One, true},
      {"schedule_retry, Pending", Settle::Retry, false}, {"schedule_retry, claimed again", Settle::Retry, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = std::string("q-") + std::to_string(&c - cases);
    Job a = enqueue(job(queue));
    auto first = pg().dequeue({queue}, now_ms(), std::nullopt, {}, "w1");
    ASSERT_TRUE(first && first->claimed && first->epoch) << (first ? "" : first.error().message());
    const AttemptFence taken_back{"w1", first->claimed->retry_count, *first->epoch};
    take_back(a.id);
    std::optional<int64_t> again;
    if (c.claimed_again) {
      auto second = pg().dequeue({queue}, now_ms(), std::nullopt, {}, "w1");
      ASSERT_TRUE(second && second->claimed && second->epoch);
      ASSERT_EQ(second->claimed->id, a.id);
      ASSERT_NE(*second->epoch, *first->epoch);
      again = *second->epoch;
    }
    switch (c.settle) {
      case Settle::Batch: {
        auto out = pg().complete_batch({BatchCompletion{a.id, "task", orvane::testing::bytes_of("r"), 1, taken_back}},
                                       std::nullopt);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->at(0), FenceCheck::Superseded);
        break;
      }
      case Settle::One: {
        auto out = pg().complete_job(a.id, std::vector<uint8_t>{1}, std::nullopt, taken_back);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, FenceCheck::Superseded);
        break;
      }
      case Settle::Retry: {
        auto out = pg().schedule_retry(a.id, now_ms(), std::nullopt, taken_back, std::nullopt);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), ErrorCode::ClaimLost);
        break;
      }
    }
    EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE id = '" + a.id + "'"), 0);
    EXPECT_EQ(text("SELECT retry_count FROM jobs WHERE id = '" + a.id + "'"), "0");
    if (!again) {
      EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + a.id + "'"), "0");
      continue;
    }
    // The attempt of the new claim still settles.
    EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + a.id + "'"), "1");
    EXPECT_EQ(text("SELECT epoch FROM execution_claims WHERE job_id = '" + a.id + "'"), std::to_string(*again));
    auto current = pg().complete_batch(
        {BatchCompletion{a.id, "task", orvane::testing::bytes_of("r"), 1, AttemptFence{"w1", 0, *again}}},
        std::nullopt);
    ASSERT_TRUE(current) << current.error().message();
    EXPECT_EQ(current->at(0), FenceCheck::Current);
    EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE id = '" + a.id + "' AND status = 2"), 1);
  }
}

TEST_F(PostgresClaimUpkeep, AClaimThatFailsOnTheServerLeavesItsJobPendingAndItsSessionIdle) {
  // A claim whose last write the server refuses leaves the job as it was
  // and no transaction open on its session: each of the pool's sessions
  // fails the same way, then takes the next claim.
  const Job j = enqueue(job());
  exec(
      "CREATE FUNCTION refuse_claim() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'claim refused'; END$$");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON execution_claims FOR EACH ROW EXECUTE FUNCTION refuse_claim()");
  for (int i = 0; i < 3; ++i) {
    auto refused = pg().claim_batch({"default"}, now_ms(), std::nullopt, 1, {}, "w1");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("claim refused"), std::string::npos) << refused.error().message();
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0 AND started_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);

  exec("DROP TRIGGER refuse ON execution_claims");
  auto taken = pg().claim_batch({"default"}, now_ms(), std::nullopt, 1, {}, "w1");
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_EQ(taken->claimed.size(), 1u);
  EXPECT_EQ(taken->claimed[0].id, j.id);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE worker_id = 'w1'"), 1);
}

TEST_F(PostgresClaimUpkeep, ClaimingEnoughJobsVacuumsTheJobsAndClaimsTables) {
  const size_t n = postgres::ClaimVacuum::kEveryJobs;
  std::vector<NewJob> batch(n, job());
  ASSERT_TRUE(pg().enqueue_batch(batch));
  const int64_t before = vacuum_count();
  const int64_t claims_before = vacuum_count("execution_claims");
  // One job short of the count: no vacuum is asked for yet.
  auto most = pg().claim_batch({"default"}, now_ms(), std::nullopt, static_cast<uint32_t>(n - 1), {}, "w");
  ASSERT_TRUE(most) << most.error().message();
  ASSERT_EQ(most->claimed.size(), n - 1);
  auto last = pg().dequeue({"default"}, now_ms(), std::nullopt, {}, "w");
  ASSERT_TRUE(last && last->claimed);
  EXPECT_TRUE(vacuumed_since(before, std::chrono::seconds(60)));
  EXPECT_TRUE(vacuumed_since(claims_before, std::chrono::seconds(60), "execution_claims"));
}

// Regression: once ANALYZE gave the jobs table statistics, the server
// planned every one-job claim anew (its generic plan, guessing the LIMIT,
// looked dearer than a plan for the values), and planning cost more than
// the claim. A small claim now keeps one generic plan, which must not read
// the whole table; a large one is planned for its values.
TEST_F(PostgresClaimUpkeep, AClaimOnATableWithStatisticsKeepsThePlanItsSizeIsGiven) {
  std::vector<NewJob> batch(5000, job());
  ASSERT_TRUE(pg().enqueue_batch(batch));
  exec("ANALYZE jobs");
  struct Case {
    size_t want;
    bool generic;
  };
  for (const Case c :
       {Case{1, true}, Case{postgres::kGenericPlanClaimRows, true}, Case{postgres::kGenericPlanClaimRows + 1, false}}) {
    SCOPED_TRACE(c.want);
    // A session of the test's own, whose prepared statements it can read.
    auto opened = postgres::Connection::open(pg_url(), nullptr);
    ASSERT_TRUE(opened) << opened.error().message();
    postgres::Connection& conn = **opened;
    ASSERT_TRUE(conn.exec("SET search_path TO \"" + schema_ + "\""));
    constexpr int kClaims = 8;
    for (int i = 0; i < kClaims; ++i) {
      const std::string next =
          text("SELECT id FROM jobs WHERE status = 0 ORDER BY priority DESC, scheduled_at, id LIMIT 1");
      auto rows =
          conn.query_in_own_transaction(postgres::claim_settings(c.want),
                                        postgres::claim_statement("default", now_ms(), std::nullopt, false, c.want, "w",
                                                                  std::vector<int64_t>(c.want, int64_t{i} + 1)));
      ASSERT_TRUE(rows) << rows.error().message();
      ASSERT_EQ(rows->size(), c.want);
      EXPECT_EQ((*rows)[0].text(0), next);
    }
    auto plans = conn.query(sql_common::Statement{
        "SELECT name, generic_plans, custom_plans FROM pg_prepared_statements WHERE statement LIKE 'WITH locked%'",
        {}});
    ASSERT_TRUE(plans) << plans.error().message();
    ASSERT_EQ(plans->size(), 1u);
    const postgres::Row plan_counts = (*plans)[0];
    EXPECT_EQ(plan_counts.int64(1), c.generic ? kClaims : 0);
    EXPECT_EQ(plan_counts.int64(2), c.generic ? 0 : kClaims);
    if (!c.generic) continue;
    // The plan the claims ran: the claimed rows found by the primary key,
    // not the table read whole and hashed.
    ASSERT_TRUE(conn.begin());
    ASSERT_TRUE(conn.query(postgres::claim_settings(c.want)));
    auto explained = conn.query(sql_common::Statement{
        "EXPLAIN (COSTS OFF) EXECUTE " + plan_counts.text(0) + "('default', " + std::to_string(now_ms()) + ", " +
            (c.want == 1 ? "" : std::to_string(c.want) + ", ") + "'w', '{1}')",
        {}});
    ASSERT_TRUE(conn.rollback());
    ASSERT_TRUE(explained) << explained.error().message();
    std::string shown;
    for (const postgres::Row& line : *explained) shown += line.text(0) + "\n";
    EXPECT_EQ(shown.find("Seq Scan on jobs"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Hash Join"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Index Scan using jobs_pkey"), std::string::npos) << shown;
  }
}

// A one-job claim on a backlog the server has no statistics of yet (enqueued
// since its last automatic ANALYZE, as a drain right after a big enqueue
// meets it): with its settings it finds the candidate through the claim
// index. Left to the server's defaults it read every Pending row through
// another index and sorted them, 5,000 rows a claim here.
TEST_F(PostgresClaimUpkeep, AOneJobClaimOnATableWithoutStatisticsReadsOneCandidate) {
  std::vector<NewJob> batch(5000, job());
  ASSERT_TRUE(pg().enqueue_batch(batch));
  auto opened = postgres::Connection::open(pg_url(), nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  postgres::Connection& conn = **opened;
  ASSERT_TRUE(conn.exec("SET search_path TO \"" + schema_ + "\""));
  const std::string next =
      text("SELECT id FROM jobs WHERE status = 0 ORDER BY priority DESC, scheduled_at, id LIMIT 1");
  auto rows = conn.query_in_own_transaction(
      postgres::claim_settings(1),
      postgres::claim_statement("default", now_ms(), std::nullopt, false, 1, "w", std::vector<int64_t>{7}));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(0), next);
  auto named = conn.query(
      sql_common::Statement{"SELECT name FROM pg_prepared_statements WHERE statement LIKE 'WITH locked%'", {}});
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_EQ(named->size(), 1u);
  ASSERT_TRUE(conn.begin());
  ASSERT_TRUE(conn.query(postgres::claim_settings(1)));
  auto explained =
      conn.query(sql_common::Statement{"EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) EXECUTE " + (*named)[0].text(0) +
                                           "('default', " + std::to_string(now_ms()) + ", 'w', '{8}')",
                                       {}});
  ASSERT_TRUE(conn.rollback());
  ASSERT_TRUE(explained) << explained.error().message();
  std::string shown;
  for (const postgres::Row& line : *explained) shown += line.text(0) + "\n";
  EXPECT_NE(shown.find("Index Scan using idx_jobs_pending_claim on jobs"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("rows=4999"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Sort"), std::string::npos) << shown;
}

TEST_F(PostgresClaimUpkeep, TheVacuumRunsOncePerCountOfJobsAndAStopDoesNotWaitForTheNext) {
  const int64_t before = vacuum_count();
  {
    postgres::ClaimVacuum vacuum(pg_url(), schema_, 10, std::chrono::milliseconds(0));
    vacuum.note_claimed(9);
    EXPECT_EQ(vacuum.vacuums_run(), 0u);
    vacuum.note_claimed(1);
    ASSERT_TRUE(vacuumed_since(before, std::chrono::seconds(60)));
    // Twenty-five more reach the next count (and the one after): one more
    // vacuum, not one per count.
    vacuum.note_claimed(25);
    ASSERT_TRUE(vacuumed_since(before + 1, std::chrono::seconds(60)));
  }
  // A table the role may not vacuum, or a session that cannot be opened, is
  // logged and left: the owner goes on and stops as before.
  postgres::ClaimVacuum unreachable("postgresql://postgres@127.0.0.1:1/none?connect_timeout=1", schema_, 1,
                                    std::chrono::milliseconds(0));
  unreachable.note_claimed(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (unreachable.vacuums_run() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(unreachable.vacuums_run(), 1u);
}

}  // namespace
}  // namespace orvane::storage::testing
