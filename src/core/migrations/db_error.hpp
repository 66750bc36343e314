// Maps SQLite and libpq failures into CoreError::database with the kind set
// (unique, foreign key, restrict, not null, check, busy), in one place for the
// migration runners and the SQL backends. Pure functions; thread-safe as far as
// the handle passed in is not used concurrently.
#pragma once

// The engines' handle types, declared as their own headers declare them, so
// that including this header brings in neither (only the runners' sources do).
struct sqlite3;
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

#include "core/records/core_error.hpp"

namespace orvane::migrations {

// `rc` is the code the failing call returned; the message and the extended code
// are read from `db`.
CoreError sqlite_error(sqlite3* db, int rc);
DbErrorKind sqlite_error_kind(int extended_rc);

// A failed result (its SQLSTATE decides the kind).
CoreError pg_error(const PGresult* result);
// A connection-level failure, e.g. a failed PQexec that returned no result.
CoreError pg_conn_error(PGconn* conn);
DbErrorKind pg_error_kind(const char* sqlstate);

}  // namespace orvane::migrations
