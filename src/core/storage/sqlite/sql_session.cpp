// The SQLite side of the facade's SQL session (core/storage/sql_session.hpp,
// written once in sql_common/pooled_sessions.hpp): a pooled connection of the
// queue's pool, statements through the connection's own statement cache,
// binding and write gate, so that the layer above keeps every rule the
// backend's own operations keep. Cells come back as SQLite stored them.
//
// Thread-safety: one session per thread, as the pool hands out connections.
#include "core/storage/sql_session.hpp"

#include <utility>

#include "core/migrations/runner.hpp"
#include "core/storage/sql_common/pooled_sessions.hpp"
#include "core/storage/sqlite/sql_db.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {
namespace {

SqlCell to_cell(const sqlite::Cell& c) {
  using K = sqlite::Cell::Kind;
  SqlCell out;
  switch (c.kind) {
    case K::Null:
      out.kind = SqlCell::Kind::Null;
      break;
    case K::Integer:
      out.kind = SqlCell::Kind::Integer;
      out.integer = c.integer;
      break;
    case K::Real:
      out.kind = SqlCell::Kind::Real;
      out.real = c.real;
      break;
    case K::Text:
      out.kind = SqlCell::Kind::Text;
      out.bytes = c.bytes;
      break;
    case K::Blob:
      out.kind = SqlCell::Kind::Blob;
      out.bytes = c.bytes;
      break;
  }
  return out;
}

}  // namespace

Result<std::vector<SqlRow>> sqlite::SqlDb::Session::cells(const std::vector<sqlite::Row>& rows) {
  // Every row of one statement is as wide as its column list.
  const size_t width = rows.empty() ? 0 : rows.front().size();
  return sc::cell_rows(rows, width,
                       [](const sqlite::Row& r, size_t c) -> Result<SqlCell> { return to_cell(r.cell(c)); });
}

Result<std::vector<std::string>> sqlite::SqlDb::Session::migrate(Connection& conn, std::string_view ledger,
                                                                 std::span<const migrations::Migration* const> list) {
  return migrations::run_sqlite(conn.raw(), ledger, list);
}

// Nothing to end here: the pool closes a connection that comes back inside a
// transaction, which ends it.
void sqlite::SqlDb::Session::end_session(Connection&) {}

Result<std::unique_ptr<SqlSession>> SqliteStorage::sql_session() const {
  return sc::pooled_session<sqlite::SqlDb::Session>(shared_->pool->get());
}

}  // namespace orvane::storage
