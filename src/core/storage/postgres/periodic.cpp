// Periodic tasks on PostgreSQL. A declaration is the update of the existing
// row and, when there was none, the insert, in one transaction at the
// default isolation, with no lock of its own: two first declarations of one
// task both insert, the later commit fails on the identity index, and its
// second attempt (declare_periodic) updates the winner's row. The other
// operations are single statements in autocommit; advancing is a
// compare-and-set on the stored next run, so of the schedulers that saw one
// occurrence due exactly one moves it on.
// Thread-safety: as PostgresStorage.
#include "core/storage/periodic_entry.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/periodic_statements.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using postgres::ns_view;

namespace {

Result<std::vector<PeriodicEntry>> periodic_rows(Connection& conn, const sc::Statement& st) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  return sc::periodic_from_rows(*rows);
}

Result<bool> changed_any(Connection& conn, const sc::Statement& st) {
  auto n = conn.execute(st);
  ORVANE_TRY(n);
  return *n != 0;
}

}  // namespace

Status PostgresStorage::register_periodic(const NewPeriodic& declaration) const {
  return declare_periodic(declaration, [&] {
    return transaction([&](Connection& conn) -> Status {
      auto updated = conn.execute(sc::periodic_tasks_update_declaration(kDialect, declaration));
      ORVANE_TRY(updated);
      if (*updated == 0) return postgres::run(conn, sc::periodic_tasks_insert(kDialect, declaration));
      return {};
    });
  });
}

Result<std::vector<PeriodicEntry>> PostgresStorage::list_periodic(const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return periodic_rows(conn, sc::periodic_tasks_select(kDialect, ns_view(ns))); });
}

Result<bool> PostgresStorage::delete_periodic(std::string_view name, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) {
    return changed_any(conn, sc::periodic_tasks_delete_by_name(kDialect, name, ns_view(ns)));
  });
}

Result<bool> PostgresStorage::set_periodic_enabled(std::string_view name, bool enabled,
                                                   const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) {
    return changed_any(conn, sc::periodic_tasks_update_enabled(kDialect, name, enabled, ns_view(ns)));
  });
}

Result<std::vector<PeriodicEntry>> PostgresStorage::due_periodic_tasks(int64_t now,
                                                                       const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return periodic_rows(conn, sc::periodic_tasks_select_due(kDialect, now, ns_view(ns))); });
}

Result<bool> PostgresStorage::advance_periodic(std::string_view name, std::optional<int64_t> last_run, int64_t next_run,
                                               int64_t expected_next_run, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) {
    return changed_any(
        conn, sc::periodic_tasks_update_runs(kDialect, name, last_run, next_run, expected_next_run, ns_view(ns)));
  });
}

}  // namespace orvane::storage
