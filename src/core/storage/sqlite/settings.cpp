// Settings rows (sql_common/settings_flow.hpp on SQLite's session) and the
// namespace job count that admission reads, in autocommit mode.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/settings_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

Result<std::optional<std::string>> SqliteStorage::get_setting(std::string_view key) const {
  return sc::get_setting(SqlDb{*this}, key);
}

Status SqliteStorage::set_setting(std::string_view key, std::string_view value) const {
  return sc::set_setting(SqlDb{*this}, key, value);
}

Result<std::map<std::string, std::string>> SqliteStorage::list_settings() const {
  return sc::list_settings(SqlDb{*this});
}

Result<bool> SqliteStorage::delete_setting(std::string_view key) const { return sc::delete_setting(SqlDb{*this}, key); }

Result<bool> SqliteStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                           std::string_view value) const {
  return sc::set_setting_if(SqlDb{*this}, key, expected, value);
}

Result<int64_t> SqliteStorage::count_namespace_jobs(const std::optional<std::string>& ns, int32_t status) const {
  using namespace sc;
  Cond ns_cond = ns ? eq(col("jobs", "namespace"), val(Value::text(*ns))) : Cond::is_null(col("jobs", "namespace"));
  Statement st = Select("jobs", {Expr::raw("COUNT(*)")})
                     .where(eq(col("jobs", "status"), val(Value::int32(status))) && ns_cond)
                     .render(Dialect::Sqlite);
  return with_connection([&](Connection& conn) -> Result<int64_t> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    return *row ? (*row)->int64(0) : 0;
  });
}

}  // namespace orvane::storage
