// "0012_worker_registry_fingerprint": the fingerprint of a worker's task registry.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "workers", col("registry_fingerprint", K::Text))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0012_worker_registry_fingerprint, "0012_worker_registry_fingerprint", up_statements)

}  // namespace orvane::migrations
