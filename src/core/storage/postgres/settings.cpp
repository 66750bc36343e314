// Settings rows (one, all, upsert); single statements in autocommit.
// Thread-safety: as PostgresStorage.
#include "core/storage/clock.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/row_upserts.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;

namespace {
constexpr std::string_view kSettings = "dashboard_settings";
}

Result<std::optional<std::string>> PostgresStorage::get_setting(std::string_view key) const {
  const sc::Statement st = sc::Select(kSettings, {sc::col(kSettings, "value")})
                               .where(sc::eq(sc::col(kSettings, "key"), sc::val(sc::Value::text(key))))
                               .limit(1)
                               .render(kDialect);
  return with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    if (!*row) return std::optional<std::string>();
    return (*row)->opt_text(0);
  });
}

Status PostgresStorage::set_setting(std::string_view key, std::string_view value) const {
  const sc::Statement st = sc::setting_upsert(kDialect, key, value, now_ms());
  return with_connection([&](Connection& conn) { return postgres::run(conn, st); });
}

Result<std::map<std::string, std::string>> PostgresStorage::list_settings() const {
  const sc::Statement st =
      sc::Select(kSettings, {sc::col(kSettings, "key"), sc::col(kSettings, "value")}).render(kDialect);
  return with_connection([&](Connection& conn) -> Result<std::map<std::string, std::string>> {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    std::map<std::string, std::string> out;
    for (const postgres::Row& r : *rows) out.emplace(r.text(0), r.text(1));
    return out;
  });
}

}  // namespace orvane::storage
