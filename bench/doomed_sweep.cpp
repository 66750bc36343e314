// What the maintenance reap's sweep of doomed dependents costs on a large
// store where it finds nothing to do, beside the expiry scan the same reap
// runs: the price of the sweep on every reap of every worker.
//
//   doomed_sweep --backend sqlite|postgres [--path FILE | --url URL --schema S]
//                [--waiting N] [--plain M] [--archived A] [--rounds R]
//
// The store is filled by SQL, as no run could in reasonable time: N Pending
// jobs each waiting on a Pending job of its own (the dependents a sweep must
// look at and leave), M Pending jobs without dependencies, and A pairs of
// archived Cancelled jobs joined by an edge (what earlier purges leave in
// the archive). Then it times R calls of cancel_doomed_dependents (each must
// end nothing) and of expire_pending_jobs, and prints the medians in ms.
//
// Single-threaded.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/records/clock.hpp"
#include "core/storage/sql_session.hpp"
#include "core/storage/storage.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "doomed_sweep: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

// Inserts `n` rows, row g (from 1) made by `select` over the column g.
void series_insert(storage::SqlSession& db, int64_t n, const std::string& into, const std::string& select) {
  if (n <= 0) return;
  const std::string sql = fmt::format(
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < {}) INSERT INTO {} SELECT {} FROM s", n,
      into, select);
  must(db.execute(sql, {}), into.c_str());
}

void fill(const storage::Storage& st, int64_t waiting, int64_t plain, int64_t archived) {
  auto session = must(st.sql_session(), "sql session");
  storage::SqlSession& db = *session;
  const bool pg = db.dialect() == storage::SqlDialect::Postgres;
  const std::string empty = pg ? "''::bytea" : "X''";
  const std::string yes = pg ? "TRUE" : "1", no = pg ? "FALSE" : "0";
  const std::string job = "jobs (id, queue, task_name, payload, status, created_at, scheduled_at, has_deps)";
  const std::string archive =
      "archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at, "
      "completed_at, error)";
  must(db.begin(), "begin");
  series_insert(db, waiting, job, fmt::format("'p' || g, 'bk', 't', {}, 0, 1, 1, {}", empty, no));
  series_insert(db, waiting, job, fmt::format("'k' || g, 'kids', 't', {}, 0, 1, 1, {}", empty, yes));
  series_insert(db, waiting, "job_dependencies (id, job_id, depends_on_job_id)", "'e' || g, 'k' || g, 'p' || g");
  series_insert(db, plain, job, fmt::format("'m' || g, 'bk', 't', {}, 0, 1, 1, {}", empty, no));
  series_insert(db, archived, archive, fmt::format("'ap' || g, 'bk', 't', {}, 5, 1, 1, 2, 'purged'", empty));
  series_insert(db, archived, archive,
                fmt::format("'ak' || g, 'kids', 't', {}, 5, 1, 1, 2, 'dependency cancelled: ap' || g", empty));
  series_insert(db, archived, "job_dependencies (id, job_id, depends_on_job_id)", "'ae' || g, 'ak' || g, 'ap' || g");
  must(db.commit(), "commit");
  must(db.execute("ANALYZE", {}), "analyze");
}

template <class F>
double median_ms(int rounds, F&& call) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string backend = "sqlite", path = "doomed_sweep.db", url, schema = "doomed_sweep";
  int64_t waiting = 100'000, plain = 1'000'000, archived = 1'000'000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--backend")
      backend = value;
    else if (flag == "--path")
      path = value;
    else if (flag == "--url")
      url = value;
    else if (flag == "--schema")
      schema = value;
    else if (flag == "--waiting")
      waiting = std::stoll(value);
    else if (flag == "--plain")
      plain = std::stoll(value);
    else if (flag == "--archived")
      archived = std::stoll(value);
    else if (flag == "--rounds")
      rounds = std::stoi(value);
    else
      die("unknown flag " + flag);
  }
  auto st = backend == "postgres" ? must(storage::Storage::open_postgres(url, 4, schema), "open")
                                  : must(storage::Storage::open_sqlite(path), "open");
  fill(st, waiting, plain, archived);
  const double sweep = median_ms(rounds, [&] {
    if (must(st.cancel_doomed_dependents(now_ms()), "cancel_doomed_dependents") != 0) die("the sweep ended a job");
  });
  const double expiry = median_ms(rounds, [&] { must(st.expire_pending_jobs(now_ms()), "expire_pending_jobs"); });
  std::printf(
      "%s: %lld waiting, %lld plain pending, %lld archived pairs: cancel_doomed_dependents %.1f ms, "
      "expire_pending_jobs %.1f ms\n",
      backend.c_str(), static_cast<long long>(waiting), static_cast<long long>(plain), static_cast<long long>(archived),
      sweep, expiry);
  return 0;
}
