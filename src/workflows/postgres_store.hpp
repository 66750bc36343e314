// The PostgreSQL workflow store: the SQL stores' operations (sql_common/
// sql_store.hpp) on the queue's PostgreSQL schema, through the queue's own
// pool, whose connections resolve unqualified names in that schema. Every
// statement is the SQLite store's text with its "?" numbered "$1", "$2", ...
// and every parameter carries its type. A statement that waits for a row
// lock waits as long as the server lets it; nothing is retried.
//
// finish_fan_out_parent is one conditional UPDATE: under concurrent
// finishers of one parent the server serialises them on the row lock, and
// each later one re-reads the committed row, finds it closed and changes
// nothing, so exactly one gets true.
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

class PostgresWorkflowStore : public sql_common::SqlWorkflowStore {
 public:
  // Brings the workflow schema up to date in the queue's schema (which the
  // core migration created) on one pooled connection, the applied versions
  // dropped, then builds the store. A migration failure is returned and no
  // store is built.
  static Result<PostgresWorkflowStore> open(storage::Storage storage, OptText ns);
  // Builds the store without touching the schema (a queue without
  // auto_migrate).
  static Result<PostgresWorkflowStore> assemble(storage::Storage storage, OptText ns);

 private:
  PostgresWorkflowStore(storage::Storage storage, OptText ns)
      : SqlWorkflowStore(std::move(storage), std::move(ns), storage::SqlDialect::Postgres) {}
};

static_assert(WorkflowStoreContract<PostgresWorkflowStore>);

}  // namespace orvane::workflows
