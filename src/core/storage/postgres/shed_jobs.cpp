// Quota-shed jobs written straight into the dead letters: each is inserted as
// a jobs row without its unique and debounce keys (so a live holder of the
// key cannot refuse it and roll the whole shed batch back), dead-lettered
// with shed set, and archived, all in one transaction.
#include <fmt/format.h>

#include "core/storage/clock.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"

namespace orvane::storage {

Status PostgresStorage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view marker) const {
  std::vector<std::string> reasons;
  reasons.reserve(jobs.size());
  for (const Job& job : jobs) {
    if (!job.error) return fail(CoreError::other(fmt::format("shed job {} carries no dead-letter reason", job.id)));
    reasons.push_back(*job.error);
  }
  if (jobs.empty()) return {};
  const int64_t now = now_ms();
  const std::optional<std::string> marker_text{std::string(marker)};
  return transaction([&](postgres::Connection& conn) -> Status {
    for (size_t i = 0; i < jobs.size(); ++i) {
      Job row = jobs[i];
      row.unique_key.reset();
      row.debounce_key.reset();
      ORVANE_TRY(postgres::insert_job(conn, row, {}));
      ORVANE_TRY(postgres::insert_dead_letter(conn, row, reasons[i], marker_text, true, now));
    }
    return {};
  });
}

}  // namespace orvane::storage
