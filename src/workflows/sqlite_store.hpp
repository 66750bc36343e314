// The SQLite workflow store: the SQL stores' operations (sql_common/
// sql_store.hpp) on the queue's SQLite database, through the same pool as
// the job backend. Writes wait inside SQLite up to the pool's busy timeout;
// nothing is retried.
//
// Thread-safety: safe for concurrent use from any thread; copies share the
// queue's pool.
#pragma once

#include <optional>
#include <string>

#include "core/storage/storage.hpp"
#include "workflows/sql_common/sql_store.hpp"
#include "workflows/store_contract.hpp"

namespace orvane::workflows {

class SqliteWorkflowStore : public sql_common::SqlWorkflowStore {
 public:
  // Brings the workflow schema up to date on one pooled connection (the
  // applied versions are dropped), then builds the store. A migration failure
  // is returned and no store is built.
  static Result<SqliteWorkflowStore> open(storage::Storage storage, OptText ns);
  // Builds the store without touching the schema (a queue without
  // auto_migrate).
  static Result<SqliteWorkflowStore> assemble(storage::Storage storage, OptText ns);

 private:
  SqliteWorkflowStore(storage::Storage storage, OptText ns)
      : SqlWorkflowStore(std::move(storage), std::move(ns), storage::SqlDialect::Sqlite) {}
};

static_assert(WorkflowStoreContract<SqliteWorkflowStore>);

}  // namespace orvane::workflows
