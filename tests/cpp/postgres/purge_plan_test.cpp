// How PostgreSQL runs the metrics delete of an explicit purge of completed
// jobs: a batch's rows are found by their jobs' ids, under the plan made for
// the batch's own ids and under a generic one alike.
#include <optional>
#include <string>
#include <vector>

#include "core/storage/postgres/transaction.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using postgres::Connection;

class PostgresPurgePlan : public PgTest {
 protected:
  // The plan of `st`: planned for its bound ids, or, with `generic`,
  // prepared and planned as a server settles on after a few executions,
  // for no ids in particular.
  std::string plan(const sql_common::Statement& st, const std::vector<std::string>& ids, bool generic) const {
    auto out = pg().with_connection([&](Connection& conn) {
      return postgres::run_in_transaction(conn, [&](Connection& c) -> Result<std::string> {
        sql_common::Statement probe{"EXPLAIN " + st.sql, st.binds};
        if (generic) {
          ORVANE_TRY(c.exec("SET LOCAL plan_cache_mode = force_generic_plan"));
          ORVANE_TRY(c.exec("PREPARE purge_probe(text[]) AS " + st.sql));
          std::string list;
          for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
          probe = {"EXPLAIN EXECUTE purge_probe('{" + list + "}')", {}};
        }
        auto rows = c.query(probe);
        ORVANE_TRY(rows);
        if (generic) ORVANE_TRY(c.exec("DEALLOCATE purge_probe"));
        std::string text;
        for (const postgres::Row& r : *rows) text += r.text(0) + "\n";
        return text;
      });
    });
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }
};

// Regression: the metric rows of each 500-job batch were deleted by job id,
// which no index served: every batch read the whole metrics table (0.13 s a
// batch at a million rows, and 7 s under a generic plan). At this size the
// server already prefers the index for a batch's own ids.
TEST_F(PostgresPurgePlan, TheMetricRowsOfABatchAreFoundByTheirJobIds) {
  exec(
      "INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) "
      "SELECT 'm' || g, 't', 'j' || g, 1, g FROM generate_series(1, 300000) g");
  exec("ANALYZE task_metrics");
  std::vector<std::string> ids;
  for (int i = 1; i <= 500; ++i) ids.push_back("j" + std::to_string(i * 7));
  std::optional<sql_common::Statement> metrics;
  for (sql_common::Statement& st : sql_common::archived_history_delete(sql_common::Dialect::Postgres, ids)) {
    if (st.sql.find("task_metrics") != std::string::npos) metrics = std::move(st);
  }
  ASSERT_TRUE(metrics);
  for (const bool generic : {false, true}) {
    SCOPED_TRACE(generic ? "generic plan" : "planned for its ids");
    const std::string p = plan(*metrics, ids, generic);
    EXPECT_NE(p.find("idx_task_metrics_job_id"), std::string::npos) << p;
    EXPECT_EQ(p.find("Seq Scan"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace orvane::storage::testing
