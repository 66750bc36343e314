// The per-test PostgreSQL schema; see pg_fixture.hpp.
#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {

void PgTest::SetUp() {
  schema_ = fresh_schema();
  // The final true has the schema migrated while opening, so a test finds its tables ready;
  // ASSERT_TRUE leaves SetUp before a failed result is dereferenced.
  auto opened = PostgresStorage::open(pg_url(), 4, schema_, true);
  ASSERT_TRUE(opened) << opened.error().message();
  pg_.emplace(std::move(*opened));
  storage_.emplace(*pg_);
}

void PgTest::TearDown() {
  // Released in the reverse of the order SetUp built them, the facade before the backend it was
  // made from, and both before their schema is dropped.
  storage_.reset();
  pg_.reset();
  drop_schema(schema_);
}

PostgresStorage PgTest::open_other(uint32_t pool_size) const {
  // Passes false because SetUp has already migrated this schema.
  auto opened = PostgresStorage::open(pg_url(), pool_size, schema_, false);
  EXPECT_TRUE(opened) << opened.error().message();
  return std::move(*opened);
}

std::vector<std::vector<std::string>> PgTest::rows(const std::string& sql) const {
  auto out = pg().with_connection([&](postgres::Connection& c) { return c.query({sql, {}}); });
  EXPECT_TRUE(out) << (out ? "" : out.error().message()) << " in " << sql;
  std::vector<std::vector<std::string>> text;
  if (!out) return text;
  for (const postgres::Row& r : *out) {
    std::vector<std::string> cells;
    // A null cell and a cell holding the text NULL read back the same.
    for (size_t i = 0; i < r.size(); ++i) cells.push_back(r.is_null(i) ? "NULL" : r.text(i));
    text.push_back(std::move(cells));
  }
  return text;
}

int64_t PgTest::count(const std::string& sql) const {
  auto r = rows(sql);
  // A failed query or an empty result gives -1, which no count(*) can equal. The first cell must
  // be numeric: std::stoll throws on "NULL", as max() over an empty table would give.
  return r.empty() ? -1 : std::stoll(r[0][0]);
}

std::string PgTest::text(const std::string& sql) const {
  auto r = rows(sql);
  return r.empty() || r[0].empty() ? std::string("<no row>") : r[0][0];
}

void PgTest::exec(const std::string& sql) const {
  auto out = pg().with_connection([&](postgres::Connection& c) { return c.exec(sql); });
  // ASSERT_TRUE returns from this helper only; the calling test records the failure and runs on.
  ASSERT_TRUE(out) << out.error().message();
}

NewJob PgTest::job(std::string queue, std::string task) {
  NewJob j;
  j.queue = std::move(queue);
  j.task_name = std::move(task);
  j.payload = {1, 2, 3};
  // Due at once, so a claim made afterwards can take it.
  j.scheduled_at = now_ms();
  j.max_retries = 3;
  j.timeout_ms = 1000;
  return j;
}

Job PgTest::enqueue(NewJob j) const {
  auto out = pg().enqueue(std::move(j));
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  // After a failure the test continues with a default-constructed Job.
  return out ? *out : Job{};
}

Job PgTest::enqueue_in(std::string queue, std::optional<std::string> ns, std::vector<std::string> deps) const {
  NewJob j = job(std::move(queue));
  j.namespace_ = std::move(ns);
  j.depends_on = std::move(deps);
  return enqueue(std::move(j));
}

std::vector<Job> PgTest::claim_all(const std::string& queue, const std::optional<std::string>& ns) const {
  auto out = pg().claim_batch({queue}, now_ms(), ns, 10000, {});
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? out->claimed : std::vector<Job>{};
}

}  // namespace orvane::storage::testing
