// The shared SQL operations (sql_common/sql_operations.hpp) compiled once
// for SQLite, on its session (sqlite/sql_db.hpp).
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/sql_operations_internal.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

template class sql_common::SqlOperations<SqliteStorage, sqlite::SqlDb>;

}  // namespace orvane::storage
