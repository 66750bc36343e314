// Statements on `job_dependencies`: the edge insert, the reads in both
// directions, the SQLite wake probe and the purge delete. Pure functions;
// safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

Statement dependency_insert(Dialect d, std::string_view id, std::string_view job_id,
                            std::string_view depends_on_job_id);
// Prerequisite ids of a waiting job.
Statement dependency_ids_of_job(Dialect d, std::string_view job_id);
// Ids of the jobs waiting on a prerequisite.
Statement dependent_ids_of_job(Dialect d, std::string_view depends_on_job_id);
// (job_id, depends_on_job_id) of every edge into one of the prerequisites:
// one statement per chunk of at most 450 ids on SQLite, one on PostgreSQL.
std::vector<Statement> dependent_edges_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids);
// SQLite only: does any edge point at one of these (completed) jobs? One
// statement per chunk of at most 450 ids; stop at the first chunk with a row.
std::vector<Statement> any_dependent_of_jobs_chunks(std::span<const std::string> job_ids);
// Edges touching any of the ids in either direction.
Statement delete_dependencies_of_jobs(Dialect d, std::span<const std::string> job_ids);
// One statement per chunk of at most 450 ids (both dialects).
std::vector<Statement> delete_dependencies_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids);

}  // namespace orvane::storage::sql_common
