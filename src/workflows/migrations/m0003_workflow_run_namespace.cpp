// "0003_workflow_run_namespace": the namespace scope of the store that
// inserted a run, and listings of one namespace newest first. Stateless.
#include "workflows/migrations/workflow_migrations_internal.hpp"

namespace orvane::migrations::workflow {
namespace {
std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "workflow_runs", col("namespace", ColumnKind::Text)),
          plain(index("idx_workflow_runs_namespace_created_at", "workflow_runs", {"namespace", "created_at"}))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0003_workflow_run_namespace, "0003_workflow_run_namespace", up_statements)

}  // namespace orvane::migrations::workflow
