// Dependents on PostgreSQL: the cascade that cancels the Pending dependents
// of a job that ended without completing, the body written once for both SQL
// backends (sql_common/cascade_flow.hpp). Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/cascade_flow.hpp"

namespace orvane::storage {

Result<std::vector<Job>> PostgresStorage::cascade_to_dependents(std::string_view id, std::string_view reason,
                                                                const std::optional<std::string>& ns) const {
  return sql_common::cascade_to_dependents(postgres::SqlDb{*this}, id, reason, ns);
}

}  // namespace orvane::storage
