// Removal of topic messages nobody needs any more, on SQLite: the passes of
// topic_purge_flow.hpp on one pooled connection, in autocommit.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/topic_purge_flow.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

Result<uint64_t> SqliteStorage::purge_topic_messages(int64_t now, int64_t budget) const {
  if (budget < 1) return uint64_t{0};
  return with_connection(
      [&](sqlite::Connection& conn) { return sc::purge_topic_messages_on(conn, sqlite::kDialect, now, budget); });
}

}  // namespace orvane::storage
