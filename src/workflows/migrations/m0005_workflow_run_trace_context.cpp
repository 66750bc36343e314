// "0005_workflow_run_trace_context": the submitter's W3C trace context, kept
// with the run so that every node job carries it. Stateless.
#include "workflows/migrations/workflow_migrations_internal.hpp"

namespace orvane::migrations::workflow {
namespace {
std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "workflow_runs", col("traceparent", ColumnKind::Text)),
          add_column(pg, "workflow_runs", col("tracestate", ColumnKind::Text))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0005_workflow_run_trace_context, "0005_workflow_run_trace_context", up_statements)

}  // namespace orvane::migrations::workflow
