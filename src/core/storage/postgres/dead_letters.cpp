// Dead letters on PostgreSQL (dead_letter_flow.hpp): the listings, the
// candidate scan of the auto-retry, the re-creation of one entry's job and the
// deletes by id and by task. The listings and deletes are single statements
// without a transaction.
//
// retry_dead runs in one transaction. Two retries of one entry may both read
// it and insert a job; the second delete waits on the first one's row lock
// and, once that commits, finds the row gone, so the loser rolls its job back.
// Thread-safety: as PostgresStorage.
#include <algorithm>

#include "core/storage/clock.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/dead_letter_flow.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using postgres::ns_view;

namespace {

Result<std::vector<DeadJobEntry>> dead_entries(const PostgresStorage& storage, const sc::Statement& st) {
  return storage.with_connection([&](Connection& conn) { return sc::dead_entries_on(conn, st); });
}

Result<uint64_t> deleted_rows(const PostgresStorage& storage, const sc::Statement& st) {
  return storage.with_connection([&](Connection& conn) { return sc::deleted_rows_on(conn, st); });
}

}  // namespace

Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters(int64_t limit, int64_t offset,
                                                                const std::optional<std::string>& ns) const {
  return dead_entries(*this, sc::dead_letters_page(kDialect, limit, offset, ns_view(ns)));
}

Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters_by_task(std::string_view task_name, int64_t limit,
                                                                        int64_t offset,
                                                                        const std::optional<std::string>& ns) const {
  if (limit < 1) return std::vector<DeadJobEntry>{};
  return dead_entries(
      *this, sc::dead_letters_by_task_page(kDialect, task_name, limit, std::max<int64_t>(offset, 0), ns_view(ns)));
}

Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters_after(const std::optional<std::string>& queue,
                                                                      const std::optional<std::string>& task_name,
                                                                      int64_t limit,
                                                                      const std::optional<KeysetCursor>& cursor,
                                                                      const std::optional<std::string>& ns) const {
  if (limit < 1) return std::vector<DeadJobEntry>{};
  return dead_entries(
      *this, sc::dead_letters_after_page(kDialect, cursor, ns_view(ns), ns_view(queue), ns_view(task_name), limit));
}

Result<std::vector<DeadJobEntry>> PostgresStorage::dlq_retry_candidates(int64_t cutoff, uint32_t max_retries,
                                                                        const std::optional<std::string>& ns,
                                                                        const std::vector<std::string>& queues,
                                                                        int64_t limit) const {
  return dead_entries(*this,
                      sc::dlq_retry_candidates_select(kDialect, cutoff, max_retries, ns_view(ns), queues, limit));
}

Result<std::string> PostgresStorage::retry_dead(std::string_view id, const std::optional<std::string>& ns) const {
  return transaction([&](Connection& conn) {
    return sc::retry_dead_on(conn, kDialect, id, ns, now_ms(),
                             [](Connection& c, const Job& job) { return postgres::insert_job(c, job, {}); });
  });
}

Result<bool> PostgresStorage::delete_dead(std::string_view id, const std::optional<std::string>& ns) const {
  auto n = deleted_rows(*this, sc::dead_letter_delete_filtered(kDialect, sc::DeadLetterKey::Id, id, ns_view(ns)));
  ORVANE_TRY(n);
  return *n > 0;
}

Result<uint64_t> PostgresStorage::purge_dead_by_task(std::string_view task_name,
                                                     const std::optional<std::string>& ns) const {
  return deleted_rows(*this,
                      sc::dead_letter_delete_filtered(kDialect, sc::DeadLetterKey::TaskName, task_name, ns_view(ns)));
}

}  // namespace orvane::storage
