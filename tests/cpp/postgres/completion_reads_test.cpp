// The reads a completion makes on PostgreSQL: the jobs of its batch and the
// dependents it may release are found by their ids, whatever the server's
// statistics make of the table.
#include <string>
#include <vector>

#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/transaction.hpp"
#include "core/storage/postgres/wake_notify.hpp"
#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using postgres::Connection;

class PostgresCompletionReads : public PgTest {
 protected:
  std::string plan(const sql_common::Statement& st, const std::string& setting) const {
    auto out = pg().with_connection([&](Connection& conn) {
      return postgres::run_in_transaction(conn, [&](Connection& c) -> Result<std::string> {
        if (!setting.empty()) ORVANE_TRY(c.exec(setting));
        auto rows = c.query({"EXPLAIN " + st.sql, st.binds});
        ORVANE_TRY(rows);
        std::string text;
        for (const postgres::Row& r : *rows) text += r.text(0) + "\n";
        return text;
      });
    });
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }
};

// Regression: a completion read its jobs by id and status, and its notice
// of released dependents joined the dependencies to the jobs by status; with
// statistics that made a status look rare the server read the status index
// (every entry of the status since the last vacuum, dead ones included) or
// the whole table on each completion: hundreds of rows a job in a drain.
TEST_F(PostgresCompletionReads, TheBatchAndItsDependentsAreReadByIdWhateverTheStatisticsSay) {
  // Statistics taken while the table held a few Pending jobs, then a backlog:
  // Running jobs look rare.
  for (int i = 0; i < 40; ++i) enqueue(job("q"));
  exec("ANALYZE jobs");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pg().enqueue_batch(std::vector<NewJob>(1000, job("q"))));
  std::vector<std::string> ids;
  for (const auto& row : rows("SELECT id FROM jobs LIMIT 8")) ids.push_back(row[0]);
  ASSERT_EQ(ids.size(), 8u);
  const std::string channel = postgres::wake_channel(schema_);
  struct Case {
    const char* name;
    sql_common::Statement st;
    std::string setting;
  };
  const Case cases[] = {
      {"the batch's locked read", postgres::for_update(postgres::jobs_by_ids(ids)), ""},
      {"one job's locked read", postgres::for_update(postgres::jobs_by_ids({ids.data(), 1})), ""},
      {"released dependents", postgres::notify_released_dependents(channel, ids), ""},
      // As a planner whose statistics favour a hash join would choose.
      {"released dependents, no nested loops", postgres::notify_released_dependents(channel, ids),
       "SET LOCAL enable_nestloop = off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = plan(c.st, c.setting);
    EXPECT_NE(p.find("jobs_pkey"), std::string::npos) << p;
    EXPECT_EQ(p.find("idx_jobs_status"), std::string::npos) << p;
    EXPECT_EQ(p.find("Seq Scan on jobs"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace orvane::storage::testing
