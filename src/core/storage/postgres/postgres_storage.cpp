// Opening the PostgreSQL backend: the schema check, the pool, the schema
// probe, migration and the archive of finished jobs that follows it.
#include <fmt/format.h>

#include "core/migrations/runner.hpp"
#include "core/migrations/schema_builder.hpp"
#include "core/storage/postgres/migration_session.hpp"
#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/wake_notify.hpp"

namespace orvane::storage {

namespace sc = sql_common;

namespace {

// PostgreSQL cuts a longer identifier to this many bytes (with only a
// notice), so two long names would share one schema.
constexpr size_t kMaxSchemaBytes = 63;

Status check_schema(std::string_view schema) {
  if (schema.empty()) return fail(CoreError::config("Schema name cannot be empty"));
  for (char c : schema) {
    const bool ok = c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) {
      return fail(CoreError::config(
          fmt::format("Invalid schema name '{}': only alphanumeric characters and underscores are allowed", schema)));
    }
  }
  if (schema.size() > kMaxSchemaBytes) {
    return fail(CoreError::config("postgres schema name must not be longer than 63 bytes"));
  }
  return {};
}

}  // namespace

Result<PostgresStorage> PostgresStorage::open(std::string_view db_url, uint32_t pool_size, std::string_view schema,
                                              bool auto_migrate, PostgresOptions options) {
  ORVANE_TRY(check_schema(schema));
  if (pool_size == 0) return fail(CoreError::config("pool_size must be at least 1"));
  auto shared = std::make_shared<Shared>();
  shared->schema = std::string(schema);
  shared->db_url = std::string(db_url);
  shared->wake_channel = postgres::wake_channel(schema);
  shared->claim_vacuum = std::make_shared<postgres::ClaimVacuum>(shared->db_url, shared->schema);
  options.pool.max_size = pool_size;
  // Every connection is confined to the schema once, as the pool makes it.
  auto pool = postgres::ConnectionPool::open(shared->db_url, std::string(schema), options.pool, shared->faults);
  ORVANE_TRY(pool);
  shared->pool = std::move(*pool);
  return migrated(PostgresStorage(std::move(shared)), auto_migrate);
}

const std::string& PostgresStorage::schema() const { return shared_->schema; }
const std::string& PostgresStorage::wake_channel() const { return shared_->wake_channel; }
postgres::ClaimVacuum& PostgresStorage::claim_vacuum() const { return *shared_->claim_vacuum; }
LostClaims& PostgresStorage::lost_claims() const { return shared_->lost_claims; }
const std::string& PostgresStorage::db_url() const { return shared_->db_url; }
storage::QuotaCache& PostgresStorage::quota_cache() const { return shared_->quota_cache; }
storage::LocalWakes& PostgresStorage::local_wakes() const { return shared_->local_wakes; }
postgres::ConnectionPool& PostgresStorage::pool() const { return *shared_->pool; }
void PostgresStorage::set_fault_hook(postgres::FaultHook hook) const { shared_->faults->set(std::move(hook)); }

Result<migrations::MigrationReport> PostgresStorage::migrate_schema() const {
  return with_connection([&](postgres::Connection& conn) -> Result<migrations::MigrationReport> {
    // The runner works on the session directly: it creates the schema when
    // it is missing and keeps the search path on it.
    postgres::MigrationSession session(conn);
    return migrations::migrate_postgres(session, shared_->schema);
  });
}

}  // namespace orvane::storage
