// The PostgreSQL worker registry: the bodies written once for both SQL backends
// (sql_common/worker_flow.hpp) on PostgreSQL's session (postgres/sql_db.hpp).
// Safe for concurrent use from any thread.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/worker_flow.hpp"

namespace orvane::storage {

using postgres::SqlDb;

// Like the other methods here, wraps this storage in a temporary SqlDb that lives until the shared
// body returns, so a body must not keep a reference to it.
Status PostgresStorage::register_worker(const WorkerRegistration& reg) const {
  return sql_common::register_worker(SqlDb{*this}, reg);
}

Result<std::vector<WorkerRecord>> PostgresStorage::list_workers(const std::optional<std::string>& ns) const {
  return sql_common::list_workers(SqlDb{*this}, ns);
}

// The result has three layers of outcome: an error, no value, or a flag. Callers must test the
// Result and then the optional before reading the bool, since testing the optional alone tells
// presence and not the flag.
Result<std::optional<bool>> PostgresStorage::worker_heartbeat(std::string_view worker_id,
                                                              const std::optional<std::string>& resource_health) const {
  return sql_common::worker_heartbeat(SqlDb{*this}, worker_id, resource_health);
}

Status PostgresStorage::set_worker_status(std::string_view worker_id, bool draining) const {
  return sql_common::set_worker_status(SqlDb{*this}, worker_id, draining);
}

Result<bool> PostgresStorage::request_worker_drain(std::string_view worker_id,
                                                   const std::optional<std::string>& ns) const {
  return sql_common::request_worker_drain(SqlDb{*this}, worker_id, ns);
}

// The cutoff is handed on unchanged and no clock is read here, so the caller picks the boundary.
Result<std::vector<std::string>> PostgresStorage::list_live_workers(int64_t cutoff) const {
  return sql_common::list_live_workers(SqlDb{*this}, cutoff);
}

// Takes no cutoff, unlike list_live_workers, so callers cannot move the bound through this call.
Result<std::vector<std::string>> PostgresStorage::reap_dead_workers() const {
  return sql_common::reap_dead_workers(SqlDb{*this});
}

Status PostgresStorage::unregister_worker(std::string_view worker_id) const {
  return sql_common::unregister_worker(SqlDb{*this}, worker_id);
}

}  // namespace orvane::storage
