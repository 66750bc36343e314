// Chunk size for statements that bind a list of ids. SQLite allows 32766
// bound values per statement and PostgreSQL 65535 parameters; 450 ids keep a
// statement that binds its list twice at 900 values, far below either limit.
// Constant only; safe from any thread.
#pragma once

#include <cstddef>

namespace orvane::storage::sql_common {

inline constexpr size_t kIdChunk = 450;

}  // namespace orvane::storage::sql_common
