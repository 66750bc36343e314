// "0004_workflow_drop_fan_in_data": nothing reads or writes fan_in_data.
// Stateless.
#include "workflows/migrations/workflow_migrations_internal.hpp"

namespace orvane::migrations::workflow {
namespace {
std::vector<MigrationStatement> up_statements(bool pg) { return {drop_column(pg, "workflow_nodes", "fan_in_data")}; }
}  // namespace

ORVANE_DEFINE_MIGRATION(m0004_workflow_drop_fan_in_data, "0004_workflow_drop_fan_in_data", up_statements)

}  // namespace orvane::migrations::workflow
