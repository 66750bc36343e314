// The workflow schema: six named migrations of the workflow engine's own
// tables (workflow_definitions, workflow_runs, workflow_nodes), recorded in
// their own ledger "workflow_schema_migrations" beside the core ledger and
// applied by the same runners as the core migrations. A committed migration
// is never edited; a change is a new one.
//
// Thread-safety: the migrations are stateless shared instances.
#pragma once

#include "core/migrations/migration.hpp"
#include "core/migrations/runner.hpp"

namespace orvane::migrations {

// "0001_workflow_initial" to "0006_workflow_fan_out_settled", in order.
const MigrationList& workflow_migrations();

}  // namespace orvane::migrations
