// "0002_workflow_indexes": run listings newest first. Stateless.
#include "workflows/migrations/workflow_migrations_internal.hpp"

namespace orvane::migrations::workflow {
namespace {
std::vector<MigrationStatement> up_statements(bool) {
  return {plain(index("idx_workflow_runs_created_at", "workflow_runs", {"created_at"}))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0002_workflow_indexes, "0002_workflow_indexes", up_statements)

}  // namespace orvane::migrations::workflow
