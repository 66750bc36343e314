// "0020_queue_state_namespace": rebuilds queue_state so that a queue's pause state is
// identified by namespace and queue name.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  auto columns = queue_state_columns(/*with_key=*/false);
  std::vector<std::string> copied;
  for (const auto& c : columns) copied.push_back(c.name);
  columns.push_back(col("namespace", K::Text));
  return {plain(create_table({"queue_state_ns", columns, {}}, pg)),
          plain(insert_select("queue_state_ns", "queue_state", copied)), plain(drop_table("queue_state")),
          plain(rename_table("queue_state_ns", "queue_state")),
          plain("CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_state_identity ON queue_state "
                "((namespace IS NULL), COALESCE(namespace, ''), queue_name)")};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0020_queue_state_namespace, "0020_queue_state_namespace", up_statements)

}  // namespace orvane::migrations
