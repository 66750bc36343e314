// Texts of the worker-registry statements whose shape varies, in both dialects.
#include "core/storage/sql_common/worker_statements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::storage {
namespace {

namespace sc = sql_common;

// Compares the whole text but only the number of binds, not their values.
TEST(WorkerStatements, RenderWithBoundValuesOnly) {
  struct Case {
    sc::Statement st;
    std::string sql;
    size_t binds;
  };
  // The quote in the second id would show up in the SQL if ids were pasted into the text instead
  // of bound.
  const std::vector<std::string> ids{"a", "b'c"};
  // A missing namespace renders as IS NULL and takes no bind, so the drain request has 2 instead
  // of 3. Two stale ids take one ? each on SQLite, 3 binds with the heartbeat limit; Postgres
  // binds them as one array, so 2. The status read binds its LIMIT too.
  for (const Case& c : std::vector<Case>{
           {sc::worker_drain_request(sc::Dialect::Sqlite, "w", std::string_view("ns")),
            "UPDATE `workers` SET `status` = ? WHERE ((`workers`.`worker_id` = ?) AND (`workers`.`namespace` = ?))", 3},
           {sc::worker_drain_request(sc::Dialect::Postgres, "w", std::nullopt),
            "UPDATE \"workers\" SET \"status\" = $1 WHERE ((\"workers\".\"worker_id\" = $2) AND "
            "(\"workers\".\"namespace\" IS NULL))",
            2},
           {sc::workers_delete_stale(sc::Dialect::Sqlite, ids, 7),
            "DELETE FROM `workers` WHERE ((`workers`.`worker_id` IN (?, ?)) AND (`workers`.`last_heartbeat` < ?)) "
            "RETURNING `worker_id`",
            3},
           {sc::workers_delete_stale(sc::Dialect::Postgres, ids, 7),
            "DELETE FROM \"workers\" WHERE ((\"workers\".\"worker_id\" = ANY($1)) AND "
            "(\"workers\".\"last_heartbeat\" < $2)) RETURNING \"worker_id\"",
            2},
           {sc::worker_status_read(sc::Dialect::Postgres, "w"),
            "SELECT \"workers\".\"status\" FROM \"workers\" WHERE (\"workers\".\"worker_id\" = $1) LIMIT $2", 2},
       }) {
    EXPECT_EQ(c.st.sql, c.sql);
    // The text is printed because a bare count mismatch would not tell which case failed.
    EXPECT_EQ(c.st.binds.size(), c.binds) << c.sql;
  }
}

}  // namespace
}  // namespace orvane::storage
