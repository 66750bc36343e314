// "0009_worker_sdk": the SDK name and version a worker reports.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "workers", col("sdk", K::Text)), add_column(pg, "workers", col("sdk_version", K::Text))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0009_worker_sdk, "0009_worker_sdk", up_statements)

}  // namespace orvane::migrations
