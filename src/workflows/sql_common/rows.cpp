// Row reading and conversion for the SQL workflow stores.
// Thread-safety: pure functions.
#include "workflows/sql_common/rows.hpp"

#include <fmt/format.h>

#include <limits>

#include "workflows/errors.hpp"
#include "workflows/sql_common/statements.hpp"

namespace orvane::workflows {
namespace {

using storage::SqlCell;
using storage::SqlRow;
using K = SqlCell::Kind;

// Reads the cells of one row in column order, keeping the first failure.
class CellReader {
 public:
  // A row that is too short fails here, before a cell is read; the reads that follow then return
  // defaults and finish() reports this text. A row with more cells than columns is accepted and
  // the extra cells are not looked at.
  CellReader(const SqlRow& row, std::span<const std::string_view> columns) : row_(row), columns_(columns) {
    if (row.size() < columns.size()) {
      fail(fmt::format("expected {} columns, the row has {}", columns.size(), row.size()));
    }
  }

  // An empty result means either a NULL cell or a failure that has been recorded. The two look
  // alike to the caller, and finish() tells them apart.
  std::optional<std::string> opt_text(size_t i) {
    const SqlCell* c = cell(i);
    if (c == nullptr || c->kind == K::Null) return std::nullopt;
    if (c->kind != K::Text) return wrong(i, "text"), std::nullopt;
    return c->bytes;
  }
  std::string text(size_t i) { return required(i, opt_text(i)); }

  std::optional<int64_t> opt_int64(size_t i) {
    const SqlCell* c = cell(i);
    if (c == nullptr || c->kind == K::Null) return std::nullopt;
    if (c->kind != K::Integer) return wrong(i, "an integer"), std::nullopt;
    return c->integer;
  }
  int64_t int64(size_t i) { return required(i, opt_int64(i)); }

  // Reads at 64 bits first so that the range can be tested before narrowing: 2147483647 passes,
  // while 2147483648 is recorded as a failure instead of wrapping to a negative number.
  std::optional<int32_t> opt_int32(size_t i) {
    auto v = opt_int64(i);
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
      fail(fmt::format("column {} holds {}, which does not fit 32 bits", columns_[i], *v));
      return std::nullopt;
    }
    return static_cast<int32_t>(*v);
  }
  int32_t int32(size_t i) { return required(i, opt_int32(i)); }

  // Text is taken as well as a blob and its bytes are copied as they are. NULL is a failure here,
  // since this reader has no optional form for bytes.
  std::vector<uint8_t> bytes(size_t i) {
    const SqlCell* c = cell(i);
    if (c == nullptr) return {};
    if (c->kind == K::Null) return null_in(i), std::vector<uint8_t>{};
    if (c->kind != K::Blob && c->kind != K::Text) return wrong(i, "bytes"), std::vector<uint8_t>{};
    return {c->bytes.begin(), c->bytes.end()};
  }

  // To be called last: the readers hand out default values after a failure, and this is the step
  // that discards the half-filled record and returns the error in its place.
  template <class T>
  Result<T> finish(T value) {
    if (error_) return orvane::fail(CoreError::database(*error_));
    return value;
  }

 private:
  // Gives null once a failure is recorded, so later columns are not examined and cannot add a
  // misleading second error.
  const SqlCell* cell(size_t i) {
    if (error_ || i >= row_.size()) return nullptr;
    return &row_[i];
  }
  // Turns a missing value into a failure only when the cell is NULL. A wrong kind or a number out
  // of range was recorded by the optional reader already, so the default returned here is covered
  // by that error.
  template <class T>
  T required(size_t i, std::optional<T> v) {
    if (v) return *std::move(v);
    if (!error_ && i < row_.size() && row_[i].kind == K::Null) null_in(i);
    return T{};
  }
  void null_in(size_t i) { fail(fmt::format("column {} is NULL", columns_[i])); }
  void wrong(size_t i, std::string_view want) { fail(fmt::format("column {} does not hold {}", columns_[i], want)); }
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  // The row and the column names are borrowed, so both must outlive the reader.
  const SqlRow& row_;
  std::span<const std::string_view> columns_;
  std::optional<std::string> error_;
};

}  // namespace

// The metadata is parsed before the other fields are moved out, so a row with unreadable JSON
// fails as a whole and gives no definition with empty metadata.
Result<WorkflowDefinition> decode_step_metadata(WorkflowDefinitionRow row) {
  auto map = StepMetadata::deserialize_map(row.step_metadata);
  if (!map) return fail(CoreError::serialization("failed to deserialize step_metadata: " + map.error()));
  return WorkflowDefinition{std::move(row.id),       std::move(row.name), row.version,
                            std::move(row.dag_data), std::move(*map),     row.created_at};
}

namespace sql_common {

// The numbers are positions in kDefinitionColumns. Inserting a column in the middle of that list
// shifts the ones after it, and they must be renumbered here together.
Result<WorkflowDefinitionRow> read_definition_row(const storage::SqlRow& row) {
  CellReader r(row, kDefinitionColumns);
  WorkflowDefinitionRow out;
  out.id = r.text(0);
  out.name = r.text(1);
  out.version = r.int32(2);
  out.dag_data = r.bytes(3);
  out.step_metadata = r.text(4);
  out.created_at = r.int64(5);
  return r.finish(std::move(out));
}

// State stays a plain string at this stage; run_from_row turns it into the enum, so this step
// fails on the cells' shape and not on an unknown name.
Result<WorkflowRunRow> read_run_row(const storage::SqlRow& row) {
  CellReader r(row, kRunColumns);
  WorkflowRunRow out;
  out.id = r.text(0);
  out.definition_id = r.text(1);
  out.params = r.opt_text(2);
  out.state = r.text(3);
  out.started_at = r.opt_int64(4);
  out.completed_at = r.opt_int64(5);
  out.error = r.opt_text(6);
  out.parent_run_id = r.opt_text(7);
  out.parent_node_name = r.opt_text(8);
  out.created_at = r.int64(9);
  out.traceparent = r.opt_text(10);
  out.tracestate = r.opt_text(11);
  return r.finish(std::move(out));
}

Result<WorkflowNodeRow> read_node_row(const storage::SqlRow& row) {
  CellReader r(row, kNodeColumns);
  WorkflowNodeRow out;
  out.id = r.text(0);
  out.run_id = r.text(1);
  out.node_name = r.text(2);
  out.job_id = r.opt_text(3);
  out.status = r.text(4);
  out.result_hash = r.opt_text(5);
  out.fan_out_count = r.opt_int32(6);
  out.started_at = r.opt_int64(7);
  out.completed_at = r.opt_int64(8);
  out.error = r.opt_text(9);
  out.compensation_job_id = r.opt_text(10);
  out.compensation_started_at = r.opt_int64(11);
  out.compensation_completed_at = r.opt_int64(12);
  out.compensation_error = r.opt_text(13);
  return r.finish(std::move(out));
}

// The fields are given by position, so their order must be that of WorkflowRun's members.
// Neighbours of one type, such as started_at and completed_at, could be swapped without the
// compiler noticing.
WorkflowRun run_from_row(WorkflowRunRow row) {
  return WorkflowRun{std::move(row.id),
                     std::move(row.definition_id),
                     std::move(row.params),
                     stored_run_state(row.state),
                     row.started_at,
                     row.completed_at,
                     std::move(row.error),
                     std::move(row.parent_run_id),
                     std::move(row.parent_node_name),
                     row.created_at,
                     std::move(row.traceparent),
                     std::move(row.tracestate)};
}

// Positional as in run_from_row. The status goes through stored_node_status, which has no error
// path here, so the conversion cannot fail.
WorkflowNode node_from_row(WorkflowNodeRow row) {
  return WorkflowNode{std::move(row.id),
                      std::move(row.run_id),
                      std::move(row.node_name),
                      std::move(row.job_id),
                      stored_node_status(row.status),
                      std::move(row.result_hash),
                      row.fan_out_count,
                      row.started_at,
                      row.completed_at,
                      std::move(row.error),
                      std::move(row.compensation_job_id),
                      row.compensation_started_at,
                      row.compensation_completed_at,
                      std::move(row.compensation_error)};
}

Status ensure_node_found(int64_t changed, std::string_view run_id, std::string_view node_name) {
  if (changed != 0) return {};
  return fail(WorkflowError::node_not_found(std::string(run_id), std::string(node_name)).into_core());
}

}  // namespace sql_common
}  // namespace orvane::workflows
