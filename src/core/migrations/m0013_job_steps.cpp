// "0013_job_steps": the recorded durable steps of a job.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  // The column list of steps copies result, so binary_len must be set before steps is built.
  ColumnDef result = col("result", K::Binary);
  result.binary_len = 1;
  // An insert that leaves out both result and result_len stores NULL and 0; one that leaves out
  // kind stores "run".
  TableDef steps{"job_steps",
                 {col_pk("id", K::Text), col_nn("job_id", K::Text), col("namespace", K::Text),
                  col_nn("step_key", K::Text), col_nn("seq", K::Integer), col_nn("kind", K::Text, std::string("run")),
                  result, col_nn("result_len", K::Integer, int64_t{0}), col("wake_at", K::BigInteger),
                  col_nn("created_at", K::BigInteger)},
                 {}};
  // The table comes first because each index names it. With job_id leading, one job's entries lie
  // together, in seq order in the first index.
  return {plain(create_table(steps, pg)),
          plain(create_index(index_on("idx_job_steps_job_seq", "job_steps", {"job_id", "seq"}, {}, true))),
          plain(create_index(index_on("idx_job_steps_job_key", "job_steps", {"job_id", "step_key"}, {}, true))),
          plain(create_index(index_on("idx_job_steps_job_id", "job_steps", {"job_id"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0013_job_steps, "0013_job_steps", up_statements)

}  // namespace orvane::migrations
