// Quota-shed jobs written straight into the dead letters: the body written
// once for both SQL backends (sql_common/shed_flow.hpp).
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/shed_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

Status SqliteStorage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view marker) const {
  return sql_common::record_shed_jobs(sqlite::SqlDb{*this}, jobs, marker);
}

}  // namespace orvane::storage
