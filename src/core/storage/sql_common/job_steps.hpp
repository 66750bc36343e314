// Statements on `job_steps`: the step insert, the snapshot load, the reads of
// a step commit and the archive delete. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/step_records.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

struct StepRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> ns;  // the namespace column
  std::string step_key;
  int32_t seq = 0;
  std::string kind;                   // "run" or "sleep"
  std::optional<std::string> result;  // bytes
  int32_t result_len = 0;
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;
};

// The row of a newly committed step: a fresh UUID v7 id, created_at = now (0
// before 1970), result_len the result's length (0 without one), wake_at only
// for a sleep step.
StepRow new_step_row(std::string_view job_id, const std::optional<std::string>& ns, std::string_view step_key,
                     int32_t position, StepKind kind, const std::optional<std::string>& result,
                     std::optional<int64_t> wake_at);

Statement step_insert(Dialect d, const StepRow& row);
// All ten columns ascending by seq; with a namespace only that namespace's rows.
Statement steps_of_job(Dialect d, std::string_view job_id, std::optional<std::string_view> ns);
Statement step_count_of_job(Dialect d, std::string_view job_id);
// sum(result_len); NULL when the job has no steps.
Statement step_bytes_of_job(Dialect d, std::string_view job_id);
Statement step_position_of_key(Dialect d, std::string_view job_id, std::string_view step_key);
Statement run_step_at_position(Dialect d, std::string_view job_id, int32_t seq);
Statement sleep_step_at_position(Dialect d, std::string_view job_id, int32_t seq);
Statement delete_job_steps(Dialect d, std::string_view job_id);

}  // namespace orvane::storage::sql_common
