// Opening the SQLite workflow store. Thread-safety: see sqlite_store.hpp.
#include "workflows/sqlite_store.hpp"

namespace orvane::workflows {

// Builds the store in two steps: assemble() refuses a backend of another dialect before wrapping
// the handle, and open() migrates what assemble() returned, so the schema is touched only after
// the dialect check passes.
Result<SqliteWorkflowStore> SqliteWorkflowStore::assemble(storage::Storage storage, OptText ns) {
  if (storage.sql_dialect() != storage::SqlDialect::Sqlite) {
    return fail(CoreError::other("the SQLite workflow store needs a SQLite backend"));
  }
  return SqliteWorkflowStore(std::move(storage), std::move(ns));
}

Result<SqliteWorkflowStore> SqliteWorkflowStore::open(storage::Storage storage, OptText ns) {
  auto store = assemble(std::move(storage), std::move(ns));
  ORVANE_TRY(store);
  ORVANE_TRY(store->migrate());
  // Reached only once the migration has succeeded.
  return store;
}

}  // namespace orvane::workflows
