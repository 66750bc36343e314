// What the PostgreSQL workflow store adds to the suite's contract: the
// numbered statement texts it sends, the guard's own connection, the
// multi-node transaction under injected faults, the strict reading of rows,
// and fan-out finishers racing from connections of their own. Each test has
// a schema of its own; the backend's fault seam sees every statement.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/storage/postgres/postgres_storage.hpp"
#include "support/pg_server.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::workflows::testing {
namespace {

using storage::testing::drop_schema;
using storage::testing::fresh_schema;
using storage::testing::pg_url;
using S = WorkflowNodeStatus;

// Runs of blanks and line breaks as one blank, as the server reads them.
std::string squeezed(std::string_view sql) {
  std::string out;
  for (char c : sql) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    // A blank is dropped at the start of the text or after another blank, so "\n  SELECT  1"
    // becomes "SELECT 1". One blank can still be left at the end, which the loop below takes off.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Throws instead of asserting, because a gtest ASSERT needs a function that returns void; gtest
// reports the exception as a failure of the running test. Do not call it inside a std::thread
// body: an exception that leaves a thread ends the whole process.
template <class T>
T value_of(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return *std::move(r);
}

// The counterpart of value_of for calls that return only a Status, with the same limit on threads.
void ok(const Status& s) {
  if (!s) throw std::runtime_error(s.error().message());
}

// No test here stores a definition "d1", so a listing that joins the definitions finds no row for
// these runs. That is enough where only the statement text is checked.
WorkflowRun run_record(std::string id, int64_t created_at = 100) {
  WorkflowRun r;
  r.id = std::move(id);
  r.definition_id = "d1";
  r.created_at = created_at;
  return r;
}

WorkflowNode node_record(std::string run_id, std::string name, S status = S::Pending) {
  WorkflowNode n;
  // The id is built before the two moves below empty their sources. Run "r1" and name "p[0]" give
  // "r1/p[0]", so two records of the same run and name collide, which the duplicate tests rely on.
  n.id = run_id + "/" + name;
  n.run_id = std::move(run_id);
  n.node_name = std::move(name);
  n.status = status;
  return n;
}

// Gives each test a freshly migrated schema and a pool on it. The helpers watch or break the
// statements through the fault hook of pg_, which also sees what goes through storage_, since that
// is built on pg_. There is one hook at a time, so sent_by and fail_at replace each other's.
class PostgresWorkflowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_ = fresh_schema();
    // The pool has four connections. The test of dropped sessions counts on that number when it
    // takes every connection at once, so change both together.
    auto opened = storage::PostgresStorage::open(pg_url(), 4, schema_, true);
    ASSERT_TRUE(opened) << opened.error().message();
    pg_.emplace(std::move(*opened));
    storage_.emplace(*pg_);
    auto applied = WorkflowStore::migrate_schema(*storage_);
    ASSERT_TRUE(applied) << applied.error().message();
  }

  void TearDown() override {
    // A test that threw or returned early may have left its hook installed. It is taken off first,
    // then both handles are let go, and only then is the schema they work in dropped. pg_ is empty
    // if SetUp failed to open it.
    if (pg_) pg_->set_fault_hook(nullptr);
    storage_.reset();
    pg_.reset();
    drop_schema(schema_);
  }

  // Without a namespace the store is unscoped and its node updates go out with no guard statement
  // before them. With one, a guard first checks that the run belongs to that namespace.
  WorkflowStore store(std::optional<std::string> ns = std::nullopt) const {
    return value_of(WorkflowStore::open(*storage_, std::move(ns), false));
  }

  // Another handle on the schema with a pool of its own.
  storage::Storage other_storage(uint32_t pool_size) const {
    return storage::Storage(value_of(storage::PostgresStorage::open(pg_url(), pool_size, schema_, false)));
  }

  // The texts of the statements `body` sends, in order, squeezed.
  std::vector<std::string> sent_by(const std::function<void()>& body) const {
    // The hook shares ownership of the list, so the list outlives this call if `body` throws and
    // the hook stays installed until TearDown. The mutex covers statements sent from several
    // threads.
    auto seen = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    pg_->set_fault_hook([seen](std::string_view sql) -> std::optional<CoreError> {
      std::lock_guard lock(seen->first);
      seen->second.push_back(squeezed(sql));
      // No fault is returned, so the statement is only recorded and still runs.
      return std::nullopt;
    });
    body();
    pg_->set_fault_hook(nullptr);
    std::lock_guard lock(seen->first);
    return seen->second;
  }

  // Fails every statement that begins with one of `prefixes` at its
  // `nth` (1-based) occurrence, counting per prefix.
  void fail_at(std::vector<std::pair<std::string, int>> faults) const {
    auto counts = std::make_shared<std::pair<std::mutex, std::vector<int>>>();
    counts->second.assign(faults.size(), 0);
    // The prefixes are compared with the raw text, not the squeezed one, so a prefix must not span
    // a line break or a run of blanks in the statement.
    pg_->set_fault_hook([counts, faults](std::string_view sql) -> std::optional<CoreError> {
      std::lock_guard lock(counts->first);
      for (size_t i = 0; i < faults.size(); ++i) {
        if (!sql.starts_with(faults[i].first)) continue;
        // Equality makes each fault fire once: with a count of 3 the first two matches pass, the
        // third fails and a fourth would pass again. A statement that fires one fault is not
        // counted for the prefixes after it.
        if (++counts->second[i] == faults[i].second) {
          return CoreError::database("injected: " + faults[i].first);
        }
      }
      return std::nullopt;
    });
  }

  // Takes a session from the fixture's own pool, so it sees only committed rows, and an installed
  // hook would see its query too. Expects a query whose first column is an integer.
  int64_t count(const std::string& sql) const {
    auto session = value_of(storage_->sql_session());
    auto rows = value_of(session->query(sql, {}));
    return rows.at(0).at(0).integer;
  }

  std::string schema_;
  std::optional<storage::PostgresStorage> pg_;
  std::optional<storage::Storage> storage_;
};

// These lists are spelled out here rather than taken from the store, so that a column added,
// dropped or moved there shows up as a text mismatch.
const std::string kRunColumns =
    "id, definition_id, params, state, started_at, completed_at, error, parent_run_id, parent_node_name, created_at, "
    "traceparent, tracestate";
// The same twelve columns with the run table's alias, for the listings that join the definitions.
const std::string kRunColumnsR =
    "r.id, r.definition_id, r.params, r.state, r.started_at, r.completed_at, r.error, r.parent_run_id, "
    "r.parent_node_name, r.created_at, r.traceparent, r.tracestate";
// Serves both the SELECT and the INSERT texts; its fourteen names match $1 to $14 in the insert
// expected below.
const std::string kNodeColumns =
    "id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, completed_at, error, "
    "compensation_job_id, compensation_started_at, compensation_completed_at, compensation_error";

TEST_F(PostgresWorkflowStoreTest, StatementsGoOutWithTheirPlaceholdersNumberedInOrder) {
  // Opened, and its run inserted, before any recording starts, so each case sees only the
  // statements of its own call.
  const WorkflowStore s = store();
  ok(s.insert_workflow_run(run_record("r1")));
  // The namespace is bound twice, once for the NULL test and once for the comparison, so it takes
  // two numbers. The cast gives the server a type for a parameter that is otherwise only tested
  // for NULL. In the cursor case {5, "x"}, a run created at 4 follows, and so does one created at
  // 5 with id "w", while "y" at 5 does not; the timestamp therefore takes two numbers as well.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { value_of(s.get_workflow_run("r1")); },
       "SELECT " + kRunColumns + " FROM workflow_runs WHERE id = $1 AND (CAST($2 AS TEXT) IS NULL OR namespace = $3)"},
      {[&] { value_of(s.list_workflow_runs("wf", WorkflowRunState::Running, 10, 5)); },
       "SELECT " + kRunColumnsR +
           " FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id WHERE d.name = $1 AND "
           "r.state = $2 AND (CAST($3 AS TEXT) IS NULL OR r.namespace = $4) ORDER BY r.created_at DESC LIMIT $5 "
           "OFFSET $6"},
      {[&] { value_of(s.list_workflow_runs_after("wf", WorkflowRunState::Running, 10, RunCursor{5, "x"})); },
       "SELECT " + kRunColumnsR +
           " FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id WHERE d.name = $1 AND "
           "r.state = $2 AND (CAST($3 AS TEXT) IS NULL OR r.namespace = $4) AND (r.created_at < $5 OR "
           "(r.created_at = $6 AND r.id < $7)) ORDER BY r.created_at DESC, r.id DESC LIMIT $8"},
      {[&] { value_of(s.get_workflow_nodes_by_prefix("r1", "a_b[")); },
       "SELECT " + kNodeColumns + " FROM workflow_nodes WHERE run_id = $1 AND substr(node_name, 1, length($2)) = $3"},
      {[&] { (void)s.set_workflow_node_compensation_job("r1", "missing", "j", 5); },
       "UPDATE workflow_nodes SET status = 'compensating', compensation_job_id = $1, compensation_started_at = $2 "
       "WHERE run_id = $3 AND node_name = $4"},
      {[&] { value_of(s.finish_fan_out_parent("r1", "p", FanOutOutcome::Failed, std::nullopt, 5)); },
       "UPDATE workflow_nodes SET status = 'failed', error = $1 WHERE run_id = $2 AND node_name = $3 AND status NOT "
       "IN ('completed', 'failed', 'skipped', 'cache_hit')"},
  };
  // The one-element list also proves that an unscoped store sends nothing else, neither a guard
  // nor a BEGIN.
  for (const auto& [call, text] : cases) EXPECT_EQ(sent_by(call), std::vector<std::string>{text});
}

// Regression: under an unescaped LIKE, PostgreSQL's escape character (the
// backslash) made the prefix of a parent named a\b match the children of ab
// and miss its own.
TEST_F(PostgresWorkflowStoreTest, ABackslashInAParentsNameIsAByteLikeAnyOther) {
  const WorkflowStore s = store();
  ok(s.insert_workflow_run(run_record("r1")));
  ok(s.insert_workflow_nodes({node_record("r1", "a\\b[0]"), node_record("r1", "ab[0]"), node_record("r1", "a\\[0]")}));
  // In C++ source "a\\b[" is the four bytes a\b[. The last prefix ends in the backslash itself and
  // must find both names that go on from there.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\\b[", {"a\\b[0]"}}, {"ab[", {"ab[0]"}}, {"a\\[", {"a\\[0]"}}, {"a\\", {"a\\[0]", "a\\b[0]"}}};
  for (const auto& [prefix, want] : cases) {
    std::vector<std::string> got;
    for (const WorkflowNode& n : value_of(s.get_workflow_nodes_by_prefix("r1", prefix))) got.push_back(n.node_name);
    // Only the result is sorted, so each expected list must already be in byte order: "a\[0]"
    // comes before "a\b[0]" because '[' is less than 'b'.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << prefix;
  }
}

TEST_F(PostgresWorkflowStoreTest, AScopedNodeUpdateOfAnotherNamespacesRunSendsTheGuardAlone) {
  ok(store("ns-b").insert_workflow_run(run_record("theirs")));
  const WorkflowStore mine = store("ns-a");
  ok(mine.insert_workflow_run(run_record("mine")));
  ok(mine.insert_workflow_node(node_record("mine", "a")));
  const std::string guard = "SELECT COUNT(*) AS n FROM workflow_runs WHERE id = $1 AND namespace = $2";
  const std::string update = "UPDATE workflow_nodes SET job_id = $1 WHERE run_id = $2 AND node_name = $3";

  Status refused;
  // The guard counts no run "theirs" in "ns-a", so the UPDATE is never sent. The refusal reads the
  // same as for a missing node and does not tell the caller that the run exists elsewhere.
  EXPECT_EQ(sent_by([&] { refused = mine.set_workflow_node_job("theirs", "a", "j1"); }),
            std::vector<std::string>{guard});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "node 'a' not found in workflow run theirs");

  // Its own run, an unknown node: the UPDATE goes out and changes nothing.
  EXPECT_EQ(sent_by([&] { refused = mine.set_workflow_node_job("mine", "zz", "j1"); }),
            (std::vector<std::string>{guard, update}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "node 'zz' not found in workflow run mine");
  // Neither refused update may have tied a job to a node, not even to "a" of the store's own run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_nodes WHERE job_id IS NOT NULL"), 0);
}

TEST_F(PostgresWorkflowStoreTest, AScopedStoreOnAPoolOfOneConnectionNeverWaitsForItself) {
  // The guard gives its connection back before the statement takes one; a
  // guard that held it would leave the statement waiting out the pool's
  // checkout time-out.
  const storage::Storage one = other_storage(1);
  const WorkflowStore s = value_of(WorkflowStore::open(one, std::string("ns"), false));
  ok(s.insert_workflow_run(run_record("r1")));
  WorkflowRun child = run_record("r2");
  child.parent_run_id = "r1";
  ok(s.insert_workflow_run(child));
  // The parent is stored as running because finishing it changes only a node that is not yet
  // completed, failed, skipped or a cache hit.
  ok(s.insert_workflow_nodes({node_record("r1", "p", S::Running), node_record("r2", "a")}));
  ok(s.set_workflow_node_running("r2", "a", 7));
  EXPECT_TRUE(value_of(s.finish_fan_out_parent("r1", "p", FanOutOutcome::Succeeded, std::nullopt, 8)));
  EXPECT_EQ(value_of(s.get_workflow_node("r2", "a"))->status, S::Running);
  EXPECT_EQ(value_of(s.get_child_workflow_runs("r1")).size(), 1u);
}

TEST_F(PostgresWorkflowStoreTest, ANodeListIsOneTransactionAndAFailureAnywhereLeavesNoRow) {
  const WorkflowStore s = store();
  ok(s.insert_workflow_run(run_record("r1")));
  const std::vector<WorkflowNode> three = {node_record("r1", "p[0]"), node_record("r1", "p[1]"),
                                           node_record("r1", "p[2]")};
  const std::string insert = squeezed("INSERT INTO workflow_nodes (" + kNodeColumns +
                                      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)");
  // An empty list still opens and commits a transaction, with no insert between the two.
  EXPECT_EQ(sent_by([&] { ok(s.insert_workflow_nodes({})); }), (std::vector<std::string>{"BEGIN", "COMMIT"}));

  struct Case {
    std::vector<std::pair<std::string, int>> faults;
    std::string error;  // what the call returns
  };
  const std::vector<Case> cases = {
      // The third insert fails: that insert's error, after a ROLLBACK.
      {{{"INSERT INTO workflow_nodes", 3}}, "storage error: injected: INSERT INTO workflow_nodes"},
      // The ROLLBACK fails as well: its error instead, and the connection is
      // closed rather than reused (the server drops the transaction with it).
      {{{"INSERT INTO workflow_nodes", 2}, {"ROLLBACK", 1}}, "storage error: injected: ROLLBACK"},
      // Every insert ran and the COMMIT fails.
      {{{"COMMIT", 1}}, "storage error: injected: COMMIT"},
  };
  for (const Case& c : cases) {
    fail_at(c.faults);
    Status out = s.insert_workflow_nodes(three);
    // The hook comes off before the checks, so that the count and the next case start with
    // statements that go through.
    pg_->set_fault_hook(nullptr);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message(), c.error);
    // In the first two cases earlier inserts had already run when the fault came, and in the last
    // one all three had, so a zero here means that work was undone and not merely never begun.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_nodes"), 0) << c.error;
  }
  // The same three records go in now. That would fail on a duplicate if any case had left a row
  // behind, and it shows that the pool still works after the failed ROLLBACK.
  EXPECT_EQ(sent_by([&] { ok(s.insert_workflow_nodes(three)); }),
            (std::vector<std::string>{"BEGIN", insert, insert, insert, "COMMIT"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_nodes"), 3);
}

// Regression: a node's job whose COMMIT went out on a connection cut before
// its answer failed create_node_job (create_deferred_job) with a plain
// "server closed the connection unexpectedly", though the job and its tie
// were stored.
TEST_F(PostgresWorkflowStoreTest, ANodeJobWhoseCommitWasNotAnsweredNamesTheJobThatMayHaveBeenStored) {
  const WorkflowStore s = store();
  ok(s.insert_workflow_run(run_record("r1")));
  ok(s.insert_workflow_node(node_record("r1", "n")));
  NewJob job;
  job.queue = "q";
  job.task_name = "t";
  job.timeout_ms = 1000;
  job.unique_key = "workflow-node:r1:n";
  job.metadata = R"({"workflow_node_name":"n","workflow_run_id":"r1"})";
  // Unlike the faults of fail_at, this one lets the COMMIT reach the server and cuts the
  // connection before the answer. The client cannot know the outcome, while the server goes on to
  // store the job.
  pg_->set_fault_hook([](std::string_view sql) -> std::optional<storage::postgres::Fault> {
    if (sql == "COMMIT") return storage::postgres::CutAfterSend{};
    return std::nullopt;
  });
  auto tie = s.create_node_job("r1", "n", job);
  pg_->set_fault_hook(nullptr);
  ASSERT_FALSE(tie);
  EXPECT_TRUE(tie.error().store_unavailable()) << tie.error().message();
  // The server ran the COMMIT: the node names its job, and the error names it.
  std::optional<std::string> tied;
  // The call can return before the server has finished the COMMIT, so the node is read again until
  // its job shows. The 199 pauses of 50 ms add up to about ten seconds before the test gives up.
  for (int i = 0; i < 200 && !tied; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto node = value_of(s.get_workflow_node("r1", "n"));
    if (node) tied = node->job_id;
  }
  ASSERT_TRUE(tied);
  EXPECT_TRUE(tie.error().message().ends_with(
      ": no answer to the enqueue of job " + *tied +
      ", which may have been stored; look it up by its id before enqueueing it again (an enqueue with a "
      "unique_key is safe to repeat)"))
      << tie.error().message();
  // Asked again, the node's job is the one stored.
  const NodeJobTie again = value_of(s.create_node_job("r1", "n", job));
  // Repeating the call creates no second job: it reports the tie already stored and the same id.
  EXPECT_TRUE(again.already_tied);
  EXPECT_EQ(again.job_id, *tied);
}

TEST_F(PostgresWorkflowStoreTest, InsideACallersTransactionTheListIsASavepointTheCallerCommits) {
  ok(store().insert_workflow_run(run_record("r1")));
  auto session = value_of(storage_->sql_session());
  ok(session->begin());
  const storage::SqlParam params[] = {storage::SqlParam::text("r0"), storage::SqlParam::text("d0"),
                                      storage::SqlParam::int64(1)};
  value_of(session->execute("INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ($1, $2, $3)", params));
  // A duplicate in the list: the batch undoes itself, the caller's row stays.
  std::vector<std::string> sent = sent_by([&] {
    Status dup = sql_common::SqlWorkflowStore::insert_nodes_tx(
        *session, std::vector<WorkflowNode>{node_record("r1", "a"), node_record("r1", "a")});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().db_kind(), DbErrorKind::UniqueViolation);
  });
  // The five are the SAVEPOINT, the two inserts, of which the second clashes, the ROLLBACK TO and
  // the RELEASE. PostgreSQL refuses further statements in a transaction after an error until it is
  // rolled back to a savepoint, so without the ROLLBACK TO the caller's later insert would fail.
  // The RELEASE is needed because rolling back to a savepoint leaves it defined.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], "SAVEPOINT orvane_sp_2");
  EXPECT_EQ(sent[3], "ROLLBACK TO SAVEPOINT orvane_sp_2");
  EXPECT_EQ(sent[4], "RELEASE SAVEPOINT orvane_sp_2");
  ok(sql_common::SqlWorkflowStore::insert_nodes_tx(*session, std::vector<WorkflowNode>{node_record("r1", "b")}));
  ok(session->commit());
  session.reset();
  // The caller's own row was written before the failed batch and survives it; the one node counted
  // below is "b".
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_runs WHERE id = 'r0'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_nodes"), 1);
}

TEST_F(PostgresWorkflowStoreTest, ASessionDroppedInsideItsTransactionRollsItBack) {
  // The three ways a session can be inside a transaction when it is dropped: its own begin, a
  // savepoint on top of that, and a BEGIN sent as ordinary text, which a session that tracked only
  // its own begin() calls would miss.
  enum class Opened { Begin, Savepoint, PlainStatement };
  for (Opened opened : {Opened::Begin, Opened::Savepoint, Opened::PlainStatement}) {
    {
      auto session = value_of(storage_->sql_session());
      EXPECT_FALSE(session->savepoint_open());  // none outside a transaction
      if (opened == Opened::PlainStatement) {
        value_of(session->execute("BEGIN", {}));
      } else {
        ok(session->begin());
      }
      if (opened == Opened::Savepoint) ok(session->savepoint_open());
      value_of(session->execute("INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ('x', 'd', 1)", {}));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_runs"), 0) << static_cast<int>(opened);
    // Every connection of the pool takes a fresh transaction again.
    std::vector<std::unique_ptr<storage::SqlSession>> all;
    // All four sessions are held at the same time, so the pool must hand out each of its
    // connections, the one used above included. Taking and returning them one by one could yield
    // the same connection four times.
    for (int i = 0; i < 4; ++i) {
      all.push_back(value_of(storage_->sql_session()));
      EXPECT_FALSE(all.back()->in_transaction());
      // Inside the old transaction its uncommitted row would show.
      auto rows = value_of(all.back()->query("SELECT COUNT(*) FROM workflow_runs", {}));
      EXPECT_EQ(rows.at(0).at(0).integer, 0) << "a connection handed out inside an old transaction";
    }
  }
}

TEST_F(PostgresWorkflowStoreTest, RowsThatDoNotFitTheirRecordFailTheReadAsDatabaseErrors) {
  const WorkflowStore s = store();
  ok(s.insert_workflow_run(run_record("r1")));
  ok(s.insert_workflow_node(node_record("r1", "caf\xc3\xa9")));
  auto session = value_of(storage_->sql_session());
  value_of(session->execute("ALTER TABLE workflow_runs ALTER COLUMN created_at DROP NOT NULL", {}));
  value_of(session->execute("UPDATE workflow_runs SET created_at = NULL", {}));
  // The column is widened first because a PostgreSQL integer could not hold the value stored next.
  // 4294967296 is 2 to the power of 32, so a read that kept only the low 32 bits would give 0 and
  // hide the problem.
  value_of(session->execute("ALTER TABLE workflow_nodes ALTER COLUMN fan_out_count TYPE bigint", {}));
  value_of(session->execute("UPDATE workflow_nodes SET fan_out_count = 4294967296", {}));
  session.reset();

  auto run = s.get_workflow_run("r1");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code(), ErrorCode::Database);
  EXPECT_EQ(run.error().message(), "storage error: column created_at is NULL");
  auto nodes = s.get_workflow_nodes("r1");
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().code(), ErrorCode::Database);
  EXPECT_EQ(nodes.error().message(),
            "storage error: column fan_out_count holds 4294967296, which does not fit 32 bits");
}

TEST_F(PostgresWorkflowStoreTest, TextThatArrivesNotAsUtf8IsRefusedRatherThanReadAsSomethingElse) {
  const WorkflowStore s = store();
  ok(s.insert_workflow_run(run_record("r1")));
  ok(s.insert_workflow_node(node_record("r1", "caf\xc3\xa9")));
  auto session = value_of(storage_->sql_session());
  // A session whose client encoding is not UTF-8 gets "café" as Latin-1.
  value_of(session->execute("SET client_encoding TO 'LATIN1'", {}));
  // In Latin-1 the last letter arrives as the single byte E9, which is not valid UTF-8 by itself.
  // The result is checked only after the reset, so that the connection does not go back to the
  // pool with the changed encoding if an assertion fails.
  auto rows = session->query("SELECT node_name FROM workflow_nodes", {});
  value_of(session->execute("RESET client_encoding", {}));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code(), ErrorCode::Database);
  EXPECT_EQ(rows.error().message(), "storage error: column node_name holds text that is not UTF-8");
}

TEST_F(PostgresWorkflowStoreTest, OfFinishersOnConnectionsOfTheirOwnExactlyOneWinsAndItsWriteStays) {
  // Every finisher has a pool of its own, so the UPDATEs reach the server at
  // once on distinct connections and meet on the row lock.
  constexpr int kFinishers = 6;
  constexpr int kParents = 8;
  std::vector<storage::Storage> handles;
  std::vector<WorkflowStore> stores;
  for (int t = 0; t < kFinishers; ++t) {
    handles.push_back(other_storage(1));
    stores.push_back(value_of(WorkflowStore::open(handles.back(), std::string("ns"), false)));
  }
  ok(stores[0].insert_workflow_run(run_record("r1")));
  for (int p = 0; p < kParents; ++p)
    ok(stores[0].insert_workflow_node(node_record("r1", fmt::format("p{}", p), S::Running)));

  for (int p = 0; p < kParents; ++p) {
    const std::string name = fmt::format("p{}", p);
    // Made anew for each parent, like the two counters and the barrier, so every round is a race
    // of its own.
    std::atomic<int> winner = -1;
    std::atomic<int> wins = 0;
    std::atomic<int> errors = 0;
    std::barrier start(kFinishers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kFinishers; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const FanOutOutcome outcome = t % 2 == 0 ? FanOutOutcome::Succeeded : FanOutOutcome::Failed;
        // The loser's UPDATE waits for the row lock, then checks its status condition again on the
        // changed row, matches nothing and reports false. Each finisher passes its own text and
        // time, so the row shows whose write stayed: finisher 4 completes it at 104, finisher 3
        // fails it with "child of 3 failed".
        auto won = stores[t].finish_fan_out_parent("r1", name, outcome, fmt::format("child of {} failed", t), 100 + t);
        if (!won) {
          errors.fetch_add(1);
        } else if (*won) {
          wins.fetch_add(1);
          winner.store(t);
        }
      });
    }
    // The threads only count; the checks wait until all have been joined, when the counters are
    // final.
    for (auto& th : threads) th.join();
    ASSERT_EQ(errors.load(), 0) << name;
    ASSERT_EQ(wins.load(), 1) << name;
    const int t = winner.load();
    const WorkflowNode n = *value_of(stores[0].get_workflow_node("r1", name));
    if (t % 2 == 0) {
      EXPECT_EQ(n.status, S::Completed) << name;
      EXPECT_EQ(n.completed_at, 100 + t) << name;
      // Every finisher passes an error text, but a successful outcome must not store it. In the
      // same way a failed one must leave completed_at empty.
      EXPECT_EQ(n.error, std::nullopt) << name;
    } else {
      EXPECT_EQ(n.status, S::Failed) << name;
      EXPECT_EQ(n.error, fmt::format("child of {} failed", t)) << name;
      EXPECT_EQ(n.completed_at, std::nullopt) << name;
    }
  }
}

}  // namespace
}  // namespace orvane::workflows::testing
