// WorkflowStore: the one workflow store value of a queue, holding the store
// of the queue's backend scoped to the queue's namespace. Each operation
// matches on the store it holds and calls the operation of the same name,
// with the same inputs, returning its result unchanged: no dispatch
// converts, retries or logs. The operations are those of the contract
// (store_contract.hpp), generated from workflow_operations.inc.
//
// A backend joins by adding its store to Variant and its case to open().
// Redis keeps no workflow schema: its migration applies nothing.
//
// Thread-safety: copies are cheap (the stores share the queue's pool) and
// may be used from any thread at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/storage/storage.hpp"
#include "workflows/postgres_store.hpp"
#include "workflows/records.hpp"
#include "workflows/redis_store.hpp"
#include "workflows/sqlite_store.hpp"
#include "workflows/store_contract.hpp"

namespace orvane::workflows {

class WorkflowStore {
 public:
  using Variant = std::variant<SqliteWorkflowStore, PostgresWorkflowStore, RedisWorkflowStore>;

  explicit WorkflowStore(SqliteWorkflowStore store) : store_(std::move(store)) {}
  explicit WorkflowStore(PostgresWorkflowStore store) : store_(std::move(store)) {}
  explicit WorkflowStore(RedisWorkflowStore store) : store_(std::move(store)) {}

  // The store of `storage`'s backend, scoped to `ns`. With `auto_migrate` the
  // workflow schema is brought up to date first (the first workflow call of
  // a queue); a migration failure is returned and no store is built.
  static Result<WorkflowStore> open(const storage::Storage& storage, OptText ns, bool auto_migrate);
  // The workflow migrations that this call applied on `storage`'s database,
  // in order (PyQueue.migrate's "workflow_applied"); empty on a backend
  // without workflow tables.
  static Result<std::vector<std::string>> migrate_schema(const storage::Storage& storage);

  const Variant& variant() const { return store_; }

  // ---- The contract, dispatched ----
  const OptText& scope() const;
  Result<std::vector<std::string>> migrate() const;
  Result<bool> set_workflow_run_state(std::string_view run_id, WorkflowRunState state, const OptText& error,
                                      std::optional<int64_t> completed_at = std::nullopt) const;
#define ORVANE_WORKFLOW_OP(R, name, params, args) R name params const;
#include "workflows/workflow_operations.inc"
#undef ORVANE_WORKFLOW_OP

 private:
  Variant store_;
};

static_assert(WorkflowStoreContract<WorkflowStore>);

}  // namespace orvane::workflows
