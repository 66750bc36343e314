// Periodic tasks, written once for both SQL backends over their session
// (sql_db.hpp). A declaration is an update of the existing row and, when there
// was none, an insert, in one write transaction (declare_periodic tries a
// second time when a concurrent first declaration won the insert). The other
// operations are single statements in autocommit mode; advancing is a
// compare-and-set on the stored next run, so of the schedulers that saw one
// occurrence due exactly one moves it on. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/periodic_entry.hpp"
#include "core/storage/sql_common/periodic_statements.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

namespace periodic_detail {

template <class Conn>
Result<std::vector<PeriodicEntry>> periodic_rows(Conn& conn, const Statement& st) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  return periodic_from_rows(*rows);
}

// A write outside a transaction; whether it changed a row.
template <class Db>
Result<bool> changed_any(const Db& db, const Statement& st) {
  return db.writer([&](auto& conn) -> Result<bool> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return *n != 0;
  });
}

}  // namespace periodic_detail

template <class Db>
Status register_periodic(const Db& db, const NewPeriodic& declaration) {
  // Each attempt is a transaction of its own on a fresh checkout.
  return declare_periodic(declaration, [&] {
    return db.write_tx([&](auto& conn) -> Status {
      auto updated = conn.execute(periodic_tasks_update_declaration(Db::kDialect, declaration));
      ORVANE_TRY(updated);
      if (*updated == 0) {
        ORVANE_TRY(conn.execute(periodic_tasks_insert(Db::kDialect, declaration)));
      }
      return {};
    });
  });
}

template <class Db>
Result<std::vector<PeriodicEntry>> list_periodic(const Db& db, const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) {
    return periodic_detail::periodic_rows(conn, periodic_tasks_select(Db::kDialect, ns_view(ns)));
  });
}

template <class Db>
Result<bool> delete_periodic(const Db& db, std::string_view name, const std::optional<std::string>& ns) {
  return periodic_detail::changed_any(db, periodic_tasks_delete_by_name(Db::kDialect, name, ns_view(ns)));
}

template <class Db>
Result<bool> set_periodic_enabled(const Db& db, std::string_view name, bool enabled,
                                  const std::optional<std::string>& ns) {
  return periodic_detail::changed_any(db, periodic_tasks_update_enabled(Db::kDialect, name, enabled, ns_view(ns)));
}

template <class Db>
Result<std::vector<PeriodicEntry>> due_periodic_tasks(const Db& db, int64_t now, const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) {
    return periodic_detail::periodic_rows(conn, periodic_tasks_select_due(Db::kDialect, now, ns_view(ns)));
  });
}

template <class Db>
Result<bool> advance_periodic(const Db& db, std::string_view name, std::optional<int64_t> last_run, int64_t next_run,
                              int64_t expected_next_run, const std::optional<std::string>& ns) {
  return periodic_detail::changed_any(
      db, periodic_tasks_update_runs(Db::kDialect, name, last_run, next_run, expected_next_run, ns_view(ns)));
}

}  // namespace orvane::storage::sql_common
