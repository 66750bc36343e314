// Settings rows on PostgreSQL: the bodies written once for both SQL backends
// (sql_common/settings_flow.hpp) on PostgreSQL's session.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/settings_flow.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::SqlDb;

Result<std::optional<std::string>> PostgresStorage::get_setting(std::string_view key) const {
  return sc::get_setting(SqlDb{*this}, key);
}

Status PostgresStorage::set_setting(std::string_view key, std::string_view value) const {
  return sc::set_setting(SqlDb{*this}, key, value);
}

Result<std::map<std::string, std::string>> PostgresStorage::list_settings() const {
  return sc::list_settings(SqlDb{*this});
}

Result<bool> PostgresStorage::delete_setting(std::string_view key) const {
  return sc::delete_setting(SqlDb{*this}, key);
}

Result<bool> PostgresStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                             std::string_view value) const {
  return sc::set_setting_if(SqlDb{*this}, key, expected, value);
}

}  // namespace orvane::storage
