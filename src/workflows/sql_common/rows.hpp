// Rows of the workflow tables as the SQL stores read them, and their
// conversion into records: the state and the status arrive as their stored
// names (an unknown name reads as pending), the step metadata as its JSON
// text. A NULL where the record needs a value, an integer too wide for its
// field or a value of another kind ends the read with CoreError::Database.
//
// Columns are read in the order of the lists in statements.hpp, which name
// every column they select.
//
// Thread-safety: pure functions over plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/sql_session.hpp"
#include "workflows/records.hpp"

namespace orvane::workflows {

struct WorkflowDefinitionRow {
  std::string id;
  std::string name;
  int32_t version = 0;
  std::vector<uint8_t> dag_data;
  std::string step_metadata;  // the stored JSON text
  int64_t created_at = 0;
};

struct WorkflowRunRow {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;
  std::string state;  // the stored name
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  int64_t created_at = 0;
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;
};

struct WorkflowNodeRow {
  std::string id;
  std::string run_id;
  std::string node_name;
  std::optional<std::string> job_id;
  std::string status;  // the stored name
  std::optional<std::string> result_hash;
  std::optional<int32_t> fan_out_count;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<int64_t> compensation_started_at;
  std::optional<int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;
};

// The definition with its step metadata decoded, or CoreError::Serialization
// "failed to deserialize step_metadata: {reader's text}".
Result<WorkflowDefinition> decode_step_metadata(WorkflowDefinitionRow row);

namespace sql_common {

// A result row in the column order of the definition, run or node list.
Result<WorkflowDefinitionRow> read_definition_row(const storage::SqlRow& row);
Result<WorkflowRunRow> read_run_row(const storage::SqlRow& row);
Result<WorkflowNodeRow> read_node_row(const storage::SqlRow& row);

WorkflowRun run_from_row(WorkflowRunRow row);
WorkflowNode node_from_row(WorkflowNodeRow row);

// Nothing when an update changed a row; otherwise the node-not-found error
// of `node_name` in `run_id`. The stores also pass 0 for a node whose run
// lies outside their scope.
Status ensure_node_found(int64_t changed, std::string_view run_id, std::string_view node_name);

}  // namespace sql_common
}  // namespace orvane::workflows
