// "0021_worker_namespace": the namespace of registered workers.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "workers", col("namespace", K::Text))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0021_worker_namespace, "0021_worker_namespace", up_statements)

}  // namespace orvane::migrations
