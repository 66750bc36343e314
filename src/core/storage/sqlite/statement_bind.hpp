// Binds a statement's values to a prepared SQLite statement, positionally:
// text and blobs copied (SQLITE_TRANSIENT) or, when `borrow` is set, pointed
// at (SQLITE_STATIC: the values must outlive every step, and the bindings be
// cleared before they go), booleans as 1/0, NULL of any type as NULL. List values never reach SQLite renderings;
// binding one fails. Call on the thread that owns the statement's connection.
#pragma once

#include <sqlite3.h>

#include <span>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sqlite {

// SQLITE_OK, or the first failing sqlite3_bind_* code (SQLITE_MISMATCH for a list).
int bind_values(sqlite3_stmt* stmt, std::span<const sql_common::Value> binds, bool borrow = false);

}  // namespace orvane::storage::sqlite
