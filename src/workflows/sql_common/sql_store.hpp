// The operations of the SQL workflow stores, written once over the facade's
// SQL session: the same statement texts on SQLite and PostgreSQL (numbered on
// PostgreSQL), the namespace scope bound into every run statement, and the
// run guard in front of every node operation. SqliteWorkflowStore and
// PostgresWorkflowStore are this body on their backend.
//
// Every operation takes its connections from the queue's pool and holds at
// most one at a time: the guard's session is given back before the
// operation takes its own, so guard and statement are two steps, not one
// transaction. insert_workflow_nodes is the one operation with a transaction.
//
// Thread-safety: safe for concurrent use from any thread (see
// store_contract.hpp); a value holds its scope and a storage handle only.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/sql_session.hpp"
#include "core/storage/storage.hpp"
#include "workflows/records.hpp"
#include "workflows/store_contract.hpp"

namespace orvane::workflows::sql_common {

class SqlWorkflowStore {
 public:
  SqlWorkflowStore(storage::Storage storage, OptText scope, storage::SqlDialect dialect);

  const OptText& scope() const { return scope_; }
  storage::SqlDialect dialect() const { return dialect_; }

  // The workflow migrations on one pooled connection, ledger
  // "workflow_schema_migrations"; the versions this call applied.
  Result<std::vector<std::string>> migrate() const;

  // The node insert once per node in list order inside one transaction: a
  // plain BEGIN, or a savepoint when `session` is inside a transaction
  // already. The first failing insert rolls all of them back and is returned
  // (the rollback's own failure instead, should it fail). An empty list
  // still opens and commits.
  static Status insert_nodes_tx(storage::SqlSession& session, std::span<const WorkflowNode> nodes);

  Result<bool> set_workflow_run_state(std::string_view run_id, WorkflowRunState state, const OptText& error,
                                      std::optional<int64_t> completed_at = std::nullopt) const;
  // The operations of workflow_operations.inc, each defined in sql_store.cpp.
#define ORVANE_WORKFLOW_OP(R, name, params, args) R name params const;
#include "workflows/workflow_operations.inc"
#undef ORVANE_WORKFLOW_OP

 protected:
  const storage::Storage& storage() const { return storage_; }

 private:
  Result<std::unique_ptr<storage::SqlSession>> session() const;
  // The statement as this store's dialect runs it.
  std::string text(const std::string& sql) const;
  Result<int64_t> execute(const std::string& sql, std::span<const storage::SqlParam> params) const;
  Result<std::vector<storage::SqlRow>> query(const std::string& sql, std::span<const storage::SqlParam> params) const;
  Result<std::vector<WorkflowRun>> runs(const std::string& sql, std::span<const storage::SqlParam> params) const;
  Result<std::vector<WorkflowNode>> nodes(const std::string& sql, std::span<const storage::SqlParam> params) const;
  Result<std::optional<WorkflowDefinition>> definition(const std::string& sql,
                                                       std::span<const storage::SqlParam> params) const;
  // A node update under the guard: the node-not-found error when the run lies
  // outside the scope or no row changed.
  Status update_node(std::string_view run_id, std::string_view node_name, const std::string& sql,
                     std::vector<storage::SqlParam> own) const;
  // The scope bound for both placeholders of the namespace filter.
  storage::SqlParam scope_param() const { return storage::SqlParam::nullable_text(scope_); }

  storage::Storage storage_;
  OptText scope_;
  storage::SqlDialect dialect_;
};

static_assert(WorkflowStoreContract<SqlWorkflowStore>);

}  // namespace orvane::workflows::sql_common
