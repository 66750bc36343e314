// The SQLite backend handle. Cheap to copy: every member is shared by
// reference count, so clones use one pool, one quota cache and one wake state.
// Each operation takes one pooled connection for its whole run (never two at
// once) and opens the transaction kind its body needs (transaction.hpp).
//
// This is the backend's public face, what the storage facade and the tests
// see: it names the pool, the connection and the wake handle without
// defining them, so including it brings in no SQLite header. The operation
// frame (with_connection, transaction, ...) and the shared state are defined
// in sqlite_internal.hpp, which only this directory's sources include.
//
// Thread-safety: safe for concurrent use from any thread, on one handle or on
// clones; SQLite serialises writers through BEGIN IMMEDIATE / EXCLUSIVE.
#pragma once

#include <cstdint>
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
#include "core/storage/sql_common/sql_operations.hpp"
#include "core/storage/sql_session.hpp"
#include "core/storage/sqlite/sqlite_options.hpp"
#include "core/storage/storage_backend.hpp"

namespace orvane::storage::sqlite {
struct SqlDb;
class Connection;
class ConnectionPool;
class SqliteWakeHandle;
enum class Begin;
}  // namespace orvane::storage::sqlite

namespace orvane::storage {

class SqliteStorage : public sql_common::SqlOperations<SqliteStorage, sqlite::SqlDb> {
 public:
  static constexpr uint32_t kDefaultPoolSize = 8;

  // Opens `path` ("sqlite://x" is opened as the URI "file:x"), fills the pool
  // and, with `auto_migrate`, migrates (the report is dropped). An in-memory
  // or temporary database is refused (CoreError::Config), and a missing
  // directory fails at once (CoreError::ConnectionPool); see db_target.hpp.
  static Result<SqliteStorage> open(std::string_view path, uint32_t pool_size = kDefaultPoolSize,
                                    bool auto_migrate = true, SqliteOptions options = {});

  SqliteStorage clone_handle() const { return *this; }

  // ---- Shared members -------------------------------------------------------
  sqlite::ConnectionPool& pool() const;
  storage::QuotaCache& quota_cache() const;
  // The schedulers of this process on this store (local_wakes.hpp).
  storage::LocalWakes& local_wakes() const;
  sqlite::SqliteWakeHandle& wake_handle() const;
  // Tells the scheduler of a new run time (see SqliteWakeHandle).
  void notify_or_defer(const std::optional<std::string>& ns, const std::string& queue, int64_t run_at) const;
  // The wake handle as a scheduler's feed; sets the listening mark, so that
  // completions wake released dependents from then on (wake_feed.cpp).
  std::unique_ptr<WakeFeed> listen_for_wakes() const;
  // Without a configured batch size a poll pass claims one job (see Storage).
  static constexpr uint32_t claim_batch_factor() { return 1; }
  // Every connection of the pool writes in turn (write_gate.hpp), and a
  // file's writers in other processes behind SQLite's own lock.
  static constexpr bool single_writer() { return true; }
  // Push dispatch runs only when the queue asks for it.
  static constexpr bool push_dispatch_default() { return false; }
  // Test seam: every statement of every connection of this pool consults it.
  void set_fault_hook(sqlite::FaultHook hook) const;

  // ---- The operation frame (defined in sqlite_internal.hpp) -----------------
  // body(sqlite::Connection&) -> Result<T> or Status, in autocommit mode.
  template <class F>
  auto with_connection(F&& body) const -> std::invoke_result_t<F&, sqlite::Connection&>;
  // The same for a body that writes outside a transaction (see get_writer).
  template <class F>
  auto with_writer(F&& body) const -> std::invoke_result_t<F&, sqlite::Connection&>;
  // body inside one transaction opened with `begin`; the connection goes back
  // to the pool on every path (closed instead when a ROLLBACK failed). An
  // IMMEDIATE or EXCLUSIVE transaction runs on the pool's writer connection.
  template <class F>
  auto transaction(sqlite::Begin begin, F&& body) const -> std::invoke_result_t<F&, sqlite::Connection&>;
  template <class F>
  auto write_tx(F&& body) const -> std::invoke_result_t<F&, sqlite::Connection&>;

  // ---- The members each dialect writes (dialect_members.inc) ---------------
#include "core/storage/sql_common/dialect_members.inc"

  // ---- Dependents (dependents.cpp) -----------------------------------------
  // Never fails: a lookup failure is logged.
  void wake_dependents(const std::vector<std::string>& ids) const;

 private:
  struct Shared;  // sqlite_internal.hpp
  explicit SqliteStorage(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

// Instantiated once, in sql_operations.cpp.
extern template class sql_common::SqlOperations<SqliteStorage, sqlite::SqlDb>;

static_assert(StorageBackend<SqliteStorage>);

}  // namespace orvane::storage
