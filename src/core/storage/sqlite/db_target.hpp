// What a `db_path` names: the text SQLite opens, the database file behind it,
// and whether it is a database of the connection's own. An in-memory or
// temporary database is private to the connection that opens it, so a pool of
// connections over one would be that many unrelated databases; the backend
// refuses such paths. Pure functions of the text, except missing_directory(),
// which looks at the file system. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage::sqlite {

struct DbTarget {
  std::string open_name;          // handed to sqlite3_open_v2 ("sqlite://x" becomes the URI "file:x")
  std::string file;               // the file's path as SQLite resolves it; empty for a private database
  bool private_database = false;  // in memory or temporary: one database per connection
};

// Follows SQLite's reading: a plain path is used as is ("" and ":memory:" are
// private); a "file:" URI takes an empty or "localhost" authority, drops the
// query and fragment from the path and decodes %XX escapes; "mode=memory", an
// empty path and the path ":memory:" make it private.
DbTarget parse_db_target(std::string_view db_path);

// The refusal text for a private database.
std::string private_database_text(std::string_view db_path);

// When the directory that should hold `target.file` is missing or is not a
// directory, the text saying so; SQLite would only report "unable to open
// database file", and the pool would retry until its timeout.
std::optional<std::string> missing_directory(const DbTarget& target);

}  // namespace orvane::storage::sqlite
