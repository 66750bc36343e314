// Claims on PostgreSQL: several claimers on one schema never take the same
// job, the claim order, expiry and the dependency gate at claim time, the
// execution claims and their epochs, fencing and the settle deadline, and the
// plan of the candidate read.
#include <limits>
#include <set>
#include <thread>

#include "core/storage/postgres/claim_statement.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/worker_run/worker_run.hpp"
#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using postgres::Connection;

class PostgresClaims : public PgTest {
 protected:
  // Four claimers on handles of their own take batches of 7 from `queue`
  // side by side until it is empty; what each took, as (job id, epoch).
  std::vector<std::vector<std::pair<std::string, int64_t>>> claim_side_by_side(const std::string& queue) {
    std::vector<PostgresStorage> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(open_other(2));
    std::vector<std::vector<std::pair<std::string, int64_t>>> got(handles.size());
    std::vector<std::thread> threads;
    for (size_t h = 0; h < handles.size(); ++h) {
      threads.emplace_back([&, h] {
        for (;;) {
          auto out = handles[h].claim_batch({queue}, now_ms(), std::nullopt, 7, {}, "owner" + std::to_string(h));
          ASSERT_TRUE(out) << out.error().message();
          if (out->claimed.empty()) return;
          ASSERT_EQ(out->epochs.size(), out->claimed.size());
          for (size_t i = 0; i < out->claimed.size(); ++i) got[h].emplace_back(out->claimed[i].id, out->epochs[i]);
        }
      });
    }
    for (auto& t : threads) t.join();
    return got;
  }
};

TEST_F(PostgresClaims, ClaimersOnSeveralHandlesSplitTheDueJobsWithoutOverlap) {
  std::vector<NewJob> batch;
  for (int i = 0; i < 400; ++i) batch.push_back(job("q"));
  ASSERT_TRUE(pg().enqueue_batch(batch));
  const auto got = claim_side_by_side("q");
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& claims : got) {
    total += claims.size();
    for (const auto& [id, epoch] : claims) all.insert(id);
  }
  EXPECT_EQ(total, 400u);
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 400);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 400);
}

// Claimers on several handles meet stale claim rows among the due jobs, so
// claims fail their plain insert and run again replacing the rows while the
// others keep claiming: each job is still taken once, by one claimer, whose
// claim is the one stored.
TEST_F(PostgresClaims, ConcurrentClaimersTakeEachJobOnceWhereStaleClaimRowsAreScattered) {
  std::vector<NewJob> batch;
  for (int i = 0; i < 400; ++i) batch.push_back(job("stale"));
  auto made = pg().enqueue_batch(batch);
  ASSERT_TRUE(made) << made.error().message();
  for (size_t i = 0; i < made->size(); i += 5) {
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('" + (*made)[i].id +
         "', 'gone', 1, 7)");
  }
  const auto got = claim_side_by_side("stale");
  std::set<std::string> all;
  size_t total = 0;
  for (size_t h = 0; h < got.size(); ++h) {
    for (const auto& [id, epoch] : got[h]) {
      ++total;
      all.insert(id);
      EXPECT_EQ(text("SELECT worker_id || ':' || epoch FROM execution_claims WHERE job_id = '" + id + "'"),
                "owner" + std::to_string(h) + ":" + std::to_string(epoch));
    }
  }
  EXPECT_EQ(total, 400u);
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 400);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE worker_id = 'gone'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 400);
}

// Claimers race through plain jobs with blocked dependents between them, so
// the single-statement claim stops at those and hands over to the windowed
// one, both running at once on several handles.
TEST_F(PostgresClaims, ConcurrentClaimersTakeEachJobOnceWhereBlockedDependentsInterleave) {
  struct Case {
    const char* name;
    uint32_t batch;  // 0: dequeue
  };
  for (const Case& c : {Case{"dequeue", 0}, Case{"claim_batch of 16", 16}}) {
    SCOPED_TRACE(c.name);
    const std::string queue = std::string("mixed") + std::to_string(c.batch);
    Job blocker = enqueue(job("blocker-" + queue));
    ASSERT_EQ(claim_all("blocker-" + queue).size(), 1u);  // Running, never completed
    const int64_t now = now_ms();
    std::set<std::string> plain;
    for (int i = 0; i < 300; ++i) {
      NewJob j = job(queue);
      j.scheduled_at = now - 1000 + i;
      if (i % 10 == 0) j.depends_on = {blocker.id};
      Job made = enqueue(std::move(j));
      if (i % 10 != 0) plain.insert(made.id);
    }
    std::vector<PostgresStorage> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(open_other(2));
    std::vector<std::vector<std::string>> got(handles.size());
    std::vector<std::thread> threads;
    for (size_t h = 0; h < handles.size(); ++h) {
      threads.emplace_back([&, h] {
        const std::string owner = "owner" + std::to_string(h);
        for (;;) {
          std::vector<Job> taken;
          if (c.batch == 0) {
            auto out = handles[h].dequeue({queue}, now_ms(), std::nullopt, {}, owner);
            ASSERT_TRUE(out) << out.error().message();
            if (out->claimed) taken.push_back(*out->claimed);
          } else {
            auto out = handles[h].claim_batch({queue}, now_ms(), std::nullopt, c.batch, {}, owner);
            ASSERT_TRUE(out) << out.error().message();
            ASSERT_EQ(out->epochs.size(), out->claimed.size());
            taken = std::move(out->claimed);
          }
          if (taken.empty()) return;
          for (const Job& j : taken) got[h].push_back(j.id);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::multiset<std::string> all;
    for (const auto& ids : got) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), plain.size());
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), plain);
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = '" + queue + "' AND status = 0"), 30);
    EXPECT_EQ(
        count("SELECT count(*) FROM execution_claims c JOIN jobs j ON j.id = c.job_id WHERE j.queue = '" + queue + "'"),
        270);
  }
}

// The claim's own statement walks the Pending index of its queue and
// namespace, never the table, even on a table without statistics, and locks
// only the rows it takes, however many claims went before it.
TEST_F(PostgresClaims, TheClaimStatementReadsThePendingIndexAndLocksOnlyWhatItTakes) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pg().enqueue_batch(std::vector<NewJob>(1000, job("q"))));
  NewJob in_ns = job("q");
  in_ns.namespace_ = "a";
  ASSERT_TRUE(pg().enqueue_batch(std::vector<NewJob>(100, in_ns)));
  // Dead index entries in front of the live ones.
  ASSERT_EQ(pg().claim_batch({"q"}, now_ms(), std::nullopt, 2000, {})->claimed.size(), 2000u);
  for (bool with_ns : {false, true}) {
    SCOPED_TRACE(with_ns ? "namespace" : "no namespace");
    const std::optional<std::string> ns = with_ns ? std::optional<std::string>("a") : std::nullopt;
    const std::vector<int64_t> epochs{1, 2, 3, 4};
    const sql_common::Statement claim = postgres::claim_statement("q", now_ms(), ns, false, 4, "w", epochs);
    auto plan = pg().with_connection([&](Connection& conn) {
      // As the claim runs it, but rolled back: the plan is read, the claim undone.
      return postgres::run_in_transaction(
          conn,
          [&](Connection& c) -> Result<std::string> {
            auto rows = c.query({"EXPLAIN (ANALYZE, BUFFERS, FORMAT TEXT) " + claim.sql, claim.binds});
            ORVANE_TRY(rows);
            std::string text;
            for (const postgres::Row& r : *rows) text += r.text(0) + "\n";
            return fail(CoreError::other(text));
          },
          postgres::kClaimBegin);
    });
    ASSERT_FALSE(plan);
    const std::string text = plan.error().message();
    EXPECT_NE(text.find(with_ns ? "idx_jobs_pending_claim_ns" : "idx_jobs_pending_claim on"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Seq Scan on jobs"), std::string::npos) << text;
    // Only the few rows it takes are sorted, never the backlog.
    EXPECT_EQ(text.find("Sort Key: jobs."), std::string::npos) << text;
    EXPECT_EQ(text.find("Sort Key: priority"), std::string::npos) << text;
    const size_t lock = text.find("LockRows");
    ASSERT_NE(lock, std::string::npos) << text;
    const std::string lock_line = text.substr(lock, text.find('\n', lock) - lock);
    EXPECT_NE(lock_line.find(" rows=4 loops=1)"), std::string::npos) << text;
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 2000);
}

TEST_F(PostgresClaims, PriorityComesFirstThenTheQueuesOrderOldestOrNewest) {
  const int64_t now = now_ms();
  for (int i = 0; i < 3; ++i) {
    NewJob j = job("fifo");
    j.scheduled_at = now - 100 + i;
    enqueue(std::move(j));
    NewJob l = job("lifo");
    l.scheduled_at = now - 100 + i;
    enqueue(std::move(l));
  }
  NewJob urgent = job("lifo");
  urgent.priority = 9;
  urgent.scheduled_at = now - 1000;
  Job u = enqueue(std::move(urgent));
  auto fifo = pg().claim_batch({"fifo"}, now, std::nullopt, 3, {});
  ASSERT_TRUE(fifo);
  ASSERT_EQ(fifo->claimed.size(), 3u);
  EXPECT_LT(fifo->claimed[0].scheduled_at, fifo->claimed[1].scheduled_at);
  auto lifo = pg().claim_batch({"lifo"}, now, std::nullopt, 2, {{"lifo", true}});
  ASSERT_TRUE(lifo);
  ASSERT_EQ(lifo->claimed.size(), 2u);
  EXPECT_EQ(lifo->claimed[0].id, u.id);
  EXPECT_EQ(lifo->claimed[1].scheduled_at, now - 98);
}

TEST_F(PostgresClaims, AJobPastItsExpiryIsEndedInsteadOfClaimedAndOneAtItsExpiryIsClaimed) {
  const int64_t now = now_ms();
  NewJob at = job();
  at.scheduled_at = now - 10;
  at.expires_at = now;
  Job kept = enqueue(std::move(at));
  NewJob past = job();
  past.scheduled_at = now - 10;
  past.expires_at = now - 1;
  Job gone = enqueue(std::move(past));
  Job dependent = enqueue_in("default", std::nullopt, {gone.id});
  auto out = pg().claim_batch({"default"}, now, std::nullopt, 10, {});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->claimed.size(), 1u);
  EXPECT_EQ(out->claimed[0].id, kept.id);
  ASSERT_GE(out->expired.size(), 1u);
  EXPECT_EQ(out->expired[0].id, gone.id);
  EXPECT_EQ(text("SELECT error FROM archived_jobs WHERE id = '" + gone.id + "'"), "expired before execution");
  // Its dependent was cancelled with it, after the claim's commit.
  EXPECT_EQ(text("SELECT error FROM archived_jobs WHERE id = '" + dependent.id + "'"),
            "dependency cancelled: " + gone.id);
}

TEST_F(PostgresClaims, ADependentWaitsForItsDependencyAndAFullWindowOfWaitersHidesNothing) {
  Job first = enqueue(job("gate"));
  ASSERT_EQ(claim_all("gate").size(), 1u);
  // More waiting dependents than one window holds, then one runnable job.
  const int64_t now = now_ms();
  for (int i = 0; i < 10; ++i) {
    NewJob w = job("gate");
    w.depends_on = {first.id};
    w.scheduled_at = now - 1000;
    enqueue(std::move(w));
  }
  Job free_one = enqueue(job("gate"));
  auto out = pg().claim_batch({"gate"}, now_ms(), std::nullopt, 1, {});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->claimed.size(), 1u);
  EXPECT_EQ(out->claimed[0].id, free_one.id);
  ASSERT_TRUE(pg().complete_job(first.id, std::nullopt, std::nullopt));
  EXPECT_EQ(claim_all("gate").size(), 10u);
}

TEST_F(PostgresClaims, ADependentOfAJobArchivedAsDeadIsEndedAtClaimTime) {
  Job dep = enqueue(job("doom"));
  Job waiting = enqueue_in("doom", std::nullopt, {dep.id});
  // The dead-letter move committed, its cascade never ran.
  exec("UPDATE jobs SET status = 4, completed_at = 1 WHERE id = '" + dep.id + "'");
  ASSERT_TRUE(pg().archive_old_jobs(std::numeric_limits<int64_t>::max()));
  auto out = pg().claim_batch({"doom"}, now_ms(), std::nullopt, 5, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->claimed.empty());
  ASSERT_EQ(out->expired.size(), 1u);
  EXPECT_EQ(out->expired[0].error, "dependency failed: " + dep.id);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE id = '" + waiting.id + "'"), 0);
}

// Regression: the claim's dependency gate read the archive, then the live
// jobs, each with a snapshot of its own, so a dependency archived as dead
// between the two reads was found in neither and its dependent ran.
TEST_F(PostgresClaims, ADependencyArchivedAsDeadWhileTheGateReadsNeverReleasesItsDependent) {
  Job dep = enqueue(job("race"));
  ASSERT_EQ(claim_all("race").size(), 1u);
  Job waiting = enqueue_in("race", std::nullopt, {dep.id});
  int since_edges = -1;
  bool moved = false;
  auto dead_letter_move = [&] {
    moved = true;
    exec("UPDATE jobs SET status = 4, completed_at = 1 WHERE id = '" + dep.id + "'");
    ASSERT_TRUE(pg().archive_old_jobs(std::numeric_limits<int64_t>::max()));
  };
  pg().set_fault_hook([&](std::string_view sql) -> std::optional<CoreError> {
    if (moved) return std::nullopt;
    if (sql.find(R"(FROM "job_dependencies")") != std::string_view::npos) {
      since_edges = 0;
    } else if (since_edges >= 0 && ++since_edges == 2) {
      dead_letter_move();  // commits between the gate's first and second read
    }
    return std::nullopt;
  });
  auto out = pg().claim_batch({"race"}, now_ms(), std::nullopt, 5, {});
  pg().set_fault_hook(nullptr);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->claimed.empty());
  if (!moved) dead_letter_move();
  auto next = pg().claim_batch({"race"}, now_ms(), std::nullopt, 5, {});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->claimed.empty());
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE id = '" + waiting.id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE id = '" + waiting.id + "' AND status = 5"), 1);
}

TEST_F(PostgresClaims, DequeueTakesOneJobFromTheFirstQueueThatHasOne) {
  enqueue(job("b"));
  enqueue(job("b"));
  auto out = pg().dequeue({"a", "b"}, now_ms(), std::nullopt, {}, "w1");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->claimed);
  EXPECT_EQ(out->claimed->queue, "b");
  ASSERT_TRUE(out->epoch);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE worker_id = 'w1'"), 1);
  auto none = pg().dequeue({"a"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->claimed);
}

TEST_F(PostgresClaims, NamespacesAreKeptApartWhenClaiming) {
  enqueue_in("q", "a");
  enqueue_in("q", std::nullopt);
  EXPECT_EQ(claim_all("q", "b").size(), 0u);
  auto in_a = claim_all("q", "a");
  ASSERT_EQ(in_a.size(), 1u);
  EXPECT_EQ(in_a[0].namespace_, "a");
  auto none = claim_all("q");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].namespace_);
}

// Regression: on a table without statistics a claim read the whole backlog
// through the (namespace, status) index and sorted it, so each claim cost in
// proportion to the backlog.
TEST_F(PostgresClaims, TheCandidateReadWalksThePendingClaimIndexOnATableWithoutStatistics) {
  // Enough rows that the planner, left to its guesses, prefers the sort.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pg().enqueue_batch(std::vector<NewJob>(1000, job("q"))));
  for (bool with_ns : {false, true}) {
    const std::optional<std::string_view> ns = with_ns ? std::optional<std::string_view>("a") : std::nullopt;
    const sql_common::Statement read =
        sql_common::claim_candidates(postgres::kDialect, "q", now_ms(), ns, false, sql_common::kDequeueCandidateLimit);
    auto plan = pg().with_connection([&](Connection& conn) {
      return postgres::run_in_transaction(
          conn,
          [&](Connection& c) -> Result<std::string> {
            auto rows = c.query({"EXPLAIN " + read.sql, read.binds});
            ORVANE_TRY(rows);
            std::string text;
            for (const postgres::Row& r : *rows) text += r.text(0) + "\n";
            return text;
          },
          postgres::kClaimBegin);
    });
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_NE(plan->find(with_ns ? "idx_jobs_pending_claim_ns" : "idx_jobs_pending_claim on"), std::string::npos)
        << *plan;
    EXPECT_EQ(plan->find("Sort"), std::string::npos) << *plan;
  }
}

TEST_F(PostgresClaims, ExecutionClaimsGiveOneEpochPerJobAndNoneForAJobAlreadyClaimed) {
  Job a = enqueue(job());
  auto first = pg().claim_execution(a.id, "w");
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_GE(**first, 0);
  auto second = pg().claim_execution(a.id, "w");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  std::vector<std::string> ids;
  for (int i = 0; i < 12000; ++i) ids.push_back("id" + std::to_string(i));
  ids[5] = a.id;
  auto many = pg().claim_executions(ids, "w2");
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ(many->size(), 12000u);
  EXPECT_FALSE((*many)[5]);
  EXPECT_TRUE((*many)[0]);
  EXPECT_TRUE((*many)[11999]);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 12000);
  EXPECT_TRUE(pg().claim_executions({}, "w"));
}

TEST_F(PostgresClaims, TheFenceRejectsAnotherOwnerAStaleEpochOrAnotherAttempt) {
  Job a = enqueue(job());
  auto claimed = pg().claim_batch({"default"}, now_ms(), std::nullopt, 1, {}, "w1");
  ASSERT_TRUE(claimed && claimed->epochs.size() == 1);
  const int64_t epoch = claimed->epochs[0];
  auto fence = [&](std::string owner, int32_t attempt, std::optional<int64_t> e, std::optional<std::string> ns) {
    auto out = pg().check_fence(a.id, owner, attempt, e, ns);
    EXPECT_TRUE(out) << out.error().message();
    return out && *out == FenceCheck::Superseded;
  };
  EXPECT_FALSE(fence("w1", 0, epoch, std::nullopt));
  EXPECT_FALSE(fence("w1", 0, std::nullopt, std::nullopt));
  EXPECT_TRUE(fence("w2", 0, epoch, std::nullopt));
  EXPECT_TRUE(fence("w1", 0, epoch + 1, std::nullopt));
  EXPECT_TRUE(fence("w1", 1, epoch, std::nullopt));
  EXPECT_TRUE(fence("w1", 0, epoch, "other"));

  auto moved = pg().reclaim_execution(a.id, "w1", "w3");
  ASSERT_TRUE(moved && moved->reclaimed);
  EXPECT_TRUE(fence("w1", 0, epoch, std::nullopt));
  EXPECT_FALSE(fence("w3", 0, moved->epoch, std::nullopt));
  auto not_mine = pg().reclaim_execution(a.id, "w1", "w4");
  ASSERT_TRUE(not_mine);
  EXPECT_FALSE(not_mine->reclaimed);
}

TEST_F(PostgresClaims, TheSettleDeadlineIsClearedOnlyUnderItsGuard) {
  Job a = enqueue_in("default", "ns");
  ASSERT_TRUE(pg().claim_batch({"default"}, now_ms(), "ns", 1, {}, "w"));
  const int64_t epoch = std::stoll(text("SELECT epoch FROM execution_claims"));
  exec("UPDATE execution_claims SET settle_deadline_ms = 1000");
  EXPECT_EQ(*pg().claim_settle(a.id, SettleMode::exact_epoch(epoch + 1), "ns"), SettleOutcome::Kept);
  EXPECT_EQ(*pg().claim_settle(a.id, SettleMode::deadline_passed(999), "ns"), SettleOutcome::Kept);
  EXPECT_EQ(*pg().claim_settle(a.id, SettleMode::unconditional(), "other"), SettleOutcome::Kept);
  EXPECT_EQ(*pg().claim_settle(a.id, SettleMode::exact_epoch(epoch), "ns"), SettleOutcome::Collected);
  EXPECT_EQ(text("SELECT settle_deadline_ms FROM execution_claims"), "NULL");
  EXPECT_EQ(*pg().claim_settle(a.id, SettleMode::unconditional(), std::nullopt), SettleOutcome::Kept);
}

TEST_F(PostgresClaims, RescheduleAndClaimPurgeAndTheOwnersJobs) {
  Job a = enqueue_in("default", "ns");
  ASSERT_TRUE(pg().claim_batch({"default"}, now_ms(), "ns", 1, {}, "dead-run"));
  auto mine = pg().jobs_claimed_by("dead-run", "ns");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].owner, "dead-run");
  auto orphans = pg().recover_orphaned_jobs({"alive"}, now_ms(), std::nullopt);
  ASSERT_TRUE(orphans);
  ASSERT_EQ(orphans->size(), 1u);
  EXPECT_EQ((*orphans)[0].job.id, a.id);
  EXPECT_TRUE(pg().recover_orphaned_jobs({"dead-run"}, now_ms(), std::nullopt)->empty());

  auto wrong = pg().reschedule(a.id, now_ms(), "other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "job not found: " + a.id);
  ASSERT_TRUE(pg().reschedule(a.id, now_ms() + 60000, "ns"));
  EXPECT_EQ(text("SELECT status FROM jobs"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 1);
  auto purged = pg().purge_execution_claims(now_ms() + 1);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1u);
}

// Without a configured batch size a pass takes one job; with a batch size of
// eight, one claim statement and one commit take up to eight, each with its
// own execution claim.
TEST_F(PostgresClaims, ThroughTheFacadeABatchOfEightIsOneClaimStatementAndOneCommit) {
  EXPECT_EQ(st().claim_batch_factor(), 1u);
  std::vector<NewJob> batch(10, job("q"));
  ASSERT_TRUE(pg().enqueue_batch(batch));
  auto got = st().claim_batch({"q"}, now_ms(), std::nullopt, 8, {}, std::string_view("w1"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->claimed.size(), 8u);
  EXPECT_EQ(got->epochs.size(), 8u);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE worker_id = 'w1'"), 8);
  EXPECT_EQ(count("SELECT count(DISTINCT started_at) FROM jobs WHERE status = 1"), 1);
}

// One-job claims run side by side on the pool's connections but one for the
// result loop and one for maintenance, never more than eight, and never fewer
// than one.
TEST_F(PostgresClaims, OneJobClaimsInFlightLeaveTheResultLoopAndMaintenanceTheirConnections) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {PostgresStorage::kDefaultPoolSize, 8}, {11, 8}, {20, 8}, {5, 3}, {4, 2}, {3, 1}, {2, 1}, {1, 1}};
  for (const auto& [pool, in_flight] : cases) EXPECT_EQ(open_other(pool).claim_concurrency(), in_flight) << pool;
}

// What a worker holds of the pool at once: its claims in flight (one-job
// claims side by side, or one batch claim), the result batches it settles
// side by side, and a session for maintenance, which must stay free so that a
// heartbeat never waits behind claims. A worker of one-job claims settles one
// batch at a time; one of batch claims two where the pool has room.
TEST_F(PostgresClaims, AWorkersClaimsAndResultBatchesLeaveASessionForMaintenance) {
  struct Case {
    uint32_t pool;
    std::optional<uint32_t> batch_size;
    uint32_t claims;
    uint32_t result_batches;
  };
  constexpr uint32_t kDefault = PostgresStorage::kDefaultPoolSize;
  const Case cases[] = {{kDefault, std::nullopt, 8, 1},
                        {kDefault, 1, 8, 1},
                        {kDefault, 16, 1, 2},
                        {11, std::nullopt, 8, 1},
                        {5, std::nullopt, 3, 1},
                        {4, std::nullopt, 2, 1},
                        {4, 16, 1, 2},
                        {3, std::nullopt, 1, 1},
                        {3, 16, 1, 1}};
  for (const Case& c : cases) {
    const Storage store(open_other(c.pool));
    worker_run::RunOptions options;
    options.config.batch_size = c.batch_size;
    const bool batch_claims = c.batch_size.value_or(store.claim_batch_factor()) > 1;
    const uint32_t claims = batch_claims ? 1 : store.claim_concurrency();
    const uint32_t batches = worker_run::result_batches_in_flight(store, options);
    const std::string label = fmt::format("pool {} batch {}", c.pool, c.batch_size.value_or(0));
    EXPECT_EQ(claims, c.claims) << label;
    EXPECT_EQ(batches, c.result_batches) << label;
    EXPECT_LE(claims + batches + 1, c.pool) << label;
  }
}

}  // namespace
}  // namespace orvane::storage::testing
