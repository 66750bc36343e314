// Quota-shed jobs written straight into the dead letters, written once for
// both SQL backends over their session (sql_db.hpp): each is inserted as a
// jobs row without its unique and debounce keys (so a live holder of the key
// cannot refuse it and roll the whole shed batch back), dead-lettered with
// shed set, and archived, all in one write transaction.
// Runs on the caller's thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

// One shed job's rows, on the caller's write transaction: the jobs row
// without its keys, and its dead letter marked shed with `marker`.
template <class Db, class Conn>
Status write_shed_row(Conn& conn, Job row, std::string_view reason, const std::optional<std::string>& marker,
                      int64_t now) {
  row.unique_key.reset();
  row.debounce_key.reset();
  ORVANE_TRY(Db::insert_job(conn, row));
  return Db::insert_dead_letter(conn, row, reason, marker, true, now);
}

// Each job carries its dead-letter reason in `error`; one without it fails
// the whole call before anything is written.
template <class Db>
Status record_shed_jobs(const Db& db, const std::vector<Job>& jobs, std::string_view marker) {
  std::vector<std::string> reasons;
  reasons.reserve(jobs.size());
  for (const Job& job : jobs) {
    if (!job.error) return fail(CoreError::other(fmt::format("shed job {} carries no dead-letter reason", job.id)));
    reasons.push_back(*job.error);
  }
  if (jobs.empty()) return {};
  const int64_t now = now_ms();
  const std::optional<std::string> marker_text{std::string(marker)};
  return db.write_tx([&](auto& conn) -> Status {
    for (size_t i = 0; i < jobs.size(); ++i)
      ORVANE_TRY(write_shed_row<Db>(conn, jobs[i], reasons[i], marker_text, now));
    return {};
  });
}

}  // namespace orvane::storage::sql_common
