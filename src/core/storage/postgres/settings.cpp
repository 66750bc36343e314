// Settings rows: one statement each in autocommit. The compare-and-set forms
// are a conditional UPDATE and an insert-if-absent, each atomic by itself, so
// of several writers with the same expectation exactly one gets true.
// Thread-safety: as PostgresStorage.
#include "core/storage/clock.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/setting_statements.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;

namespace {

Result<bool> changed_rows(const PostgresStorage& self, const sc::Statement& st) {
  return self.with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return *n > 0;
  });
}

}  // namespace

Result<std::optional<std::string>> PostgresStorage::get_setting(std::string_view key) const {
  const sc::Statement st = sc::setting_by_key(kDialect, key);
  return with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    if (!*row) return std::optional<std::string>();
    return (*row)->opt_text(1);
  });
}

Status PostgresStorage::set_setting(std::string_view key, std::string_view value) const {
  const sc::Statement st = sc::setting_upsert(kDialect, key, value, now_ms());
  return with_connection([&](Connection& conn) { return postgres::run(conn, st); });
}

Result<std::map<std::string, std::string>> PostgresStorage::list_settings() const {
  const sc::Statement st = sc::settings_all(kDialect);
  return with_connection([&](Connection& conn) -> Result<std::map<std::string, std::string>> {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    std::map<std::string, std::string> out;
    for (const postgres::Row& r : *rows) out.emplace(r.text(0), r.text(1));
    return out;
  });
}

Result<bool> PostgresStorage::delete_setting(std::string_view key) const {
  return changed_rows(*this, sc::setting_delete(kDialect, key));
}

Result<bool> PostgresStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                             std::string_view value) const {
  const int64_t now = now_ms();
  return changed_rows(*this, expected ? sc::setting_update_if(kDialect, key, *expected, value, now)
                                      : sc::setting_insert_if_absent(kDialect, key, value, now));
}

}  // namespace orvane::storage
