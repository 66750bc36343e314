// The workflow store dispatch and the opening of a queue's store.
// Thread-safety: see workflow_store.hpp.
#include "workflows/workflow_store.hpp"

// Calls store.op(args...) on whichever store the value holds.
#define ORVANE_WORKFLOW_DISPATCH(op, ...) \
  std::visit([&](const auto& workflow_store_) { return workflow_store_.op(__VA_ARGS__); }, store_)

namespace orvane::workflows {
namespace {

// The conditional needs one result type from both factories of `Store`. Only the chosen branch is
// evaluated, so `ns` is moved once.
template <class Store>
Result<WorkflowStore> open_store(const storage::Storage& storage, OptText ns, bool auto_migrate) {
  auto store = auto_migrate ? Store::open(storage.clone_handle(), std::move(ns))
                            : Store::assemble(storage.clone_handle(), std::move(ns));
  // A failed open is returned here, so the dereference below always finds a built store.
  ORVANE_TRY(store);
  return WorkflowStore(std::move(*store));
}

}  // namespace

// A storage without an SQL dialect is taken as Redis, and a dialect other than Postgres as SQLite.
// A further SQL dialect therefore needs its own case before the last return.
Result<WorkflowStore> WorkflowStore::open(const storage::Storage& storage, OptText ns, bool auto_migrate) {
  const auto dialect = storage.sql_dialect();
  if (!dialect) return open_store<RedisWorkflowStore>(storage, std::move(ns), auto_migrate);
  if (*dialect == storage::SqlDialect::Postgres) {
    return open_store<PostgresWorkflowStore>(storage, std::move(ns), auto_migrate);
  }
  return open_store<SqliteWorkflowStore>(storage, std::move(ns), auto_migrate);
}

Result<std::vector<std::string>> WorkflowStore::migrate_schema(const storage::Storage& storage) {
  // Redis keeps no workflow tables: nothing to apply.
  if (!storage.sql_dialect()) return std::vector<std::string>();
  // Opened without auto-migration, so that the migrate() call below applies the migrations itself
  // and can return their names.
  auto store = open(storage, std::nullopt, false);
  ORVANE_TRY(store);
  return store->migrate();
}

const OptText& WorkflowStore::scope() const {
  // The explicit return type matters: a deduced one would copy the scope, and the function would
  // return a reference to a temporary.
  return std::visit([](const auto& s) -> const OptText& { return s.scope(); }, store_);
}

Result<std::vector<std::string>> WorkflowStore::migrate() const { return ORVANE_WORKFLOW_DISPATCH(migrate); }

Result<bool> WorkflowStore::set_workflow_run_state(std::string_view run_id, WorkflowRunState state,
                                                   const OptText& error, std::optional<int64_t> completed_at) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_run_state, run_id, state, error, completed_at);
}

// `params` and `args` arrive in parentheses so that their commas do not split the macro's
// arguments. The second macro strips them from `args` again for the dispatch.
#define ORVANE_WORKFLOW_OP(R, name, params, args) \
  R WorkflowStore::name params const { return ORVANE_WORKFLOW_DISPATCH(name, ORVANE_UNPARENTHESIZED args); }
#define ORVANE_UNPARENTHESIZED(...) __VA_ARGS__
#include "workflows/workflow_operations.inc"
#undef ORVANE_UNPARENTHESIZED
#undef ORVANE_WORKFLOW_OP

}  // namespace orvane::workflows
