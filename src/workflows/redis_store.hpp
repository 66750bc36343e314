// The Redis workflow store: the workflow records as hashes on the queue's own
// Redis server, under the Redis backend's key prefix, reached through the
// facade's Redis session; of the backend it includes only its key builders
// (redis_backend/keys.hpp), which name these keys. Keys, after the prefix:
//
//   wf:def:<id>                 hash        a definition
//   wf:def:by_name:<name>       sorted set  definition ids by version
//   wf:run:<id>                 hash        a run, with its namespace
//   wf:runs:all                 sorted set  every run id by created_at
//   wf:runs:by_def:<def id>     sorted set  the runs of one definition
//   wf:runs:by_name:<name>      sorted set  the runs of every version of a name
//   wf:runs:by_state:<state>    sorted set  the runs in one state
//   wf:children:<run id>        set         the runs started by a run
//   wf:run_nodes:<run id>       set         the node names of a run
//   wf:node:<run id>:<name>     hash        a node
//
// Ids and names enter keys as they are; a namespace never does (it lives in
// the run's hash). Each write is one script or one MULTI/EXEC transaction,
// so a refused or failed write leaves nothing half done: the run and
// definition inserts refuse an id or a (name, version) in use, a run write
// creates no hash for a run that is not there and moves the run between the
// state indexes in the same step, and a node list is stored whole or not at
// all.
//
// Thread-safety: safe for concurrent use from any thread; a value holds its
// scope, its key prefix and a storage handle, and every call takes a pooled
// connection of its own.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/redis_session.hpp"
#include "core/storage/storage.hpp"
#include "workflows/records.hpp"
#include "workflows/redis_documents.hpp"
#include "workflows/store_contract.hpp"

namespace orvane::storage::redis_backend {
class Script;
}  // namespace orvane::storage::redis_backend

namespace orvane::workflows {

class RedisWorkflowStore {
 public:
  // The store on `storage`'s Redis server, scoped to `ns`; sends nothing.
  // Redis keeps no workflow schema, so open and assemble are one. An SQL
  // backend is refused.
  static Result<RedisWorkflowStore> open(storage::Storage storage, OptText ns);
  static Result<RedisWorkflowStore> assemble(storage::Storage storage, OptText ns) {
    return open(std::move(storage), std::move(ns));
  }

  const OptText& scope() const { return scope_; }
  const std::string& prefix() const { return prefix_; }
  // Nothing to apply: the keys come into being with the first write.
  Result<std::vector<std::string>> migrate() const { return std::vector<std::string>(); }

  Result<bool> set_workflow_run_state(std::string_view run_id, WorkflowRunState state, const OptText& error,
                                      std::optional<int64_t> completed_at = std::nullopt) const;
  // The operations of workflow_operations.inc, each defined in
  // redis_store.cpp.
#define ORVANE_WORKFLOW_OP(R, name, params, args) R name params const;
#include "workflows/workflow_operations.inc"
#undef ORVANE_WORKFLOW_OP

 private:
  RedisWorkflowStore(storage::Storage storage, std::string prefix, OptText scope)
      : storage_(std::move(storage)), prefix_(std::move(prefix)), scope_(std::move(scope)) {}

  // A pooled connection; a pool failure is "redis conn: {}".
  Result<std::unique_ptr<storage::RedisSession>> session() const;
  std::string node_key(std::string_view run_id, std::string_view node_name) const;
  // A tied enqueue's tie to a node of a run inside the scope, by `id_field`.
  Result<storage::JobTie> node_tie(std::string_view run_id, std::string_view node_name,
                                   std::string_view id_field) const;

  // The run's hash, or none when it is missing or outside the scope.
  Result<std::optional<WorkflowRun>> read_run(storage::RedisSession& s, std::string_view run_id) const;
  // Runs of `ids` in their order, read in one pipeline; the missing, those
  // outside the scope and, with a state, those in another state left out.
  Result<std::vector<WorkflowRun>> read_runs(storage::RedisSession& s, std::span<const std::string> ids,
                                             std::optional<WorkflowRunState> state) const;
  // The sorted set a listing walks: by name (every version), else by state,
  // else all.
  std::string listing_key(const OptText& definition_name, std::optional<WorkflowRunState> state) const;
  // A compare-and-set script on the node's hash (KEYS[1]), given its run's
  // hash too (KEYS[2]), that answers 1 when it wrote; a run outside the
  // scope writes nothing.
  Result<bool> guarded_node_write(std::string_view run_id, std::string_view node_name,
                                  const storage::redis_backend::Script& script,
                                  std::span<const std::string> args) const;
  // The node's fields set in one step, only while its hash exists; the
  // node-not-found error otherwise, and for a run outside the scope.
  Status update_node(std::string_view run_id, std::string_view node_name,
                     const redis_documents::FieldPairs& pairs) const;
  // Writes the nodes in one transaction unless one of them is stored
  // already (or repeats in the list), all checked under WATCH.
  Status store_nodes(std::span<const WorkflowNode> nodes) const;

  storage::Storage storage_;
  std::string prefix_;
  OptText scope_;
};

static_assert(WorkflowStoreContract<RedisWorkflowStore>);

}  // namespace orvane::workflows
