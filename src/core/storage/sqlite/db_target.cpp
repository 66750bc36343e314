// Reading a db_path the way SQLite will; see db_target.hpp.
#include "core/storage/sqlite/db_target.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/storage/sql_common/fork_gate.hpp"

namespace orvane::storage::sqlite {
namespace {

constexpr std::string_view kScheme = "sqlite://";
constexpr std::string_view kFile = "file:";
constexpr std::string_view kMemory = ":memory:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool query_asks_for_memory(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (percent_decoded(pair) == "mode=memory") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// SQLite's smallest page: a file this long holds a database's first page.
constexpr uintmax_t kSmallestPage = 512;

// The error number of reading the first bytes of `path`, none when they can
// be read (or the file cannot be opened: SQLite says why). The file is opened
// through SQLite's own default VFS, never with open(2) and close(2) of our
// own: the locks a process holds on a file are POSIX locks, which every
// close(2) of any descriptor of that file drops, and the connections another
// handle of this process keeps on the same database hold theirs until they
// close. Losing them lets another process's last connection believe it is
// alone with the file, checkpoint and delete the log under the connections
// still writing it, and the database is corrupt. SQLite's VFS knows the
// locks its connections hold on the file and keeps the descriptor open until
// they are released.
std::optional<int> first_read_error(const std::string& path) {
  // SQLite's own state of the file, as for any connection: a fork waits.
  sql_common::fork_gate::Work work;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return std::nullopt;
  std::vector<std::max_align_t> storage((static_cast<size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
                                        sizeof(std::max_align_t));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  int out_flags = 0;
  const int opened = vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &out_flags);
  std::optional<int> err;
  if (opened == SQLITE_OK) {
    std::array<char, 100> header{};
    const int rc = file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0);
    // A short read is an empty file: a new database.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
      int last = 0;
      file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &last);
      err = last != 0 ? last : EIO;
    }
  }
  // SQLite closes a file whose open failed only when it has methods.
  if (file->pMethods) file->pMethods->xClose(file);
  return err;
}

}  // namespace

DbTarget parse_db_target(std::string_view db_path) {
  DbTarget t;
  t.open_name = db_path.starts_with(kScheme) ? std::string(kFile) + std::string(db_path.substr(kScheme.size()))
                                             : std::string(db_path);
  std::string_view name = t.open_name;
  if (!name.starts_with(kFile)) {
    t.private_database = name.empty() || name == kMemory;
    if (!t.private_database) t.file = t.open_name;
    return t;
  }
  std::string_view rest = name.substr(kFile.size());
  if (rest.starts_with("//")) {
    // "file://host/path": SQLite accepts only an empty or "localhost" host
    // and fails the open otherwise, which it then reports itself.
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  size_t end = rest.find_first_of("?#");
  std::string path = percent_decoded(rest.substr(0, end));
  std::string_view query;
  if (end != std::string_view::npos && rest[end] == '?') {
    query = rest.substr(end + 1);
    query = query.substr(0, query.find('#'));
  }
  t.private_database = path.empty() || path == kMemory || query_asks_for_memory(query);
  if (!t.private_database) t.file = std::move(path);
  return t;
}

std::string private_database_text(std::string_view db_path) {
  return fmt::format(
      "db_path '{}' names an in-memory or temporary database, which each pooled connection would open "
      "as a database of its own; give the path of a database file",
      db_path);
}

std::optional<std::string> missing_directory(const DbTarget& target) {
  if (target.file.empty()) return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(target.file).parent_path();
  if (dir.empty()) return std::nullopt;  // the current directory
  std::error_code ec;
  auto status = std::filesystem::status(dir, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return fmt::format("cannot open database file {}: directory {} does not exist", target.file, dir.string());
  }
  if (!ec && !std::filesystem::is_directory(status)) {
    return fmt::format("cannot open database file {}: {} is not a directory", target.file, dir.string());
  }
  return std::nullopt;  // present, or not readable: SQLite reports the rest
}

std::optional<std::string> unusable_file(const DbTarget& target) {
  if (target.file.empty()) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(target.file, ec);
  // Missing (a new database) or not visible to us: SQLite says the rest.
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  if (std::filesystem::is_directory(status)) return std::nullopt;  // SQLite's own text says it
  if (!std::filesystem::is_regular_file(status)) {
    return fmt::format("cannot open database file {}: it is not a regular file", target.file);
  }
  // A file with a page in it is read by SQLite itself; the header is read
  // here only while the file has none, as a pseudo-file such as
  // /proc/self/mem shows, or a new database whose pages are all still in
  // its log.
  if (std::filesystem::file_size(target.file, ec) >= kSmallestPage || ec) return std::nullopt;
  if (auto err = first_read_error(target.file)) {
    return fmt::format("cannot open database file {}: reading it failed: {}", target.file, std::strerror(*err));
  }
  return std::nullopt;
}

}  // namespace orvane::storage::sqlite
