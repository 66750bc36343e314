// The workflow records as Redis hashes of string fields: the field pairs a
// writer sets (an absent optional value sets no field, so none is never an
// empty text) and the readers that turn an HGETALL reply back into a record.
// Integers are decimal text; "dag_data" holds the graph document's raw
// bytes; a state or status is its stored name, and a name no state or status
// has reads as pending, as on the SQL stores.
//
// Reading fails, with no partial record, on a required field that is absent
// (CoreError::Serialization "missing field '{}'"), a number that is not
// strict decimal or does not fit its type ("invalid i32 '{}': {}", "invalid
// i64 '{}': {}"), text that is not UTF-8, or step metadata that does not
// decode (the SQL stores' "failed to deserialize step_metadata: {}").
//
// Thread-safety: pure functions over plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/redis_session.hpp"
#include "workflows/records.hpp"

namespace orvane::workflows::redis_documents {

// Field name to value; a field named twice keeps its later value.
using FieldMap = std::map<std::string, std::string, std::less<>>;
using FieldPairs = std::vector<std::pair<std::string, std::string>>;

// An HGETALL reply as its fields: nil or an empty array is the empty map (no
// such hash); an odd last element is ignored. Another kind of reply, or a
// field name that is not UTF-8, fails.
Result<FieldMap> hash_reply_to_map(const storage::RedisValue& reply);

// A decimal integer as the documents hold it: an optional sign, then ASCII
// digits only, within the type.
Result<int32_t> parse_i32(std::string_view text);
Result<int64_t> parse_i64(std::string_view text);

Result<WorkflowDefinition> read_definition(const FieldMap& fields);
Result<WorkflowRun> read_run(const FieldMap& fields);
Result<WorkflowNode> read_node(const FieldMap& fields);

// The fields of a new document, in the order the writer sets them.
// `step_metadata` is the definition's metadata as written JSON; `scope` the
// namespace of the store that inserts the run ("namespace", absent unscoped).
FieldPairs definition_fields(const WorkflowDefinition& d, const std::string& step_metadata);
FieldPairs run_fields(const WorkflowRun& r, const std::optional<std::string>& scope);
FieldPairs node_fields(const WorkflowNode& n);

}  // namespace orvane::workflows::redis_documents
