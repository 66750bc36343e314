// Dead letters on SQLite (dead_letter_flow.hpp): the listings, the candidate
// scan of the auto-retry, the re-creation of one entry's job and the deletes
// by id and by task. The listings and deletes are single statements in
// autocommit mode.
//
// retry_dead runs in one BEGIN IMMEDIATE transaction: under the write lock
// from its read on, a second retry of the same entry (an operator's, or the
// auto-retry of another scheduler) starts only after the first committed and
// finds the entry gone.
// Thread-safety: as SqliteStorage.
#include <algorithm>

#include "core/storage/sql_common/dead_letter_flow.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

Result<std::vector<DeadJobEntry>> dead_entries(const SqliteStorage& storage, const Statement& st) {
  return storage.with_connection([&](Connection& conn) { return sc::dead_entries_on(conn, st); });
}

Result<uint64_t> deleted_rows(const SqliteStorage& storage, const Statement& st) {
  return storage.with_writer([&](Connection& conn) { return sc::deleted_rows_on(conn, st); });
}

}  // namespace

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters(int64_t limit, int64_t offset,
                                                              const std::optional<std::string>& ns) const {
  return dead_entries(*this, sc::dead_letters_page(kDialect, limit, offset, sqlite::ns_view(ns)));
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters_by_task(std::string_view task_name, int64_t limit,
                                                                      int64_t offset,
                                                                      const std::optional<std::string>& ns) const {
  if (limit < 1) return std::vector<DeadJobEntry>{};
  return dead_entries(*this, sc::dead_letters_by_task_page(kDialect, task_name, limit, std::max<int64_t>(offset, 0),
                                                           sqlite::ns_view(ns)));
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters_after(const std::optional<std::string>& queue,
                                                                    const std::optional<std::string>& task_name,
                                                                    int64_t limit,
                                                                    const std::optional<KeysetCursor>& cursor,
                                                                    const std::optional<std::string>& ns) const {
  if (limit < 1) return std::vector<DeadJobEntry>{};
  return dead_entries(*this, sc::dead_letters_after_page(kDialect, cursor, sqlite::ns_view(ns), sqlite::ns_view(queue),
                                                         sqlite::ns_view(task_name), limit));
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dlq_retry_candidates(int64_t cutoff, uint32_t max_retries,
                                                                      const std::optional<std::string>& ns,
                                                                      const std::vector<std::string>& queues,
                                                                      int64_t limit) const {
  return dead_entries(
      *this, sc::dlq_retry_candidates_select(kDialect, cutoff, max_retries, sqlite::ns_view(ns), queues, limit));
}

Result<std::string> SqliteStorage::retry_dead(std::string_view id, const std::optional<std::string>& ns) const {
  return write_tx([&](Connection& conn) {
    return sc::retry_dead_on(conn, kDialect, id, ns, now_ms(),
                             [](Connection& c, const Job& job) { return sqlite::insert_job(c, job, {}); });
  });
}

Result<bool> SqliteStorage::delete_dead(std::string_view id, const std::optional<std::string>& ns) const {
  auto n =
      deleted_rows(*this, sc::dead_letter_delete_filtered(kDialect, sc::DeadLetterKey::Id, id, sqlite::ns_view(ns)));
  ORVANE_TRY(n);
  return *n > 0;
}

Result<uint64_t> SqliteStorage::purge_dead_by_task(std::string_view task_name,
                                                   const std::optional<std::string>& ns) const {
  return deleted_rows(
      *this, sc::dead_letter_delete_filtered(kDialect, sc::DeadLetterKey::TaskName, task_name, sqlite::ns_view(ns)));
}

}  // namespace orvane::storage
