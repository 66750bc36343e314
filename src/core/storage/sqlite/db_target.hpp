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

// When `target.file` exists but can never hold a database, the text saying
// so: a device, pipe or socket (SQLite would write its log beside it, lose
// what it is given, or wait on a pipe for a writer), or a file whose first
// bytes cannot be read (/proc/self/mem), which SQLite reports as an I/O error
// that the pool would retry for its whole timeout like a busy file. Looks at
// the file system; nothing is written, and the file is read only through
// SQLite's VFS, so the locks other handles of this process hold on it stay.
std::optional<std::string> unusable_file(const DbTarget& target);

}  // namespace orvane::storage::sqlite
