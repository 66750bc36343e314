// Dead letters on SQLite (sql_common/dead_letter_flow.hpp on SQLite's
// session): the listings, the candidate scan of the auto-retry, the
// re-creation of one entry's job and the deletes by id and by task.
//
// retry_dead runs in one BEGIN IMMEDIATE transaction: under the write lock
// from its read on, a second retry of the same entry (an operator's, or the
// auto-retry of another scheduler) starts only after the first committed and
// finds the entry gone.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/dead_letter_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters(int64_t limit, int64_t offset,
                                                              const std::optional<std::string>& ns) const {
  return sql_common::dead_letters(SqlDb{*this}, limit, offset, ns);
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters_by_task(std::string_view task_name, int64_t limit,
                                                                      int64_t offset,
                                                                      const std::optional<std::string>& ns) const {
  return sql_common::dead_letters_by_task(SqlDb{*this}, task_name, limit, offset, ns);
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters_after(const std::optional<std::string>& queue,
                                                                    const std::optional<std::string>& task_name,
                                                                    int64_t limit,
                                                                    const std::optional<KeysetCursor>& cursor,
                                                                    const std::optional<std::string>& ns) const {
  return sql_common::dead_letters_after(SqlDb{*this}, queue, task_name, limit, cursor, ns);
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dlq_retry_candidates(int64_t cutoff, uint32_t max_retries,
                                                                      const std::optional<std::string>& ns,
                                                                      const std::vector<std::string>& queues,
                                                                      int64_t limit) const {
  return sql_common::dlq_retry_candidates(SqlDb{*this}, cutoff, max_retries, ns, queues, limit);
}

Result<std::string> SqliteStorage::retry_dead(std::string_view id, const std::optional<std::string>& ns) const {
  return sql_common::retry_dead(SqlDb{*this}, id, ns);
}

Result<bool> SqliteStorage::delete_dead(std::string_view id, const std::optional<std::string>& ns) const {
  return sql_common::delete_dead(SqlDb{*this}, id, ns);
}

Result<uint64_t> SqliteStorage::purge_dead_by_task(std::string_view task_name,
                                                   const std::optional<std::string>& ns) const {
  return sql_common::purge_dead_by_task(SqlDb{*this}, task_name, ns);
}

}  // namespace orvane::storage
