// Settings rows (sql_common/settings_flow.hpp on SQLite's session), in
// autocommit mode.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/settings_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

// Reads, writes, lists and deletes text settings by key, each call handing a temporary SqlDb to
// the shared function of the same name. The SqlDb only refers to this storage and lives until the
// call returns, so nothing is kept between calls.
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

// Expected value and new value travel in one call, and the shared flow's bool or error is returned
// unchanged.
Result<bool> SqliteStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                           std::string_view value) const {
  return sc::set_setting_if(SqlDb{*this}, key, expected, value);
}

}  // namespace orvane::storage
