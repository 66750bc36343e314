// The five enqueue forms on PostgreSQL: dependency checks, batches of any
// size with dependencies inside the batch, unique keys raced by several
// writers, and debounced bursts serialised by the advisory lock.
#include <thread>
#include <vector>

#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using postgres::Connection;

// The tests drive the storage calls through pg(), or st() for the lone job, then read the tables
// with plain SQL, so a right return value over wrong rows still fails. A test that needs a second
// set of connections, or exactly one, opens another handle with open_other. The fault tests
// install a hook that sees the SQL before it takes effect, and clear it before the next call that
// has to succeed.
class PostgresEnqueue : public PgTest {};

TEST_F(PostgresEnqueue, AJobIsStoredWithItsDependencyRowsAndTheTopicOfItsNotes) {
  Job dep = enqueue(job());
  NewJob j = job();
  j.depends_on = {dep.id};
  // Notes and metadata both carry a topic, with different values, so the row check below proves
  // which one fills the column: "t" from the notes, not "other".
  j.notes = R"({"topic":"t","subscription":"s"})";
  j.metadata = R"({"topic":"other"})";
  // Bytes that a text encoding would spoil: a zero, a byte above ASCII, and 0x5c 0x78, which spell
  // \x, the prefix of PostgreSQL's hex form of bytea. They must come back unchanged.
  j.payload = {0, 255, 0x5c, 0x78};
  Job made = enqueue(std::move(j));
  EXPECT_TRUE(made.has_deps);
  EXPECT_EQ(rows("SELECT topic, subscription_name FROM jobs WHERE id = '" + made.id + "'"),
            (std::vector<std::vector<std::string>>{{"t", "s"}}));
  EXPECT_EQ(text("SELECT depends_on_job_id FROM job_dependencies WHERE job_id = '" + made.id + "'"), dep.id);
  auto back = pg().get_job(made.id, std::nullopt);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->payload, (std::vector<uint8_t>{0, 255, 0x5c, 0x78}));
  // What enqueue returned has to equal what a fresh read gives, so a caller can use the returned
  // job without reading it again.
  EXPECT_EQ(**back, made);
}

TEST_F(PostgresEnqueue, DependenciesThatCanNeverCompleteRefuseTheJobAndWriteNothing) {
  Job dead = enqueue(job());
  // The status is set by hand, so this job is dead while its row is still in jobs; archived_dead
  // below gets there through move_to_dead_letter instead. Both places have to be checked for a
  // dead dependency.
  exec("UPDATE jobs SET status = 4 WHERE id = '" + dead.id + "'");
  Job cancelled = enqueue(job());
  ASSERT_TRUE(pg().cancel_job(cancelled.id, std::nullopt));
  Job other_ns = enqueue_in("default", "ns_a");
  Job archived_dead = enqueue(job());
  ASSERT_TRUE(pg().move_to_dead_letter(archived_dead, "boom", std::nullopt, false));
  // All five kinds give the same message. The ns_a job is live, yet a job outside its namespace
  // gets the answer that an unknown id gets.
  for (const std::string& dep : {dead.id, cancelled.id, other_ns.id, archived_dead.id, std::string("unknown")}) {
    NewJob j = job("refused");
    j.depends_on = {dep};
    auto out = pg().enqueue(std::move(j));
    ASSERT_FALSE(out) << dep;
    EXPECT_EQ(out.error().message(), "dependency not found: dependency not found or already dead/cancelled");
  }
  // No job before this point was stored with a dependency, so the whole job_dependencies table can
  // be counted, not just the rows of the refused jobs.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'refused'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM job_dependencies"), 0);

  Job done = enqueue(job());
  // At least one rather than exactly one, because other jobs made above, such as the one in ns_a,
  // may be claimed along with it.
  ASSERT_TRUE(claim_all().size() >= 1);
  ASSERT_TRUE(pg().complete_job(done.id, std::nullopt, std::nullopt));
  NewJob after_done = job();
  // A dependency that has already completed is accepted, unlike the dead and cancelled ones above.
  after_done.depends_on = {done.id};
  EXPECT_TRUE(pg().enqueue(std::move(after_done)));
}

TEST_F(PostgresEnqueue, ABatchOfAnySizeIsWrittenWholeAndARefusedDependencyWritesNoneOfIt) {
  std::vector<NewJob> batch;
  for (int i = 0; i < 120; ++i) batch.push_back(job("batch"));
  auto first = pg().enqueue_batch(batch);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 120u);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'batch'"), 120);

  std::vector<NewJob> chain;
  chain.push_back(job("chain"));
  chain.push_back(job("chain"));
  // The dependency is a job stored by the earlier batch, so it has to be found in the database and
  // not among the entries of this batch.
  chain[0].depends_on = {first->back().id};
  auto second = pg().enqueue_batch(chain);
  ASSERT_TRUE(second) << second.error().message();

  std::vector<NewJob> bad = {job("bad"), job("bad")};
  // The fault is in the second entry, so the first, valid by itself, shows that one refused
  // dependency keeps the whole batch out.
  bad[1].depends_on = {"missing"};
  auto refused = pg().enqueue_batch(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::DependencyNotFound);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'bad'"), 0);
  // An empty batch is a success, not an error.
  EXPECT_TRUE(pg().enqueue_batch({}));
}

TEST_F(PostgresEnqueue, UniqueFormsReturnTheLiveHolderAndInsertOnceItFinished) {
  NewJob a = job();
  a.unique_key = "k";
  auto first = pg().enqueue_unique(a);
  ASSERT_TRUE(first);
  // The second member of the pair tells whether a live holder was returned: false for a job just
  // inserted, true when the key was already held and the job is the holder.
  EXPECT_FALSE(first->second);
  auto again = pg().enqueue_unique(a);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second);
  EXPECT_EQ(again->first.id, first->first.id);
  // Another namespace is another key space.
  NewJob b = a;
  b.namespace_ = "ns";
  auto other = pg().enqueue_unique(b);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->second);
  // A plain enqueue meeting the live key fails with the unique violation.
  auto plain = pg().enqueue(a);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().db_kind(), DbErrorKind::UniqueViolation);

  // Completing the holder frees its key, so the same request then inserts a new job with a new id.
  claim_all();
  ASSERT_TRUE(pg().complete_job(first->first.id, std::nullopt, std::nullopt));
  auto fresh = pg().enqueue_unique(a);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->second);
  EXPECT_NE(fresh->first.id, first->first.id);

  NewJob c = job("ub");
  c.unique_key = "u";
  // The key repeats inside one batch: the second entry gets the job the first one made, and the
  // third has no key and is stored by itself. Three pairs come back, but only two rows are
  // written.
  auto pairs = pg().enqueue_unique_batch({c, c, job("ub")});
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_FALSE((*pairs)[0].second);
  EXPECT_TRUE((*pairs)[1].second);
  EXPECT_EQ((*pairs)[1].first.id, (*pairs)[0].first.id);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'ub'"), 2);
}

// Writes sent with their BEGIN and COMMIT in one pipeline (up to a group) or
// spread over several (past one): whichever statement fails, BEGIN and
// COMMIT included, nothing of them stays and the session serves the next
// call on the same connection.
TEST_F(PostgresEnqueue, AFailureAtAnyStatementOfWritesSentWithTheirCommitLeavesNothingAndTheSessionFit) {
  exec("CREATE TABLE scratch (n integer)");
  // One connection, so that each next call meets the session the failure left.
  auto one = open_other(1);
  for (int size : {1, 3, 200}) {
    std::vector<sql_common::Statement> writes;
    for (int i = 0; i < size; ++i)
      writes.push_back({"INSERT INTO scratch (n) VALUES ($1)", {sql_common::Value::int64(i)}});
    // BEGIN, each write, COMMIT.
    const int statements = size + 2;
    // Each position fails once. With 3 writes there are 5 statements: 1 is the BEGIN, 2 to 4 are
    // the inserts and 5 is the COMMIT.
    for (int fail_at = 1; fail_at <= statements; ++fail_at) {
      int seen = 0;
      one.set_fault_hook([&](std::string_view) -> std::optional<postgres::Fault> {
        // The count goes on after the match, so the fault fires once and whatever is sent
        // afterwards to clean up the session is let through.
        if (++seen == fail_at) return CoreError::database("injected");
        return std::nullopt;
      });
      auto failed = one.with_connection([&](Connection& conn) { return conn.execute_all_in_own_transaction(writes); });
      one.set_fault_hook({});
      // This also proves that the fault was reached: had the hook seen fewer than fail_at
      // statements, the call would have succeeded and failed the test here.
      ASSERT_FALSE(failed) << size << " writes, failing statement " << fail_at;
      EXPECT_EQ(failed.error().message(), "storage error: injected");
      ASSERT_EQ(count("SELECT count(*) FROM scratch"), 0) << size << " writes, failing statement " << fail_at;
      auto next = one.with_connection([&](Connection& conn) -> Status {
        // The failed call must not leave its transaction open on this single connection, or the
        // next BEGIN would land inside it.
        EXPECT_FALSE(conn.in_transaction());
        return conn.execute_all_in_own_transaction(writes);
      });
      ASSERT_TRUE(next) << next.error().message();
      ASSERT_EQ(count("SELECT count(*) FROM scratch"), size);
      exec("DELETE FROM scratch");
    }
  }
}

// A lone job's writes go with their BEGIN and COMMIT in one round trip;
// whichever of them fails, no job stays.
TEST_F(PostgresEnqueue, ALoneJobFailingAtAnyStatementIsNotStored) {
  for (const char* failing : {"BEGIN", "INSERT", "SELECT pg_notify", "COMMIT"}) {
    pg().set_fault_hook([&](std::string_view sql) -> std::optional<postgres::Fault> {
      // The prefix picks the statement, so this does not depend on how many are sent or in what
      // order. A prefix that matched nothing would let the enqueue succeed and fail the check
      // below.
      if (sql.starts_with(failing)) return CoreError::database("injected");
      return std::nullopt;
    });
    auto out = st().enqueue({job("lone")});
    pg().set_fault_hook({});
    ASSERT_FALSE(out) << failing;
    EXPECT_EQ(out.error().message(), "storage error: injected") << failing;
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'lone'"), 0) << failing;
  }
  EXPECT_TRUE(st().enqueue({job("lone")}));
  // One row, not more: none of the four failed attempts left a job that showed up later.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'lone'"), 1);
}

TEST_F(PostgresEnqueue, WritersRacingForOneUniqueKeyEndWithOneJobThatAllOfThemReturn) {
  auto other = open_other(8);
  std::vector<std::string> ids(16);
  std::vector<std::thread> threads;
  // Even threads go through pg() and odd ones through the other handle, so the race runs between
  // two separate sets of connections as well as within each. Every thread writes only its own
  // element of ids, which is never resized, so no lock is needed.
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      NewJob j = job("race");
      j.unique_key = "only";
      auto out = (i % 2 ? other : pg()).enqueue_unique(j);
      // A failed ASSERT returns from this thread's lambda only; the other writers go on and the
      // joins are still reached.
      ASSERT_TRUE(out) << out.error().message();
      ids[i] = out->first.id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'race'"), 1);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_F(PostgresEnqueue, ADebouncedBurstSlidesOneJobUntilItsMaximumWait) {
  DebounceOptions o;
  o.window_ms = 1000;
  o.max_wait_ms = 5000;
  NewJob j = job("deb");
  j.debounce_key = "key";
  j.payload = {1};
  auto first = pg().enqueue_debounced(j, o);
  ASSERT_TRUE(first) << first.error().message();
  j.payload = {2};
  auto second = pg().enqueue_debounced(j, o);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_GE(second->scheduled_at, first->scheduled_at);
  // The slide moves the time but keeps the first payload, {1}; the new one is stored only once
  // replace_payload is set, as the third call shows.
  EXPECT_EQ(second->payload, (std::vector<uint8_t>{1}));
  o.replace_payload = true;
  j.payload = {3};
  auto third = pg().enqueue_debounced(j, o);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->payload, (std::vector<uint8_t>{3}));
  // The maximum wait caps the slide: created_at + max_wait.
  exec("UPDATE jobs SET created_at = created_at - 4900 WHERE id = '" + first->id + "'");
  auto capped = pg().enqueue_debounced(j, o);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->scheduled_at, capped->created_at + 5000);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'deb'"), 1);

  // Namespaces are separate bursts; max_pending refuses a new job, never a slide.
  NewJob n = j;
  n.namespace_ = "ns";
  auto in_ns = pg().enqueue_debounced(n, o);
  ASSERT_TRUE(in_ns);
  EXPECT_NE(in_ns->id, first->id);
  o.max_pending = 0;
  // The burst of this key already has its job, so the call adds nothing to the queue and passes
  // even with a limit of 0.
  EXPECT_TRUE(pg().enqueue_debounced(j, o));
  NewJob fresh = job("deb");
  fresh.debounce_key = "other";
  auto full = pg().enqueue_debounced(fresh, o);
  ASSERT_FALSE(full);
  // The 2 pending are the job of "key" and its twin in "ns", so the limit counts the queue across
  // namespaces.
  EXPECT_EQ(full.error().message(), "queue 'deb' is full: 2 pending >= max_pending 0");

  // Fresh options, so the max_pending of 0 set above does not apply. Adding either maximum to the
  // current time would overflow int64, so the sum has to stop at the largest value instead of
  // wrapping to a time in the past.
  DebounceOptions huge;
  huge.window_ms = std::numeric_limits<int64_t>::max();
  huge.max_wait_ms = std::numeric_limits<int64_t>::max();
  fresh.debounce_key = "far";
  auto far = pg().enqueue_debounced(fresh, huge);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->scheduled_at, std::numeric_limits<int64_t>::max());
}

TEST_F(PostgresEnqueue, ConcurrentDebouncedCallsOfOneKeyMakeOneJob) {
  auto other = open_other(8);
  DebounceOptions o;
  o.window_ms = 60000;
  o.max_wait_ms = 60000;
  std::vector<std::thread> threads;
  // The threads only count failures, in an atomic since they share it, and the check is made after
  // the joins.
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      NewJob j = job("burst");
      j.debounce_key = "same";
      if (!(i % 2 ? other : pg()).enqueue_debounced(j, o)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'burst'"), 1);
}

TEST_F(PostgresEnqueue, ADebouncedTwinWithAnExecutionClaimIsNotSlid) {
  DebounceOptions o;
  o.window_ms = 1000;
  o.max_wait_ms = 1000;
  NewJob j = job("deb");
  j.debounce_key = "k";
  auto first = pg().enqueue_debounced(j, o);
  ASSERT_TRUE(first);
  // The claim alone, with no claim_batch before it, ends the burst: the next call of the same key
  // must store a new job, not move one that a worker may be running.
  ASSERT_TRUE(pg().claim_execution(first->id, "w"));
  auto second = pg().enqueue_debounced(j, o);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
}

TEST_F(PostgresEnqueue, ShedJobsBecomeDeadLettersEvenWhenALiveJobHoldsTheirUniqueKey) {
  NewJob live = job();
  live.unique_key = "held";
  ASSERT_TRUE(pg().enqueue_unique(live));
  // The shed job is made from the same request, so it carries the key "held" while the live job
  // still holds it. It has its own id, by which the rows below are found, and recording it must
  // not run into the unique key.
  Job shed = Job::create(live);
  shed.error = "quota exceeded";
  ASSERT_TRUE(pg().record_shed_jobs({shed}, R"({"shed":true})"));
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter WHERE shed AND original_job_id = '" + shed.id + "'"), 1);
  EXPECT_EQ(text("SELECT status FROM archived_jobs WHERE id = '" + shed.id + "'"), "4");
  // The reason is taken from the job's error field. Without one the call is refused, and the
  // message names the job.
  Job no_reason = Job::create(job());
  auto refused = pg().record_shed_jobs({no_reason}, "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shed job " + no_reason.id + " carries no dead-letter reason");
}

// Regression: libpq sends a text parameter up to its first NUL, so
// PostgreSQL cut "k\0a" to "k": a unique key differing only after a NUL was
// taken as held by the job of "k", and "<id>\0x" looked up the job <id>.
TEST_F(PostgresEnqueue, TextsHoldingNulAreRefusedNotCutAtTheNul) {
  using namespace std::string_literals;
  NewJob plain = job();
  plain.unique_key = "k";
  auto first = pg().enqueue_unique(std::move(plain));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(first->second);

  NewJob cut = job();
  // The s suffix keeps all three characters; as a plain C string the literal would end at the NUL
  // and the test would send just "k".
  cut.unique_key = "k\0a"s;
  auto second = pg().enqueue_unique(std::move(cut));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), R"(text must not contain NUL (\0): "k\0a")");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);

  // The part before the NUL is the id of a stored job, so a cut text would find that job. The call
  // has to fail with an error, not report that nothing was found.
  auto found = pg().get_job(first->first.id + "\0x"s, std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "text must not contain NUL (\\0): \"" + first->first.id + "\\0x\"");
}

}  // namespace
}  // namespace orvane::storage::testing
