// Status counts and admission counters on PostgreSQL: the bodies written once for
// both SQL backends (sql_common/statistics_flow.hpp) on PostgreSQL's session
// (postgres/sql_db.hpp), whose snapshot is one REPEATABLE READ snapshot.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/statistics_flow.hpp"

namespace orvane::storage {

using postgres::SqlDb;

Result<QueueStats> PostgresStorage::stats(const std::optional<std::string>& ns) const {
  return sql_common::stats(SqlDb{*this}, ns);
}

Result<QueueStats> PostgresStorage::stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return sql_common::stats_by_queue(SqlDb{*this}, queue, ns);
}

Result<QueueStatsMap> PostgresStorage::stats_all_queues(const std::optional<std::string>& ns) const {
  return sql_common::stats_all_queues(SqlDb{*this}, ns);
}

Result<int64_t> PostgresStorage::count_running_by_task(std::string_view task_name,
                                                       const std::optional<std::string>& ns) const {
  return sql_common::count_running_by_task(SqlDb{*this}, task_name, ns);
}

Result<int64_t> PostgresStorage::count_pending_by_queue(std::string_view queue,
                                                        const std::optional<std::string>& ns) const {
  return sql_common::count_pending_by_queue(SqlDb{*this}, queue, ns);
}

Result<int64_t> PostgresStorage::count_namespace_jobs(const std::optional<std::string>& ns, int32_t status) const {
  return sql_common::count_namespace_jobs(SqlDb{*this}, ns, status);
}

}  // namespace orvane::storage
