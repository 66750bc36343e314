// What an operation body written once for both SQL backends asks of its
// backend: a small session interface, met by sqlite::SqlDb and
// postgres::SqlDb (each backend's sql_db.hpp). The bodies are templates over
// it, so each runs on the backend's own connection and row types, with no
// cell copies between.
//
//   Db::kDialect                the dialect statements are rendered in
//   db.autocommit(body)         body(conn) on a pooled connection, each
//                               statement its own transaction
//   db.writer(body)             the same for a body that writes (SQLite: the
//                               pool's writer connection)
//   db.write_tx(body)           body(conn) inside a write transaction
//   db.snapshot(body)           body(conn) inside a read transaction whose
//                               statements all see one snapshot
//   Db::jobs(conn, st)          live job rows of the summary columns
//   Db::archived_jobs(conn, st) archived job rows of the summary columns
//   Db::job_by_id(conn, id)     a job by id, live, else archived
//   Db::texts(conn, st)         the first column of every row, as text
//   Db::insert_job(conn, job)   a new job's row, without dependencies
//
// `conn` offers query(st), query_one(st) and execute(st), each a Result, with
// the row readers of row_readers.hpp. Bodies and sessions run on the
// caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage::sql_common {

// Namespace visibility: no namespace asked sees every job.
inline bool visible_in(const std::optional<std::string>& job_ns, const std::optional<std::string>& ns) {
  return !ns || (job_ns && *job_ns == *ns);
}

inline std::optional<std::string_view> ns_view(const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  return std::string_view(*ns);
}

}  // namespace orvane::storage::sql_common
