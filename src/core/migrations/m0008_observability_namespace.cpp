// "0008_observability_namespace": the namespace of task logs and metrics, indexed with time.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "task_logs", col("namespace", K::Text)),
          add_column(pg, "task_metrics", col("namespace", K::Text)),
          plain(create_index(
              index_on("idx_task_logs_namespace_logged_at", "task_logs", {"namespace", "logged_at"}))),
          plain(create_index(index_on("idx_task_metrics_namespace_recorded_at", "task_metrics",
                                      {"namespace", "recorded_at"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0008_observability_namespace, "0008_observability_namespace", up_statements)

}  // namespace orvane::migrations
