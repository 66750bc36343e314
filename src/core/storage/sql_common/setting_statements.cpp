// Settings statements; the inserts (upsert, insert-if-absent) are with the
// other row inserts in row_upserts.cpp.
#include "core/storage/sql_common/setting_statements.hpp"

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {
namespace {

// Builds the reads, the delete and the conditional update of settings from two shared parts, the
// key match and the select list. get_setting and list_settings take the value from index 1, so the
// order of that list matters to them.
constexpr std::string_view kSettings = "dashboard_settings";

Cond key_is(std::string_view key) { return eq(col(kSettings, "key"), val(Value::text(key))); }

Select setting_columns() {
  return Select(kSettings, {col(kSettings, "key"), col(kSettings, "value"), col(kSettings, "updated_at")});
}

}  // namespace

Statement setting_by_key(Dialect d, std::string_view key) {
  return setting_columns().where(key_is(key)).limit(1).render(d);
}

// Rows come in no set order; list_settings sorts them by key through its map.
Statement settings_all(Dialect d) { return setting_columns().render(d); }

Statement setting_delete(Dialect d, std::string_view key) { return Delete(kSettings).where(key_is(key)).render(d); }

// A missing key and a differing value both change no row: with "a" stored and "b" expected, value
// and updated_at stay.
Statement setting_update_if(Dialect d, std::string_view key, std::string_view expected, std::string_view value,
                            int64_t updated_at) {
  // Two assignments and a condition: rendering cannot fail.
  return *Update(kSettings)
              .set("value", val(Value::text(value)))
              .set("updated_at", val(Value::int64(updated_at)))
              .where(key_is(key) && eq(col(kSettings, "value"), val(Value::text(expected))))
              .render(d);
}

}  // namespace orvane::storage::sql_common
