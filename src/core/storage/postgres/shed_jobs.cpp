// Quota-shed jobs written straight into the dead letters: the body written
// once for both SQL backends (sql_common/shed_flow.hpp).
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/shed_flow.hpp"

namespace orvane::storage {

Status PostgresStorage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view marker) const {
  return sql_common::record_shed_jobs(postgres::SqlDb{*this}, jobs, marker);
}

}  // namespace orvane::storage
