// SQLite binding of bound values. Stateless.
#include "core/storage/sqlite/statement_bind.hpp"

namespace orvane::storage::sqlite {

using sql_common::Value;
using sql_common::ValueType;

// Binds element i to parameter i + 1, since SQLite numbers parameters from 1: binds[0] goes to
// parameter 1. The loop stops at the first failing code and leaves the earlier parameters bound,
// so a caller must not step the statement unless it got SQLITE_OK.
int bind_values(sqlite3_stmt* stmt, std::span<const Value> binds, bool borrow) {
  const sqlite3_destructor_type keep = borrow ? SQLITE_STATIC : SQLITE_TRANSIENT;
  for (size_t i = 0; i < binds.size(); ++i) {
    const Value& v = binds[i];
    const int at = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    // Tested before the type, because a null has no value to read. A null list therefore binds as
    // NULL and never reaches the mismatch case below.
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, at);
    } else {
      switch (v.type()) {
        case ValueType::Text:
          rc = sqlite3_bind_text64(stmt, at, v.as_text().data(), v.as_text().size(), keep, SQLITE_UTF8);
          break;
        case ValueType::Bytes:
          rc = sqlite3_bind_blob64(stmt, at, v.as_text().data(), v.as_text().size(), keep);
          break;
        case ValueType::Int32:
          rc = sqlite3_bind_int(stmt, at, v.as_int32());
          break;
        case ValueType::Int64:
          rc = sqlite3_bind_int64(stmt, at, v.as_int64());
          break;
        case ValueType::Bool:
          rc = sqlite3_bind_int(stmt, at, v.as_bool() ? 1 : 0);
          break;
        case ValueType::Double:
          rc = sqlite3_bind_double(stmt, at, v.as_double());
          break;
        case ValueType::TextList:
        case ValueType::Int32List:
          rc = SQLITE_MISMATCH;
          break;
      }
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace orvane::storage::sqlite
