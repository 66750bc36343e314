// Periodic tasks on SQLite. A declaration is an update of the existing row
// and, when there was none, an insert, in one BEGIN IMMEDIATE transaction:
// it holds the write lock from its begin, so no other writer comes between
// the two statements. The other operations are single statements in
// autocommit mode; advancing is a compare-and-set on the stored next run.
#include "core/storage/periodic_entry.hpp"
#include "core/storage/sql_common/periodic_statements.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

std::optional<std::string_view> ns_view(const std::optional<std::string>& ns) {
  return ns ? std::optional<std::string_view>(*ns) : std::nullopt;
}

Result<std::vector<PeriodicEntry>> periodic_rows(Connection& conn, const Statement& st) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  return sc::periodic_from_rows(*rows);
}

// A write outside a transaction; whether it changed a row.
Result<bool> changed_any(Connection& conn, const Statement& st) {
  auto n = conn.execute(st);
  ORVANE_TRY(n);
  return *n != 0;
}

}  // namespace

Status SqliteStorage::register_periodic(const NewPeriodic& declaration) const {
  // Each attempt is a transaction of its own on a fresh checkout.
  return declare_periodic(declaration, [&] {
    return write_tx([&](Connection& conn) -> Status {
      auto updated = conn.execute(sc::periodic_tasks_update_declaration(kDialect, declaration));
      ORVANE_TRY(updated);
      if (*updated == 0) {
        ORVANE_TRY(conn.execute(sc::periodic_tasks_insert(kDialect, declaration)));
      }
      return {};
    });
  });
}

Result<std::vector<PeriodicEntry>> SqliteStorage::list_periodic(const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return periodic_rows(conn, sc::periodic_tasks_select(kDialect, ns_view(ns))); });
}

Result<bool> SqliteStorage::delete_periodic(std::string_view name, const std::optional<std::string>& ns) const {
  return with_writer([&](Connection& conn) {
    return changed_any(conn, sc::periodic_tasks_delete_by_name(kDialect, name, ns_view(ns)));
  });
}

Result<bool> SqliteStorage::set_periodic_enabled(std::string_view name, bool enabled,
                                                 const std::optional<std::string>& ns) const {
  return with_writer([&](Connection& conn) {
    return changed_any(conn, sc::periodic_tasks_update_enabled(kDialect, name, enabled, ns_view(ns)));
  });
}

Result<std::vector<PeriodicEntry>> SqliteStorage::due_periodic_tasks(int64_t now,
                                                                     const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return periodic_rows(conn, sc::periodic_tasks_select_due(kDialect, now, ns_view(ns))); });
}

Result<bool> SqliteStorage::advance_periodic(std::string_view name, std::optional<int64_t> last_run, int64_t next_run,
                                             int64_t expected_next_run, const std::optional<std::string>& ns) const {
  return with_writer([&](Connection& conn) {
    return changed_any(
        conn, sc::periodic_tasks_update_runs(kDialect, name, last_run, next_run, expected_next_run, ns_view(ns)));
  });
}

}  // namespace orvane::storage
