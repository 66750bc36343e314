// "0001_workflow_initial": the three workflow tables and their first seven
// indexes. The compensation columns are not part of the CREATE TABLE but added
// after it, so that a database whose workflow_nodes predates them (the CREATE
// TABLE IF NOT EXISTS then does nothing) gains them too. Stateless.
#include "workflows/migrations/workflow_migrations_internal.hpp"

namespace orvane::migrations::workflow {
namespace {
using K = ColumnKind;

// Lists the statements that create the workflow schema, in an order they depend on: tables first,
// then the indexes over them, then the columns added to workflow_nodes. `pg` selects the
// PostgreSQL form of the table and column statements, while the index statements are the same for
// both databases. Later migrations alter these tables, so a table or column name used here is also
// relied on there.
std::vector<MigrationStatement> up_statements(bool pg) {
  std::vector<MigrationStatement> out;
  // A run points here through its definition_id; the gate check loads this row and looks the
  // node's name up in step_metadata to learn whether the step has a gate.
  out.push_back(plain(create_table({"workflow_definitions",
                                    {
                                        col_pk("id", K::Text),
                                        col_nn("name", K::Text),
                                        col_nn("version", K::Integer, int64_t{1}),
                                        col_nn("dag_data", K::Blob),
                                        col_nn("step_metadata", K::Text),
                                        col_nn("created_at", K::BigInteger),
                                    },
                                    {}},
                                   pg)));
  // Times are in milliseconds, hence BigInteger: a value such as 1700000000000 is far above the
  // 32-bit limit of 2147483647. The parent columns are nullable because a run need not belong to
  // another run.
  out.push_back(plain(create_table({"workflow_runs",
                                    {
                                        col_pk("id", K::Text),
                                        col_nn("definition_id", K::Text),
                                        col("params", K::Text),
                                        col_nn("state", K::Text, std::string("pending")),
                                        col("started_at", K::BigInteger),
                                        col("completed_at", K::BigInteger),
                                        col("error", K::Text),
                                        col("parent_run_id", K::Text),
                                        col("parent_node_name", K::Text),
                                        col_nn("created_at", K::BigInteger),
                                    },
                                    {}},
                                   pg)));
  // job_id is nullable because gates hold no job and fan-out children are inserted before their
  // jobs exist. A NULL fan_out_count means no count was written yet, which differs from 0, the
  // count of a fan-out expanded to no children. fan_in_data stays in this statement although 0004
  // drops it, since a committed migration is not edited.
  out.push_back(plain(create_table({"workflow_nodes",
                                    {
                                        col_pk("id", K::Text),
                                        col_nn("run_id", K::Text),
                                        col_nn("node_name", K::Text),
                                        col("job_id", K::Text),
                                        col_nn("status", K::Text, std::string("pending")),
                                        col("result_hash", K::Text),
                                        col("fan_out_count", K::Integer),
                                        col("fan_in_data", K::Text),
                                        col("started_at", K::BigInteger),
                                        col("completed_at", K::BigInteger),
                                        col("error", K::Text),
                                    },
                                    {}},
                                   pg)));
  // One definition per (name, version) and one node row per (run, name): the
  // engine relies on both.
  out.push_back(plain(index("idx_wf_def_name_version", "workflow_definitions", {"name", "version"}, true)));
  // When two callers expand the same parent at once, both try to insert "p[0]" for the same run;
  // this index refuses the second insert before that caller enqueues a job. Another run may use
  // the same node name.
  out.push_back(plain(index("idx_wf_node_run_name", "workflow_nodes", {"run_id", "node_name"}, true)));
  out.push_back(plain(index("idx_wf_def_name", "workflow_definitions", {"name"})));
  out.push_back(plain(index("idx_wf_run_def", "workflow_runs", {"definition_id"})));
  out.push_back(plain(index("idx_wf_run_state", "workflow_runs", {"state"})));
  out.push_back(plain(index("idx_wf_node_run", "workflow_nodes", {"run_id"})));
  out.push_back(plain(index("idx_wf_node_status", "workflow_nodes", {"run_id", "status"})));
  // The compensation columns are nullable, so rows already in an older workflow_nodes need no
  // value for them.
  out.push_back(add_column(pg, "workflow_nodes", col("compensation_job_id", K::Text)));
  out.push_back(add_column(pg, "workflow_nodes", col("compensation_started_at", K::BigInteger)));
  out.push_back(add_column(pg, "workflow_nodes", col("compensation_completed_at", K::BigInteger)));
  out.push_back(add_column(pg, "workflow_nodes", col("compensation_error", K::Text)));
  return out;
}
}  // namespace

// The first argument has to match the id declared in workflow_migrations_internal.hpp, because the
// migration list refers to m0001_workflow_initial_instance().
ORVANE_DEFINE_MIGRATION(m0001_workflow_initial, "0001_workflow_initial", up_statements)

}  // namespace orvane::migrations::workflow
