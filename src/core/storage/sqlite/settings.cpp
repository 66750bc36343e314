// Settings rows and the namespace job count that admission reads: single
// statements in autocommit mode. The compare-and-set forms test and write in
// one statement, so no transaction is needed to keep two writers apart.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/setting_statements.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

// Runs a write and answers whether it changed a row.
Result<bool> changed_rows(const SqliteStorage& self, const Statement& st) {
  return self.with_writer([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return *n > 0;
  });
}

}  // namespace

Result<std::optional<std::string>> SqliteStorage::get_setting(std::string_view key) const {
  const Statement st = sc::setting_by_key(kDialect, key);
  return with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    if (!*row) return std::optional<std::string>();
    return (*row)->opt_text(1);
  });
}

Status SqliteStorage::set_setting(std::string_view key, std::string_view value) const {
  const Statement st = sc::setting_upsert(kDialect, key, value, now_ms());
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(st));
    return {};
  });
}

Result<std::map<std::string, std::string>> SqliteStorage::list_settings() const {
  const Statement st = sc::settings_all(kDialect);
  return with_connection([&](Connection& conn) -> Result<std::map<std::string, std::string>> {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    std::map<std::string, std::string> out;
    for (const sqlite::Row& r : *rows) out.emplace(r.text(0), r.text(1));
    return out;
  });
}

Result<bool> SqliteStorage::delete_setting(std::string_view key) const {
  return changed_rows(*this, sc::setting_delete(kDialect, key));
}

Result<bool> SqliteStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                           std::string_view value) const {
  const int64_t now = now_ms();
  return changed_rows(*this, expected ? sc::setting_update_if(kDialect, key, *expected, value, now)
                                      : sc::setting_insert_if_absent(kDialect, key, value, now));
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
