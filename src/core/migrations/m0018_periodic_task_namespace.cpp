// "0018_periodic_task_namespace": rebuilds periodic_tasks so that a task is identified by its
// namespace and name.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  auto columns = periodic_task_columns(/*with_key=*/false);
  columns.push_back(col("timezone", K::Text));
  std::vector<std::string> copied;
  for (const auto& c : columns) copied.push_back(c.name);
  columns.push_back(col("namespace", K::Text));
  return {plain(create_table({"periodic_tasks_ns", columns, {}}, pg)),
          plain(insert_select("periodic_tasks_ns", "periodic_tasks", copied)), plain(drop_table("periodic_tasks")),
          plain(rename_table("periodic_tasks_ns", "periodic_tasks")),
          plain("CREATE UNIQUE INDEX IF NOT EXISTS idx_periodic_tasks_identity ON periodic_tasks "
                "((namespace IS NULL), COALESCE(namespace, ''), name)")};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0018_periodic_task_namespace, "0018_periodic_task_namespace", up_statements)

}  // namespace orvane::migrations
