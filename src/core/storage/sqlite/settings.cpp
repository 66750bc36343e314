// Settings rows (one, all, upsert) and the namespace job count that
// admission reads; single statements in autocommit mode.
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

Result<std::optional<std::string>> SqliteStorage::get_setting(std::string_view key) const {
  using namespace sc;
  Statement st = Select("dashboard_settings", {col("dashboard_settings", "value")})
                     .where(eq(col("dashboard_settings", "key"), val(Value::text(key))))
                     .limit(1)
                     .render(Dialect::Sqlite);
  return with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    if (!*row) return std::optional<std::string>();
    return (*row)->opt_text(0);
  });
}

Status SqliteStorage::set_setting(std::string_view key, std::string_view value) const {
  using namespace sc;
  Statement st =
      Insert("dashboard_settings", {"key", "value", "updated_at"})
          .row({Cell::of(Value::text(key)), Cell::of(Value::text(value)), Cell::of(Value::int64(now_ms()))})
          .on_conflict_do_update({"key"}, {{"value", Expr::raw("excluded.value")},
                                           {"updated_at", Expr::raw("excluded.updated_at")}})
          .render_one(Dialect::Sqlite);
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(st));
    return {};
  });
}

Result<std::map<std::string, std::string>> SqliteStorage::list_settings() const {
  using namespace sc;
  Statement st = Select("dashboard_settings", {col("dashboard_settings", "key"), col("dashboard_settings", "value")})
                     .render(Dialect::Sqlite);
  return with_connection([&](Connection& conn) -> Result<std::map<std::string, std::string>> {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    std::map<std::string, std::string> out;
    for (const sqlite::Row& r : *rows) out.emplace(r.text(0), r.text(1));
    return out;
  });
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
