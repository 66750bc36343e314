// job_dependencies statements. Safe from any thread.
#include "core/storage/sql_common/job_dependencies.hpp"

#include <algorithm>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/id_chunks.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

using detail::FixedText;
using T = ValueType;

namespace {

constexpr std::string_view kDependenciesTable = "job_dependencies";

Expr dep_col(std::string_view c) { return col(kDependenciesTable, c); }

// Renders the text alone, with one placeholder for the id that the caller binds later. Swapping
// `select` and `match` turns the read of a job's prerequisites into the read of its dependents.
std::string edge_read(Dialect d, std::string_view select, std::string_view match) {
  return Select(kDependenciesTable, {dep_col(select)}).where(eq(dep_col(match), slot(T::Text))).render(d).sql;
}

}  // namespace

Statement dependency_insert(Dialect d, std::string_view id, std::string_view job_id,
                            std::string_view depends_on_job_id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Insert(kDependenciesTable, {"id", "job_id", "depends_on_job_id"})
        .row({Cell::slot(T::Text), Cell::slot(T::Text), Cell::slot(T::Text)})
        .render_one(d)
        .sql;
  });
  // The values must follow the column order of the text above; all three are text, so a swapped
  // pair would reverse the edge without any type error.
  return text.bind(d, {Value::text(id), Value::text(job_id), Value::text(depends_on_job_id)});
}

Statement dependency_ids_of_job(Dialect d, std::string_view job_id) {
  static const FixedText<> text([](Dialect d, size_t) { return edge_read(d, "depends_on_job_id", "job_id"); });
  return text.bind(d, {Value::text(job_id)});
}

Statement dependent_ids_of_job(Dialect d, std::string_view depends_on_job_id) {
  static const FixedText<> text([](Dialect d, size_t) { return edge_read(d, "job_id", "depends_on_job_id"); });
  return text.bind(d, {Value::text(depends_on_job_id)});
}

// The prerequisite is selected beside the waiting job because one statement covers many
// prerequisites, and the caller needs it to tell whose edge a row is. On SQLite 1000 ids become
// statements of 450, 450 and 100.
std::vector<Statement> dependent_edges_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids) {
  return detail::chunked(d, job_ids, kIdChunk, [d](std::span<const std::string> part) {
    return Select(kDependenciesTable, {dep_col("job_id"), dep_col("depends_on_job_id")})
        .where(Cond::in_list(dep_col("depends_on_job_id"), detail::text_list(part)))
        .render(d);
  });
}

std::vector<Statement> any_dependent_of_jobs_chunks(std::span<const std::string> job_ids) {
  // The PostgreSQL backend wakes dependents differently and has no such probe.
  return detail::chunked(Dialect::Sqlite, job_ids, kIdChunk, [](std::span<const std::string> part) {
    // Only the presence of a row matters, so one column and a limit of 1 let the search end at the
    // first edge found.
    return Select(kDependenciesTable, {dep_col("id")})
        .where(Cond::in_list(dep_col("depends_on_job_id"), detail::text_list(part)))
        .limit(1)
        .render(Dialect::Sqlite);
  });
}

// The list appears in both conditions, so on SQLite 450 ids bind 900 values. Nothing here splits
// the list; a caller with a long one uses the chunked form below.
Statement delete_dependencies_of_jobs(Dialect d, std::span<const std::string> job_ids) {
  return Delete(kDependenciesTable)
      .where(Cond::in_list(dep_col("job_id"), detail::text_list(job_ids)) ||
             Cond::in_list(dep_col("depends_on_job_id"), detail::text_list(job_ids)))
      .render(d);
}

// Splits by hand so that PostgreSQL gets chunks too, where detail::chunked would give it a single
// statement. An edge whose two ends fall in different chunks goes with the first of them, and the
// later chunk finds nothing left to match. An empty list yields no statements.
std::vector<Statement> delete_dependencies_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids) {
  std::vector<Statement> out;
  for (size_t i = 0; i < job_ids.size(); i += kIdChunk) {
    out.push_back(delete_dependencies_of_jobs(d, job_ids.subspan(i, std::min(kIdChunk, job_ids.size() - i))));
  }
  return out;
}

}  // namespace orvane::storage::sql_common
