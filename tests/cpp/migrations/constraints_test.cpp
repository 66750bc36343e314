// What the migrated schema accepts and refuses, and the defaults it fills, on
// both engines: keys, NOT NULL columns, and the namespace-aware unique indexes.
#include <gtest/gtest.h>

#include "migrations/test_db.hpp"

namespace orvane::migrations::testing {
namespace {

// Migrates a database and then probes the resulting schema with plain SQL, once per engine. One
// test runs a table of inserts, each with the rows it needs beforehand, and checks whether the
// engine accepts or refuses the last one. The other inserts rows that name few columns and reads
// back what the schema filled in. The boolean parameter picks the engine and also the spelling of
// binary literals, so the same statements can serve both. The fixture builds and migrates its
// database before each test.
class MigratedSchema : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = make_db(GetParam());
    auto r = db_->run(core_migrations());
    // A failed migration ends the setup with its message, since the checks that follow would mean
    // nothing without the schema.
    ASSERT_TRUE(r) << r.error().message();
  }
  // A one-byte binary literal with the value zero. The engines spell it differently: the first
  // form is for Postgres, the second for SQLite.
  std::string blob() const { return GetParam() ? "'\\x00'::bytea" : "x'00'"; }
  std::unique_ptr<TestDb> db_;
};

// Builds an insert into jobs with the required columns. The extra strings are pasted in as they
// are, so each must begin with a comma and both must list the same number of items: `, unique_key`
// with `, 'k'` ends the column list with unique_key and the values with 'k'. PAYLOAD is a
// placeholder that the test swaps for a literal before running the statement.
std::string job(const std::string& id, const std::string& extra_cols = "", const std::string& extra_vals = "") {
  return "INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at" + extra_cols + ") VALUES ('" + id +
         "', 't', PAYLOAD, 1, 1" + extra_vals + ")";
}

TEST_P(MigratedSchema, AcceptsAndRefusesRowsAsTheSchemaDeclares) {
  struct Case {
    const char* what;
    std::vector<std::string> setup;  // each must succeed
    // The one statement under test; it may hold the PAYLOAD placeholder, as may the setup
    // statements.
    std::string statement;
    bool accepted;
  };
  // A unique key blocks a second job while the first has status 0, the default, or 1, and is free
  // again at status 2. Rows without a namespace must clash with each other, though a plain unique
  // index treats NULLs as distinct. They must also stay apart from rows in the empty namespace, so
  // NULL and '' can't be folded into one value by the index.
  const std::vector<Case> cases = {
      {"job without task_name",
       {},
       "INSERT INTO jobs (id, payload, created_at, scheduled_at) VALUES ('a', PAYLOAD, 1, 1)",
       false},
      {"job without id",
       {},
       "INSERT INTO jobs (task_name, payload, created_at, scheduled_at) VALUES ('t', PAYLOAD, 1, 1)",
       false},
      {"job without queue", {}, job("a"), true},
      {"dead letter without queue",
       {},
       "INSERT INTO dead_letter (id, original_job_id, task_name, payload, retry_count, failed_at) VALUES ('d', 'a', "
       "'t', PAYLOAD, 0, 1)",
       false},
      {"duplicate dependency rows",
       {"INSERT INTO job_dependencies VALUES ('1', 'a', 'b')"},
       "INSERT INTO job_dependencies VALUES ('2', 'a', 'b')",
       true},
      {"second claim of one job",
       {"INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('a', 'w', 1)"},
       "INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('a', 'w2', 2)",
       false},
      {"same subscription twice",
       {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'x', 1)"},
       "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'y', 2)",
       false},
      {"same subscription name under another topic",
       {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'x', 1)"},
       "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('u', 's', 'x', 1)",
       true},
      {"periodic task without next_run",
       {},
       "INSERT INTO periodic_tasks (name, task_name, cron_expr) VALUES ('p', 't', '* * * * *')",
       false},
      {"unique key held by a pending job without namespace",
       {job("a", ", unique_key", ", 'k'")},
       job("b", ", unique_key", ", 'k'"),
       false},
      {"unique key held by a running job",
       {job("a", ", unique_key, status", ", 'k', 1")},
       job("b", ", unique_key", ", 'k'"),
       false},
      {"unique key in two namespaces",
       {job("a", ", unique_key, namespace", ", 'k', 'n1'")},
       job("b", ", unique_key, namespace", ", 'k', 'n2'"),
       true},
      {"unique key without namespace and in the empty namespace",
       {job("a", ", unique_key", ", 'k'")},
       job("b", ", unique_key, namespace", ", 'k', ''"),
       true},
      {"unique key of a completed job",
       {job("a", ", unique_key, status", ", 'k', 2")},
       job("b", ", unique_key", ", 'k'"),
       true},
      {"many jobs without unique key", {job("a"), job("b")}, job("c"), true},
      {"periodic task name twice without namespace",
       {"INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('p', 't', 'c', 1)"},
       "INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('p', 't', 'c', 2)",
       false},
      {"periodic task name in two namespaces",
       {"INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run, namespace) VALUES ('p', 't', 'c', 1, 'a')"},
       "INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run, namespace) VALUES ('p', 't', 'c', 1, 'b')",
       true},
      {"queue state without namespace and in the empty namespace",
       {"INSERT INTO queue_state (queue_name) VALUES ('q')"},
       "INSERT INTO queue_state (queue_name, namespace) VALUES ('q', '')",
       true},
      {"queue state twice without namespace",
       {"INSERT INTO queue_state (queue_name) VALUES ('q')"},
       "INSERT INTO queue_state (queue_name) VALUES ('q')",
       false},
      {"two steps at one position of a job",
       {"INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('1', 'j', 'a', 0, 1)"},
       "INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('2', 'j', 'b', 0, 1)",
       false},
      {"two steps under one key of a job",
       {"INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('1', 'j', 'a', 0, 1)"},
       "INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('2', 'j', 'a', 1, 1)",
       false},
      {"same step position under another job",
       {"INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('1', 'j', 'a', 0, 1)"},
       "INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('2', 'k', 'a', 0, 1)",
       true},
      {"delivery twice",
       {"INSERT INTO topic_deliveries (topic, subscription_name, message_id) VALUES ('t', 's', 'm')"},
       "INSERT INTO topic_deliveries (topic, subscription_name, message_id) VALUES ('t', 's', 'm')",
       false},
      {"topic message without payload",
       {},
       "INSERT INTO topic_messages (id, topic, created_at) VALUES ('m', 't', 1)",
       false},
      {"audit record without principal",
       {},
       "INSERT INTO audit_log (id, namespace, at_ms, token_id, operation, outcome) VALUES ('a', 'n', 1, 't', 'o', "
       "'ok')",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in a transaction that is rolled back, so the cases
    // share one migrated database without seeing each other's rows.
    TestDb* fresh = db_.get();
    // Postgres refuses further statements in a transaction once one has failed, so the statement
    // that may be refused has to come last, with just the rollback after it.
    fresh->exec("BEGIN");
    auto subst = [&](std::string s) {
      // Replaces each occurrence, 7 being the length of the word. The search starts from the
      // beginning every time and ends because the literal put in does not contain the word itself.
      for (size_t p = s.find("PAYLOAD"); p != std::string::npos; p = s.find("PAYLOAD")) s.replace(p, 7, blob());
      return s;
    };
    for (const auto& s : c.setup) fresh->exec(subst(s));
    // Returns the error text, or nothing on success, so a refusal is a result to compare and not a
    // failure of the test.
    auto err = fresh->try_exec(subst(c.statement));
    // A mismatch is recorded without leaving the loop, so the rollback below still runs and the
    // next case starts from the same state.
    EXPECT_EQ(!err.has_value(), c.accepted) << (err ? *err : "accepted");
    fresh->exec("ROLLBACK");
  }
}

// Each table gets a single row, so the queries further down need no WHERE clause to find it.
// Columns with a default are left out of the inserts on purpose: naming one here would make its
// check pass whatever the schema declares.
TEST_P(MigratedSchema, MinimalRowsReadTheDeclaredDefaults) {
  const std::string payload = blob();
  db_->exec("INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at) VALUES ('j', 't', " + payload +
            ", 1, 1)");
  db_->exec("INSERT INTO circuit_breakers (task_name) VALUES ('t')");
  db_->exec("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w', 1)");
  db_->exec("INSERT INTO topic_deliveries (topic, subscription_name, message_id) VALUES ('t', 's', 'm')");
  db_->exec("INSERT INTO topics (name, created_at) VALUES ('t', 1)");
  db_->exec("INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('1', 'j', 'a', 0, 1)");
  db_->exec(
      "INSERT INTO audit_log (id, namespace, at_ms, token_id, principal, operation, outcome) "
      "VALUES ('a', 'n', 1, 't', 'p', 'o', 'ok')");
  db_->exec(
      "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'x', 1)");
  db_->exec("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) VALUES ('m', 't', 'j', 1, 1)");
  db_->exec("INSERT INTO task_logs (id, job_id, task_name, message, logged_at) VALUES ('l', 'j', 't', 'hi', 1)");
  db_->exec("INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('p', 't', 'c', 1)");
  db_->exec("INSERT INTO queue_state (queue_name) VALUES ('q')");

  // Each pair is a query and the text it must give on both engines, numbers included. The coalesce
  // calls make NULL visible: a job has no namespace by default, and a subscription has no
  // priority, which is not the same as the priority 0 of a job. The sum over three delivery
  // columns would be NULL if one of them were, so 0 also shows that each has a value.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"SELECT queue FROM jobs", "default"},
      {"SELECT status FROM jobs", "0"},
      {"SELECT priority FROM jobs", "0"},
      {"SELECT retry_count FROM jobs", "0"},
      {"SELECT max_retries FROM jobs", "3"},
      {"SELECT timeout_ms FROM jobs", "300000"},
      {"SELECT cancel_requested FROM jobs", "0"},
      {"SELECT has_deps FROM jobs", "0"},
      {"SELECT coalesce(namespace, 'NULL') FROM jobs", "NULL"},
      {"SELECT threshold FROM circuit_breakers", "5"},
      {"SELECT window_ms FROM circuit_breakers", "60000"},
      {"SELECT cooldown_ms FROM circuit_breakers", "300000"},
      {"SELECT half_open_success_rate FROM circuit_breakers", "0.8"},
      {"SELECT half_open_max_probes FROM circuit_breakers", "5"},
      {"SELECT queues FROM workers", "default"},
      {"SELECT status FROM workers", "active"},
      {"SELECT threads FROM workers", "0"},
      {"SELECT acked FROM topic_deliveries", "0"},
      {"SELECT attempts + lease_expires_at + delivered_at FROM topic_deliveries", "0"},
      {"SELECT mode FROM topics", "log"},
      {"SELECT kind FROM job_steps", "run"},
      {"SELECT result_len FROM job_steps", "0"},
      {"SELECT principal_kind FROM audit_log", "token"},
      {"SELECT access FROM audit_log", "write"},
      {"SELECT mode FROM topic_subscriptions", "fanout"},
      {"SELECT queue FROM topic_subscriptions", "default"},
      {"SELECT active FROM topic_subscriptions", "1"},
      {"SELECT durable FROM topic_subscriptions", "1"},
      {"SELECT coalesce(priority, -1) FROM topic_subscriptions", "-1"},
      {"SELECT memory_bytes FROM task_metrics", "0"},
      {"SELECT succeeded FROM task_metrics", "1"},
      {"SELECT level FROM task_logs", "info"},
      {"SELECT enabled FROM periodic_tasks", "1"},
      {"SELECT queue FROM periodic_tasks", "default"},
      {"SELECT paused FROM queue_state", "0"},
  };
  // Uses EXPECT, so one wrong default does not hide the others; the query is printed to tell which
  // one it was.
  for (const auto& [sql, value] : reads) EXPECT_EQ(db_->flag(sql), value) << sql;
}

// False runs the suite on SQLite and true on Postgres. The generator turns the parameter into a
// readable suffix for the test names, and has to agree with the way the fixture reads it.
INSTANTIATE_TEST_SUITE_P(Engines, MigratedSchema, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace orvane::migrations::testing
