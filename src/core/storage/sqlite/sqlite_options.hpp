// What a caller chooses when opening the SQLite backend (the pool's size and
// limits) and the statement fault seam of the tests. Free of SQLite's own
// header, so that the backend's public face needs none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace orvane::storage::sqlite {

struct PoolOptions {
  uint32_t max_size = 8;
  std::chrono::milliseconds connection_timeout{30000};
  std::chrono::milliseconds max_lifetime{1800 * 1000};
  std::chrono::milliseconds idle_timeout{600 * 1000};
};

// Fault-injection seam for tests: consulted with the text of every statement a
// connection runs (BEGIN, COMMIT, ROLLBACK and SAVEPOINTs included, the pool's
// checkout probe excluded). Returning an SQLite result code makes that
// statement fail with it without reaching the database; nullopt runs it.
using FaultHook = std::function<std::optional<int>(std::string_view sql)>;

}  // namespace orvane::storage::sqlite

namespace orvane::storage {

struct SqliteOptions {
  sqlite::PoolOptions pool;  // max_size is overridden by open()'s pool_size
};

}  // namespace orvane::storage
