// The workflow schema on every store: the six migrations under their own
// ledger, applied when a store opens with migration on or by migrate, and
// the upgrade of a database whose node table predates the compensation
// columns.
#include <gtest/gtest.h>

#include "workflows/migrations/workflow_migrations.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

// The zero-padded numbers make text order equal to application order, so this one list serves both
// the migration result and the sorted ledger.
const std::vector<std::string> kVersions = {"0001_workflow_initial",           "0002_workflow_indexes",
                                            "0003_workflow_run_namespace",     "0004_workflow_drop_fan_in_data",
                                            "0005_workflow_run_trace_context", "0006_workflow_fan_out_settled"};

// Whether `sql` runs on a session of the backend.
bool runs(const WorkflowBackend& b, const std::string& sql) {
  // A session that cannot be opened counts as not running. The rows are dropped, because only
  // acceptance of the statement matters; an empty table still gives true.
  auto session = b.storage().sql_session();
  return session && (*session)->query(sql, {}).has_value();
}

using WorkflowSchema = WorkflowStoreTest;

// migrate_schema takes the storage itself, so no store is opened before it. The returned list is
// checked first, then the ledger rows, since either could be wrong alone.
TEST_P(WorkflowSchema, MigrateAppliesTheSixVersionsInOrderOnceUnderTheirOwnLedger) {
  auto applied = WorkflowStore::migrate_schema(backend().storage());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, kVersions);
  std::vector<std::string> recorded;
  for (const auto& row : backend().query("SELECT version FROM workflow_schema_migrations ORDER BY version"))
    recorded.push_back(row.at(0));
  EXPECT_EQ(recorded, kVersions);
  // The core ledger holds no workflow version.
  EXPECT_EQ(backend().scalar("SELECT COUNT(*) FROM schema_migrations WHERE version LIKE '%workflow%'"), "0");

  // The false argument opens the store without migrating, so the empty list comes from this
  // migrate call finding all six versions already recorded.
  auto again = backend().store(std::nullopt, false).migrate();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
}

TEST_P(WorkflowSchema, OpeningWithMigrationBuildsTheFinalShapes) {
  // Called only for its effect on the schema; the returned store is dropped.
  backend().store();
  EXPECT_EQ(backend().scalar("SELECT COUNT(*) FROM workflow_schema_migrations"), "6");
  // Naming every column turns a missing one into a failed query, even while the table holds no
  // rows.
  EXPECT_TRUE(
      runs(backend(), "SELECT id, name, version, dag_data, step_metadata, created_at FROM workflow_definitions"));
  EXPECT_TRUE(runs(backend(),
                   "SELECT id, definition_id, params, state, started_at, completed_at, error, parent_run_id, "
                   "parent_node_name, created_at, namespace, traceparent, tracestate FROM workflow_runs"));
  EXPECT_TRUE(runs(backend(),
                   "SELECT id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, "
                   "completed_at, error, compensation_job_id, compensation_started_at, compensation_completed_at, "
                   "compensation_error, fan_out_settled FROM workflow_nodes"));
  // The first version's column must be gone in the end, so here a failing query is the expected
  // outcome.
  EXPECT_FALSE(runs(backend(), "SELECT fan_in_data FROM workflow_nodes"));
}

TEST_P(WorkflowSchema, WithoutMigrationTheTablesDoNotExistAndOperationsFail) {
  const WorkflowStore store = backend().store(std::nullopt, false);
  EXPECT_FALSE(runs(backend(), "SELECT id FROM workflow_runs"));
  // The Result itself is tested, not the optional within it: a missing table is an error, whereas
  // an unknown run in a migrated store reads as success with no value.
  EXPECT_FALSE(store.get_workflow_run("r"));
}

TEST_P(WorkflowSchema, ANodeTableWithoutCompensationColumnsGainsThem) {
  // Tables of an older build, no ledger rows.
  backend().exec(
      "CREATE TABLE workflow_nodes (id TEXT NOT NULL PRIMARY KEY, run_id TEXT NOT NULL, node_name TEXT NOT NULL, "
      "job_id TEXT, status TEXT NOT NULL DEFAULT 'pending', result_hash TEXT, fan_out_count INTEGER, fan_in_data "
      "TEXT, started_at BIGINT, completed_at BIGINT, error TEXT)");
  // A row written before the upgrade shows that the migrations alter the existing table in place
  // rather than rebuild it empty.
  backend().exec("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n1', 'r1', 'a')");
  auto applied = WorkflowStore::migrate_schema(backend().storage());
  ASSERT_TRUE(applied) << applied.error().message();
  // With no ledger rows all six versions run, so the first one has to accept a node table that
  // already exists and still be reported as applied.
  EXPECT_EQ(*applied, kVersions);
  // This checks two things at once: the query fails if the column was not added, and a count of 1
  // means the old row survived with NULL in it.
  EXPECT_EQ(backend().scalar("SELECT COUNT(*) FROM workflow_nodes WHERE compensation_error IS NULL"), "1");
  EXPECT_FALSE(runs(backend(), "SELECT fan_in_data FROM workflow_nodes"));
}

TEST_P(WorkflowSchema, AColumnOfALaterVersionAlreadyPresentIsForgiven) {
  // The namespace column is already here while traceparent and tracestate are not, so one version
  // meets a column it would add and a later one still has work to do.
  backend().exec(
      "CREATE TABLE workflow_runs (id TEXT NOT NULL PRIMARY KEY, definition_id TEXT NOT NULL, params TEXT, state "
      "TEXT NOT NULL DEFAULT 'pending', started_at BIGINT, completed_at BIGINT, error TEXT, parent_run_id TEXT, "
      "parent_node_name TEXT, created_at BIGINT NOT NULL, namespace TEXT)");
  auto applied = WorkflowStore::migrate_schema(backend().storage());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, kVersions);
}

// Limited to the SQL backends because the tests send SQL text and read the ledger tables directly.
ORVANE_WORKFLOW_SUITE_ON(WorkflowSchema, sql_workflow_backends());

}  // namespace
}  // namespace orvane::workflows::testing
