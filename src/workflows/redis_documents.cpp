// The workflow hash documents: writers and readers.
// Thread-safety: see redis_documents.hpp.
#include "workflows/redis_documents.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/json/is_utf8.hpp"
#include "workflows/sql_common/rows.hpp"

namespace orvane::workflows::redis_documents {
namespace {

// Built as `other`, while the number, missing-field and reply-kind failures below are
// serialization errors, so the two kinds reach a caller apart. The message names the field and
// leaves out its bytes.
CoreError not_utf8(std::string_view field) {
  return CoreError::other(fmt::format("Incompatible type - field '{}' is not valid UTF-8 text", field));
}

// Parses into a 64-bit value with the reasons of the number readers, then
// checks the range of T.
template <class T>
Result<T> parse_integer(std::string_view text, std::string_view type) {
  // Quotes the text as it came in, sign included, because `digits` and `signed_digits` are only
  // working copies.
  auto refuse = [&](std::string_view reason) {
    return fail(CoreError::serialization(fmt::format("invalid {} '{}': {}", type, text, reason)));
  };
  if (text.empty()) return refuse("cannot parse integer from empty string");
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  // Drops one sign at most: "+-5" leaves "-5", which the digit scan refuses, and a lone "-" leaves
  // nothing.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return refuse("invalid digit found in string");
  // The scan also refuses blanks, points and exponents; leading zeros pass, so "007" reads as 7.
  for (char c : digits)
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
  // Digits only from here: from_chars fails on range alone. The sign goes
  // back on for the parse, so the smallest value reads.
  const std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  T value{};
  // The target is T itself, so from_chars does the range check: "2147483648" is out of range for
  // int32_t and reads as int64_t. It accepts no leading '+', which is why that sign is not put
  // back.
  const auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return refuse(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return refuse("invalid digit found in string");
  }
  return value;
}

// The field readers over one map.
class Fields {
 public:
  explicit Fields(const FieldMap& map) : map_(map) {}

  Result<std::string> text(std::string_view name) const {
    auto raw = bytes(name);
    ORVANE_TRY(raw);
    if (!json::is_utf8(*raw)) return fail(not_utf8(name));
    return *std::move(raw);
  }
  // Copies the value unchecked. The graph document needs this, since it may hold any bytes, and
  // numbers can use it because parse_integer refuses whatever is not a digit.
  Result<std::string> bytes(std::string_view name) const {
    auto it = map_.find(name);
    if (it == map_.end()) return fail(CoreError::serialization(fmt::format("missing field '{}'", name)));
    return it->second;
  }
  // Only a missing field reads as none. A field that is present but empty gives an empty text, and
  // one that is not UTF-8 still fails.
  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    if (!map_.contains(name)) return std::optional<std::string>();
    auto t = text(name);
    ORVANE_TRY(t);
    return std::optional<std::string>(std::move(*t));
  }
  template <class T>
  Result<T> integer(std::string_view name) const {
    auto t = bytes(name);
    ORVANE_TRY(t);
    // The width of T picks the parser and with it the type name in the error; the readers below
    // use only int32_t and int64_t.
    if constexpr (sizeof(T) == 4) {
      return parse_i32(*t);
    } else {
      return parse_i64(*t);
    }
  }
  // A present but empty field is an error here, not none, because the parser refuses empty text.
  template <class T>
  Result<std::optional<T>> optional_integer(std::string_view name) const {
    if (!map_.contains(name)) return std::optional<T>();
    auto v = integer<T>(name);
    ORVANE_TRY(v);
    return std::optional<T>(*v);
  }

 private:
  // A reference, not a copy: the map must outlive this object, as it does in the readers, which
  // build one on the stack over their argument.
  const FieldMap& map_;
};

// Assigns a read field or returns its error from the enclosing function.
#define ORVANE_FIELD(target, read) \
  do {                             \
    auto field_ = (read);          \
    ORVANE_TRY(field_);            \
    (target) = std::move(*field_); \
  } while (0)

void put(FieldPairs& out, std::string_view name, std::string value) { out.emplace_back(name, std::move(value)); }
// Skipping the pair cannot clear a field that a stored hash already has, so these pairs suit a new
// document, not an update to none.
void put_opt(FieldPairs& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) out.emplace_back(name, *value);
}
// Tests presence, not value: a stored 0 is written as "0" and stays distinct from none.
template <class T>
void put_num(FieldPairs& out, std::string_view name, const std::optional<T>& value) {
  if (value) out.emplace_back(name, std::to_string(*value));
}

}  // namespace

Result<FieldMap> hash_reply_to_map(const storage::RedisValue& reply) {
  FieldMap out;
  if (reply.is_nil()) return out;
  if (reply.kind != storage::RedisValue::Kind::Array) {
    return fail(CoreError::serialization(
        fmt::format("unexpected HASH reply: kind {} {:?}", static_cast<int>(reply.kind), reply.text)));
  }
  // Comparing i + 1 keeps the value's index in range without subtracting from an unsigned size:
  // with 5 elements the pairs start at 0 and 2, and 4 stops the loop.
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    const std::string& name = reply.elements[i].text;
    // Only names are checked here. Values wait for the field readers, as "dag_data" need not be
    // text.
    if (!json::is_utf8(name)) return fail(not_utf8("<name>"));
    out.insert_or_assign(name, reply.elements[i + 1].text);
  }
  return out;
}

Result<int32_t> parse_i32(std::string_view text) { return parse_integer<int32_t>(text, "i32"); }
Result<int64_t> parse_i64(std::string_view text) { return parse_integer<int64_t>(text, "i64"); }

Result<WorkflowDefinition> read_definition(const FieldMap& map) {
  const Fields f(map);
  WorkflowDefinitionRow row;
  // Each ORVANE_FIELD returns on failure, so with several bad fields the first in this order
  // decides the error.
  ORVANE_FIELD(row.id, f.text("id"));
  ORVANE_FIELD(row.name, f.text("name"));
  ORVANE_FIELD(row.version, f.integer<int32_t>("version"));
  std::string dag;
  ORVANE_FIELD(dag, f.bytes("dag_data"));
  row.dag_data.assign(dag.begin(), dag.end());
  ORVANE_FIELD(row.step_metadata, f.text("step_metadata"));
  ORVANE_FIELD(row.created_at, f.integer<int64_t>("created_at"));
  // The metadata decodes last, once every other field has read.
  return decode_step_metadata(std::move(row));
}

// Fields not asked for are ignored, among them "namespace"; the store tests the scope on the map
// before calling this.
Result<WorkflowRun> read_run(const FieldMap& map) {
  const Fields f(map);
  WorkflowRunRow row;
  ORVANE_FIELD(row.id, f.text("id"));
  ORVANE_FIELD(row.definition_id, f.text("definition_id"));
  ORVANE_FIELD(row.params, f.optional_text("params"));
  ORVANE_FIELD(row.state, f.text("state"));
  ORVANE_FIELD(row.started_at, f.optional_integer<int64_t>("started_at"));
  ORVANE_FIELD(row.completed_at, f.optional_integer<int64_t>("completed_at"));
  ORVANE_FIELD(row.error, f.optional_text("error"));
  ORVANE_FIELD(row.parent_run_id, f.optional_text("parent_run_id"));
  ORVANE_FIELD(row.parent_node_name, f.optional_text("parent_node_name"));
  ORVANE_FIELD(row.created_at, f.integer<int64_t>("created_at"));
  ORVANE_FIELD(row.traceparent, f.optional_text("traceparent"));
  ORVANE_FIELD(row.tracestate, f.optional_text("tracestate"));
  return sql_common::run_from_row(std::move(row));
}

// A fan-out parent's hash may also hold "fan_out_settled", kept by the store's scripts; it is not
// part of the record and is passed over here.
Result<WorkflowNode> read_node(const FieldMap& map) {
  const Fields f(map);
  WorkflowNodeRow row;
  ORVANE_FIELD(row.id, f.text("id"));
  ORVANE_FIELD(row.run_id, f.text("run_id"));
  ORVANE_FIELD(row.node_name, f.text("node_name"));
  ORVANE_FIELD(row.job_id, f.optional_text("job_id"));
  ORVANE_FIELD(row.status, f.text("status"));
  ORVANE_FIELD(row.result_hash, f.optional_text("result_hash"));
  ORVANE_FIELD(row.fan_out_count, f.optional_integer<int32_t>("fan_out_count"));
  ORVANE_FIELD(row.started_at, f.optional_integer<int64_t>("started_at"));
  ORVANE_FIELD(row.completed_at, f.optional_integer<int64_t>("completed_at"));
  ORVANE_FIELD(row.error, f.optional_text("error"));
  ORVANE_FIELD(row.compensation_job_id, f.optional_text("compensation_job_id"));
  ORVANE_FIELD(row.compensation_started_at, f.optional_integer<int64_t>("compensation_started_at"));
  ORVANE_FIELD(row.compensation_completed_at, f.optional_integer<int64_t>("compensation_completed_at"));
  ORVANE_FIELD(row.compensation_error, f.optional_text("compensation_error"));
  return sql_common::node_from_row(std::move(row));
}

// Takes the metadata already serialized, so that failure stays with the caller and
// `d.step_metadata` is not read. All six fields are set because read_definition requires each one.
FieldPairs definition_fields(const WorkflowDefinition& d, const std::string& step_metadata) {
  FieldPairs out;
  put(out, "id", d.id);
  put(out, "name", d.name);
  put(out, "version", std::to_string(d.version));
  // Built from the iterator range, so zero bytes inside the document are kept.
  put(out, "dag_data", std::string(d.dag_data.begin(), d.dag_data.end()));
  put(out, "step_metadata", step_metadata);
  put(out, "created_at", std::to_string(d.created_at));
  return out;
}

FieldPairs run_fields(const WorkflowRun& r, const std::optional<std::string>& scope) {
  FieldPairs out;
  put(out, "id", r.id);
  put(out, "definition_id", r.definition_id);
  put_opt(out, "params", r.params);
  // Must be the same name the run is indexed under: the state change script builds the old index's
  // key from this stored text to remove the run.
  put(out, "state", std::string(as_str(r.state)));
  put_num(out, "started_at", r.started_at);
  put_num(out, "completed_at", r.completed_at);
  put_opt(out, "error", r.error);
  put_opt(out, "parent_run_id", r.parent_run_id);
  put_opt(out, "parent_node_name", r.parent_node_name);
  put_opt(out, "traceparent", r.traceparent);
  put_opt(out, "tracestate", r.tracestate);
  // A run stored without this field is outside every named scope, and only an unscoped store sees
  // it.
  put_opt(out, "namespace", scope);
  // The state change script reads this text back as the score in the new state's index.
  put(out, "created_at", std::to_string(r.created_at));
  return out;
}

FieldPairs node_fields(const WorkflowNode& n) {
  FieldPairs out;
  put(out, "id", n.id);
  put(out, "run_id", n.run_id);
  // create_node_job compares this field with the node's name to prove that the node exists, so it
  // must be stored exactly as given.
  put(out, "node_name", n.node_name);
  // Absence matters to the start script, which takes a pending node with no job for any job. An
  // empty text would count as another job there and block the start.
  put_opt(out, "job_id", n.job_id);
  put(out, "status", std::string(as_str(n.status)));
  put_opt(out, "result_hash", n.result_hash);
  // While this is absent, fan_out_progress answers none for the node.
  put_num(out, "fan_out_count", n.fan_out_count);
  put_num(out, "started_at", n.started_at);
  put_num(out, "completed_at", n.completed_at);
  put_opt(out, "error", n.error);
  put_opt(out, "compensation_job_id", n.compensation_job_id);
  put_num(out, "compensation_started_at", n.compensation_started_at);
  put_num(out, "compensation_completed_at", n.compensation_completed_at);
  put_opt(out, "compensation_error", n.compensation_error);
  return out;
}

}  // namespace orvane::workflows::redis_documents
