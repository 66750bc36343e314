// The maintenance scans on PostgreSQL: the timed-out and orphaned Running
// jobs (and those of one claim owner) are the bodies written once for both
// SQL backends (sql_common/maintenance_scan_flow.hpp); expiry is a take-out
// pass of sql_common/control_flow.hpp, in control.cpp; the removal of topic
// messages nobody needs is here too.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/maintenance_scan_flow.hpp"
#include "core/storage/sql_common/topic_purge_flow.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;

Result<uint64_t> PostgresStorage::purge_topic_messages(int64_t now, int64_t budget) const {
  if (budget < 1) return uint64_t{0};
  return with_connection([&](Connection& conn) { return sc::purge_topic_messages_on(conn, kDialect, now, budget); });
}

}  // namespace orvane::storage
