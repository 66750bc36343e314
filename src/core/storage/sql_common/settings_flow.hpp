// Settings rows, written once for both SQL backends over their session
// (sql_db.hpp): single statements in autocommit mode. The compare-and-set
// forms are a conditional UPDATE and an insert-if-absent that test and write
// in one statement, so no transaction is needed to keep two writers apart:
// of several writers with the same expectation exactly one gets true.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/setting_statements.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

template <class Db>
Result<std::optional<std::string>> get_setting(const Db& db, std::string_view key) {
  const Statement st = setting_by_key(Db::kDialect, key);
  return db.autocommit([&](auto& conn) -> Result<std::optional<std::string>> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    if (!*row) return std::optional<std::string>();
    return (*row)->opt_text(1);
  });
}

template <class Db>
Status set_setting(const Db& db, std::string_view key, std::string_view value) {
  const Statement st = setting_upsert(Db::kDialect, key, value, now_ms());
  return db.autocommit([&](auto& conn) -> Status {
    ORVANE_TRY(conn.execute(st));
    return {};
  });
}

template <class Db>
Result<std::map<std::string, std::string>> list_settings(const Db& db) {
  const Statement st = settings_all(Db::kDialect);
  return db.autocommit([&](auto& conn) -> Result<std::map<std::string, std::string>> {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    std::map<std::string, std::string> out;
    for (const auto& r : *rows) out.emplace(r.text(0), r.text(1));
    return out;
  });
}

template <class Db>
Result<bool> delete_setting(const Db& db, std::string_view key) {
  return wrote_a_row(db, setting_delete(Db::kDialect, key));
}

template <class Db>
Result<bool> set_setting_if(const Db& db, std::string_view key, const std::optional<std::string>& expected,
                            std::string_view value) {
  const int64_t now = now_ms();
  return wrote_a_row(db, expected ? setting_update_if(Db::kDialect, key, *expected, value, now)
                                  : setting_insert_if_absent(Db::kDialect, key, value, now));
}

}  // namespace orvane::storage::sql_common
