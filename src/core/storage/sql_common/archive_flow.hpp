// The bulk archive of finished jobs, written once for both SQL backends. It
// runs inside the caller's transaction: the copy into `archived_jobs` names
// the ids it copied, and exactly those jobs leave `jobs` together with their
// `job_steps` and `execution_claims` rows. A job whose id is already archived
// is not copied and so stays in `jobs` whole; nothing is lost or half-moved.
//
// `Conn` offers query(Statement) (rows with text(0)) and execute(Statement),
// each as Result. Runs on the caller's connection and thread.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/id_chunks.hpp"

namespace orvane::storage::sql_common {

template <class Conn>
Result<uint64_t> archive_old_jobs_on(Conn& conn, Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  auto copied = conn.query(archive_finished_insert(d, cutoff, ns));
  ORVANE_TRY(copied);
  std::vector<std::string> ids;
  ids.reserve(copied->size());
  for (const auto& r : *copied) ids.push_back(r.text(0));
  // SQLite spells a list out one placeholder per id; PostgreSQL binds one array.
  const size_t step = d == Dialect::Sqlite ? kIdChunk : std::max<size_t>(ids.size(), 1);
  for (size_t i = 0; i < ids.size(); i += step) {
    const std::span<const std::string> part(ids.data() + i, std::min(step, ids.size() - i));
    for (const Statement& st : archived_moves_delete(d, part)) ORVANE_TRY(conn.execute(st));
  }
  return static_cast<uint64_t>(ids.size());
}

}  // namespace orvane::storage::sql_common
