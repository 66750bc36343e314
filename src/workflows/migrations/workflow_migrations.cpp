// The workflow migration list. Thread-safety: a constant built once.
#include "workflows/migrations/workflow_migrations.hpp"

#include "workflows/migrations/workflow_migrations_internal.hpp"

namespace orvane::migrations {

// Hands out one shared list of pointers to the migration instances, built on the first call. Order
// matters: 0003 adds a column to the workflow_runs table that 0001 creates, so new migrations go
// last.
const MigrationList& workflow_migrations() {
  static const MigrationList list = {
      &workflow::m0001_workflow_initial_instance(),           &workflow::m0002_workflow_indexes_instance(),
      &workflow::m0003_workflow_run_namespace_instance(),     &workflow::m0004_workflow_drop_fan_in_data_instance(),
      &workflow::m0005_workflow_run_trace_context_instance(), &workflow::m0006_workflow_fan_out_settled_instance(),
  };
  return list;
}

}  // namespace orvane::migrations
