// The shared SQL operations (sql_common/sql_operations.hpp) compiled once
// for PostgreSQL, on its session (postgres/sql_db.hpp).
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/sql_operations_internal.hpp"

namespace orvane::storage {

template class sql_common::SqlOperations<PostgresStorage, postgres::SqlDb>;

}  // namespace orvane::storage
