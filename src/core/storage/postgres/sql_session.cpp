// The PostgreSQL side of the facade's SQL session (core/storage/sql_session.hpp,
// written once in sql_common/pooled_sessions.hpp): a pooled connection of the
// queue's pool, its search path on the queue's schema, so that the layer
// above runs its statements as the backend's own operations do: typed
// parameters, prepared once per connection, through the NUL refusal and the
// fault seam.
//
// Rows come back as cells by the column's server type: the integer types as
// integers, floating types as reals, bytea as its raw bytes, booleans as 1 or
// 0, and everything else as text, which must be UTF-8 (a cell that is not
// fails the read as CoreError::Database).
//
// A session dropped with its transaction still open rolls it back before the
// connection goes back; should that fail, the pool closes the connection.
//
// Thread-safety: one session per thread, as the pool hands out connections.
#include "core/storage/sql_session.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "core/migrations/runner.hpp"
#include "core/storage/postgres/migration_session.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/pooled_sessions.hpp"

namespace orvane::storage {
namespace {

using sql_common::Statement;

// Server type identifiers of the result columns we tell apart.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

Result<SqlCell> to_cell(const postgres::Row& r, size_t col, Oid type, const char* name) {
  SqlCell out;
  if (r.is_null(col)) return out;
  const std::string_view v = r.view(col);
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      out.kind = SqlCell::Kind::Integer;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out.integer);
      if (ec != std::errc() || end != v.data() + v.size()) {
        return fail(CoreError::database(fmt::format("column {} holds {}, which is not an integer", name, v)));
      }
      return out;
    }
    case kBoolOid:
      out.kind = SqlCell::Kind::Integer;
      out.integer = r.boolean(col) ? 1 : 0;
      return out;
    case kFloat4Oid:
    case kFloat8Oid:
      out.kind = SqlCell::Kind::Real;
      out.real = r.float64(col);
      return out;
    case kByteaOid: {
      out.kind = SqlCell::Kind::Blob;
      const std::vector<uint8_t> raw = r.blob(col);
      out.bytes.assign(raw.begin(), raw.end());
      return out;
    }
    default:
      if (!valid_utf8(v)) return fail(CoreError::database(fmt::format("column {} holds text that is not UTF-8", name)));
      out.kind = SqlCell::Kind::Text;
      out.bytes = std::string(v);
      return out;
  }
}

}  // namespace

Result<std::vector<SqlRow>> postgres::SqlDb::Session::cells(const postgres::Rows& rows) {
  const PGresult* res = rows.raw();
  const size_t width = res == nullptr ? 0 : static_cast<size_t>(PQnfields(res));
  return sql_common::cell_rows(rows, width, [res](const postgres::Row& r, size_t c) {
    const int ci = static_cast<int>(c);
    return to_cell(r, c, PQftype(res, ci), PQfname(res, ci));
  });
}

Result<std::vector<std::string>> postgres::SqlDb::Session::migrate(Connection& conn, std::string_view ledger,
                                                                   std::span<const migrations::Migration* const> list) {
  MigrationSession session(conn);
  return migrations::run_postgres(session, ledger, list);
}

// Left open by a caller that returned early, or begun with a plain statement
// the bookkeeping never saw: not for the next borrower.
void postgres::SqlDb::Session::end_session(Connection& conn) {
  const bool open = conn.in_transaction() || PQtransactionStatus(conn.raw()) != PQTRANS_IDLE;
  if (open && !conn.rollback()) conn.mark_broken();
}

Result<std::unique_ptr<SqlSession>> PostgresStorage::sql_session() const {
  return sql_common::pooled_session<postgres::SqlDb::Session>(shared_->pool->get());
}

}  // namespace orvane::storage
