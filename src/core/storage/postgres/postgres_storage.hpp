// The PostgreSQL backend handle. Cheap to copy: clones share one pool and one
// quota cache. Every operation checks out one pooled connection whose search
// path has just been set to the queue's schema (so unqualified names resolve
// there), runs its statements on it, alone or in one plain BEGIN ... COMMIT
// transaction, and gives it back on every path. Concurrent claimers meet
// through row locks (FOR UPDATE SKIP LOCKED); the other writes rely on the
// guards in their WHERE clauses and on the affected-row counts.
//
// This header is the backend's public face: it names the pool and the
// connection without defining them, so including it brings in no libpq
// header. The operation frame and the shared state are defined in
// postgres_internal.hpp, which only this directory's sources include.
//
// Thread-safety: safe for concurrent use from any thread, on one handle or on
// clones; each call holds its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/records/batch_completion.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"
#include "core/records/dead_letter_entry.hpp"
#include "core/records/debounce.hpp"
#include "core/records/job.hpp"
#include "core/records/job_error_entry.hpp"
#include "core/records/job_listing.hpp"
#include "core/records/job_tie.hpp"
#include "core/records/local_wakes.hpp"
#include "core/records/lock_row.hpp"
#include "core/records/maintenance_records.hpp"
#include "core/records/periodic_entry.hpp"
#include "core/records/queue_stats.hpp"
#include "core/records/quota_cache.hpp"
#include "core/records/records.hpp"
#include "core/records/settle_mode.hpp"
#include "core/records/step_records.hpp"
#include "core/records/topic_records.hpp"
#include "core/records/wake_feed.hpp"
#include "core/records/worker_record.hpp"
#include "core/storage/postgres/fault_hook.hpp"
#include "core/storage/postgres/pool_options.hpp"
#include "core/storage/sql_common/sql_operations.hpp"
#include "core/storage/sql_session.hpp"
#include "core/storage/storage_backend.hpp"

namespace orvane::storage::postgres {
struct SqlDb;
class ClaimVacuum;
class Connection;
class ConnectionPool;
}  // namespace orvane::storage::postgres

namespace orvane::storage {

class LostClaims;

struct PostgresOptions {
  postgres::PoolOptions pool;  // max_size is overridden by open()'s pool_size
};

class PostgresStorage : public sql_common::SqlOperations<PostgresStorage, postgres::SqlDb> {
 public:
  static constexpr uint32_t kDefaultPoolSize = 10;

  // Opens a pool over `db_url` (libpq's URL or key=value form, TLS through
  // its own sslmode) confined to `schema`, and with `auto_migrate` migrates.
  // A schema name other than ASCII letters, digits and "_" is refused before
  // any connection is tried.
  static Result<PostgresStorage> open(std::string_view db_url, uint32_t pool_size, std::string_view schema,
                                      bool auto_migrate = true, PostgresOptions options = {});

  PostgresStorage clone_handle() const { return *this; }

  const std::string& schema() const;
  // The schema's wake channel, which enqueues and released dependents
  // notify (wake_notify.hpp).
  const std::string& wake_channel() const;
  const std::string& db_url() const;
  storage::QuotaCache& quota_cache() const;
  // The schedulers of this process on this store (local_wakes.hpp).
  storage::LocalWakes& local_wakes() const;
  postgres::ConnectionPool& pool() const;
  // The vacuum of the claim-hot tables, told of every claim (claim_vacuum.hpp).
  postgres::ClaimVacuum& claim_vacuum() const;
  // The claims of this handle and its clones whose replies were lost
  // (claims.cpp).
  LostClaims& lost_claims() const;
  // Test seam: every statement of every connection of this pool consults it.
  void set_fault_hook(postgres::FaultHook hook) const;
  // Without a configured batch size a poll pass claims one job;
  // scheduler_batch_size=8 takes up to eight in the same one round trip and
  // commit.
  static constexpr uint32_t claim_batch_factor() { return 1; }
  // How many one-job claims a poll pass may have in flight on sessions of
  // their own (claims.cpp): the server flushes the commits that wait
  // together in one write of its log, where one claim at a time waits for a
  // flush per job. Two of the pool's connections stay free, for the result
  // loop and maintenance.
  uint32_t claim_concurrency() const;
  uint32_t result_batches_in_flight() const;
  // Push dispatch runs only when the queue asks for it.
  static constexpr bool push_dispatch_default() { return false; }
  // Push mode's wake source: a session listening on the schema's wake
  // channel, which enqueues and released dependents notify, for the given
  // namespace and queues (all queues when empty), with a ticker offering one
  // wake-up every 250 ms as its backstop; a listener that has not read for a
  // while finds one token, not a backlog (listener.cpp).
  std::unique_ptr<WakeFeed> listen_for_wakes(const std::optional<std::string>& ns,
                                             const std::vector<std::string>& queues) const;
  // Nothing to do: the enqueue's own transaction notifies the listeners.
  void notify_or_defer(const std::optional<std::string>&, const std::string&, int64_t) const {}

  // ---- The operation frame (defined in postgres_internal.hpp) ---------------
  // body(postgres::Connection&) -> Result<T> or Status, in autocommit mode.
  template <class F>
  auto with_connection(F&& body) const -> std::invoke_result_t<F&, postgres::Connection&>;
  // body inside one plain BEGIN ... COMMIT transaction.
  template <class F>
  auto transaction(F&& body) const -> std::invoke_result_t<F&, postgres::Connection&>;

  // ---- The members each dialect writes (dialect_members.inc) ---------------
#include "core/storage/sql_common/dialect_members.inc"

 private:
  struct Shared;  // postgres_internal.hpp
  explicit PostgresStorage(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

// Instantiated once, in sql_operations.cpp.
extern template class sql_common::SqlOperations<PostgresStorage, postgres::SqlDb>;

static_assert(StorageBackend<PostgresStorage>);

}  // namespace orvane::storage
