// SQLite/libpq failure classification; see db_error.hpp.
#include "core/migrations/db_error.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

namespace orvane::migrations {

namespace {
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

DbErrorKind sqlite_error_kind(int extended_rc) {
  switch (extended_rc) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return DbErrorKind::UniqueViolation;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return DbErrorKind::ForeignKeyViolation;
    case SQLITE_CONSTRAINT_NOTNULL:
      return DbErrorKind::NotNullViolation;
    case SQLITE_CONSTRAINT_CHECK:
      return DbErrorKind::CheckViolation;
    default:
      break;
  }
  switch (extended_rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:  // the WAL lock protocol lost a race: contention too
      return DbErrorKind::Busy;
    // The file cannot be opened (a directory that does not exist, no
    // permission on it): the store is away, as a server that is down.
    case SQLITE_CANTOPEN:
      return DbErrorKind::CannotOpen;
    // The file refuses us: it is not a database, or may not be written.
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return DbErrorKind::Refused;
    // The disk failed or filled up, or memory ran out: the same statement
    // may succeed later. (A statement SQLite rejects, such as "LIKE or GLOB
    // pattern too complex", is SQLITE_ERROR and stays Other.)
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
      return DbErrorKind::Unavailable;
    default:
      return DbErrorKind::Other;
  }
}

CoreError sqlite_error(sqlite3* db, int rc) {
  int extended = rc;
  std::string text;
  if (db != nullptr) {
    // The handle's extended code belongs to the same failure only when its
    // primary code agrees with the one the caller saw.
    const int handle_code = sqlite3_extended_errcode(db);
    if ((handle_code & 0xff) == (rc & 0xff)) extended = handle_code;
    text = sqlite3_errmsg(db);
  } else {
    text = sqlite3_errstr(rc);
  }
  return CoreError::database(std::move(text), sqlite_error_kind(extended));
}

DbErrorKind pg_error_kind(const char* sqlstate) {
  if (sqlstate == nullptr) return DbErrorKind::Other;
  struct Entry {
    const char* state;
    DbErrorKind kind;
  };
  static constexpr Entry kTable[] = {
      {"23505", DbErrorKind::UniqueViolation},
      {"23503", DbErrorKind::ForeignKeyViolation},
      {"23001", DbErrorKind::RestrictViolation},
      {"23502", DbErrorKind::NotNullViolation},
      {"23514", DbErrorKind::CheckViolation},
      {"40001", DbErrorKind::Busy},  // serialization
      {"40P01", DbErrorKind::Busy},
      {"55P03", DbErrorKind::Busy},         // lock not available
      {"57014", DbErrorKind::Unavailable},  // cancelled, as by statement_timeout
      {"57P01", DbErrorKind::Unavailable},  // the server shuts down
      {"57P02", DbErrorKind::Unavailable},  // crash shutdown
      {"57P03", DbErrorKind::Unavailable},  // cannot connect now (starting up)
      {"57P05", DbErrorKind::Unavailable},  // idle session time-out
      // Refusals at connect that no retry can pass.
      {"3D000", DbErrorKind::Refused},  // no such database
      {"28000", DbErrorKind::Refused},  // no such role, or no pg_hba.conf entry for it
      {"28P01", DbErrorKind::Refused},  // password authentication failed
  };
  for (const auto& e : kTable) {
    if (std::strcmp(e.state, sqlstate) == 0) return e.kind;
  }
  // Classes: a connection exception, insufficient resources (a full disk,
  // no memory, too many connections), and a failure of the server's system
  // (an I/O error).
  for (const char* unavailable : {"08", "53", "58"}) {
    if (std::strncmp(sqlstate, unavailable, 2) == 0) return DbErrorKind::Unavailable;
  }
  return DbErrorKind::Other;
}

CoreError pg_error(const PGresult* result) {
  if (result == nullptr) return CoreError::database("no result from the server", DbErrorKind::Unavailable);
  // The primary message alone, without severity prefix and position lines.
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  return CoreError::database(trimmed(primary ? primary : PQresultErrorMessage(result)),
                             pg_error_kind(PQresultErrorField(result, PG_DIAG_SQLSTATE)));
}

CoreError pg_conn_error(PGconn* conn) {
  return CoreError::database(conn ? trimmed(PQerrorMessage(conn)) : std::string("no connection"),
                             DbErrorKind::Unavailable);
}

}  // namespace orvane::migrations
