// Opening the PostgreSQL workflow store. Thread-safety: see postgres_store.hpp.
#include "workflows/postgres_store.hpp"

namespace orvane::workflows {

Result<PostgresWorkflowStore> PostgresWorkflowStore::assemble(storage::Storage storage, OptText ns) {
  // The constructor passes the Postgres dialect to its base without looking at the storage, so a
  // mismatch has to be caught here, before the move.
  if (storage.sql_dialect() != storage::SqlDialect::Postgres) {
    return fail(CoreError::other("the PostgreSQL workflow store needs a PostgreSQL backend"));
  }
  return PostgresWorkflowStore(std::move(storage), std::move(ns));
}

Result<PostgresWorkflowStore> PostgresWorkflowStore::open(storage::Storage storage, OptText ns) {
  // Assembling first refuses a storage of another dialect before migrate can run on it.
  auto store = assemble(std::move(storage), std::move(ns));
  ORVANE_TRY(store);
  ORVANE_TRY(store->migrate());
  return store;
}

}  // namespace orvane::workflows
