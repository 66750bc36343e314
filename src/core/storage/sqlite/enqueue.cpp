// The five ways a job enters the SQLite store: the bodies written once for
// both SQL backends (sql_common/enqueue_flow.hpp) on SQLite's session, whose
// write transactions are BEGIN IMMEDIATE, so no other writer commits between
// a lookup and the insert that depends on it. Nothing here wakes the
// scheduler: the facade does after a successful return.
// Thread-safety: as SqliteStorage.
#include <algorithm>

#include "core/storage/sql_common/enqueue_flow.hpp"
#include "core/storage/sql_common/tied_enqueue_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

namespace sqlite {

Status insert_job_batch(Connection& conn, std::span<const sc::JobRow> rows, std::span<const sc::BuiltJob> built) {
  // One chunk's statements at a time: a large batch never holds them all.
  for (size_t i = 0; i < rows.size(); i += sc::kJobInsertChunk) {
    ORVANE_TRY(
        conn.execute(sc::job_insert_chunk(kDialect, rows.subspan(i, std::min(sc::kJobInsertChunk, rows.size() - i)))));
  }
  for (const sc::BuiltJob& b : built) {
    ORVANE_TRY(insert_dependency_rows(conn, b.job.id, b.deps));
  }
  return {};
}

}  // namespace sqlite

}  // namespace orvane::storage
