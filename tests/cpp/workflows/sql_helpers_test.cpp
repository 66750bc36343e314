// The SQL stores' helpers: placeholder numbering, the workflow error texts,
// and the conversion of rows into records.
#include <gtest/gtest.h>

#include "workflows/errors.hpp"
#include "workflows/sql_common/placeholders.hpp"
#include "workflows/sql_common/rows.hpp"
#include "workflows/sql_common/statements.hpp"

namespace orvane::workflows {
namespace {

using storage::SqlCell;
using storage::SqlRow;

// Each helper fills only the slot that belongs to its kind and leaves the others at zero or empty.
SqlCell text(std::string s) { return {SqlCell::Kind::Text, 0, 0, std::move(s)}; }
SqlCell integer(int64_t v) { return {SqlCell::Kind::Integer, v, 0, {}}; }
// A default cell stands for NULL, which is why a row created by size alone, such as SqlRow
// node(14), starts with NULL in every column.
SqlCell null() { return {}; }

TEST(WorkflowSqlHelpers, NumbersEveryPlaceholderInOrderAndCopiesTheRest) {
  // Numbers start at 1 and follow the order of the question marks, so values are bound in the same
  // order for either style.
  EXPECT_EQ(sql_common::number_placeholders("SELECT a FROM t WHERE x = ? AND y = ?"),
            "SELECT a FROM t WHERE x = $1 AND y = $2");
  EXPECT_EQ(sql_common::number_placeholders("SELECT 1\n  FROM t"), "SELECT 1\n  FROM t");
  const std::string insert = sql_common::number_placeholders(sql_common::insert_node_sql());
  // Fourteen values are bound, one fewer than the fifteen node columns the schema test selects.
  EXPECT_TRUE(insert.ends_with("VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)")) << insert;
  // The scope is bound twice, as $5 and $6: a NULL scope makes the first test true and lifts the
  // restriction. A NULL in $3 keeps the stored completion time. The state list stops a run that
  // has already ended from being changed again.
  EXPECT_EQ(sql_common::number_placeholders(sql_common::set_run_state_sql(WorkflowRunState::Cancelled)),
            "UPDATE workflow_runs SET state = $1, error = $2, completed_at = COALESCE(CAST($3 AS BIGINT), "
            "completed_at) WHERE id = $4 AND (CAST($5 AS TEXT) IS NULL OR namespace = $6) AND state NOT IN "
            "('completed', 'completed_with_failures', 'failed', 'cancelled', 'compensated', 'compensation_failed')");
}

TEST(WorkflowSqlHelpers, ErrorTextsReachTheCoreErrorUnchanged) {
  EXPECT_EQ(WorkflowError::run_not_found("r1").into_core().message(), "workflow run not found: r1");
  EXPECT_EQ(WorkflowError::node_not_found("r1", "b").into_core().message(), "node 'b' not found in workflow run r1");
  EXPECT_EQ(WorkflowError::invalid_step_metadata("invalid JSON: x").into_core().message(),
            "invalid step_metadata: invalid JSON: x");
  EXPECT_EQ(parent_run_not_found("p").message(), "parent workflow run not found: p");
  EXPECT_EQ(WorkflowError::node_not_found("r", "b").into_core().code(), ErrorCode::Other);
  // The first argument is the number of rows a statement touched: 1 passes, while 0 becomes the
  // missing-node error.
  EXPECT_TRUE(sql_common::ensure_node_found(1, "r", "b"));
  auto missing = sql_common::ensure_node_found(0, "r", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "node 'b' not found in workflow run r");
}

TEST(WorkflowSqlHelpers, RowsBecomeRecordsWithUnknownNamesReadAsPending) {
  // Twelve cells, read by position: id, definition, params, state, start, completion, error,
  // parent run, parent node, creation, then the two trace fields. The namespace is not among them.
  // "done" names no state, so the run reads as Pending.
  SqlRow run = {text("r"), text("d"), null(), text("done"), integer(5), null(),
                text("e"), null(),    null(), integer(7),   null(),     text("ts")};
  auto row = sql_common::read_run_row(run);
  ASSERT_TRUE(row) << row.error().message();
  const WorkflowRun r = sql_common::run_from_row(*row);
  EXPECT_EQ(r.state, WorkflowRunState::Pending);
  EXPECT_EQ(r.started_at, 5);
  EXPECT_EQ(r.completed_at, std::nullopt);
  EXPECT_EQ(r.error, "e");
  EXPECT_EQ(r.created_at, 7);
  EXPECT_EQ(r.tracestate, "ts");

  // Only id, run, name, status and fan-out count are set; the rest stay NULL and must be accepted.
  // The empty status text is no known name and so reads as Pending.
  SqlRow node(14);
  node[0] = text("n");
  node[1] = text("r");
  node[2] = text("a");
  node[4] = text("");
  node[6] = integer(3);
  auto nrow = sql_common::read_node_row(node);
  ASSERT_TRUE(nrow) << nrow.error().message();
  const WorkflowNode n = sql_common::node_from_row(*nrow);
  EXPECT_EQ(n.status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(n.fan_out_count, 3);
}

TEST(WorkflowSqlHelpers, AValueTheRecordCannotHoldEndsTheRead) {
  SqlRow node(14);
  node[0] = text("n");
  node[1] = text("r");
  node[2] = text("a");
  node[4] = text("pending");
  // 2 to the power 40 is 1099511627776, far above the 32-bit maximum of 2147483647. Its low 32
  // bits are all zero, so a plain cast would quietly give a count of 0.
  node[6] = integer(int64_t{1} << 40);
  auto wide = sql_common::read_node_row(node);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(),
            "storage error: column fan_out_count holds 1099511627776, which does not fit 32 bits");
  // The oversized count is cleared first, so that the next error can come only from the NULL name.
  node[6] = null();
  node[2] = null();
  auto missing = sql_common::read_node_row(node);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "storage error: column node_name is NULL");
}

TEST(WorkflowSqlHelpers, AStoredStepMetadataThatDoesNotReadFailsTheDefinition) {
  // The bad text sits in the step metadata field. Only the start of the message is compared, which
  // leaves the reader's own wording after the prefix free.
  WorkflowDefinitionRow row{"d", "w", 1, {}, "not json", 0};
  auto def = decode_step_metadata(row);
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().code(), ErrorCode::Serialization);
  EXPECT_TRUE(def.error().message().starts_with("serialization error: failed to deserialize step_metadata: "))
      << def.error().message();
}

}  // namespace
}  // namespace orvane::workflows
