// The SQLite arm of the suite: a migrated file in a temporary directory of
// the test's own, a raw connection to read it back, and the fault seam of the
// backend's connections. The one file of the suite that sees SQLite.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "core/storage/sqlite/sqlite_storage.hpp"
#include "storage/backend.hpp"

namespace orvane::storage::testing {
namespace {

// Runs the storage tests against a real SQLite file and lets them look behind the storage layer.
// Opening creates a directory, a storage on a file inside it and then a raw connection to the same
// file. Queries and statements from the tests use the raw connection, so they see committed data
// and bypass injected faults. Faults go the other way: a picker supplied by the test is wrapped in
// a hook on the storage, and its choice is translated into an SQLite result code.
int sqlite_code(Fault f) {
  switch (f) {
    case Fault::Io:
      return SQLITE_IOERR;
    case Fault::Busy:
      return SQLITE_BUSY;
    case Fault::UniqueViolation:
      return SQLITE_CONSTRAINT_UNIQUE;
    case Fault::LostAnswer:
      break;  // no connection to lose (Capability::LosesAnswers)
  }
  return SQLITE_IOERR;
}

class SqliteBackend final : public TestBackend {
 public:
  static std::unique_ptr<TestBackend> open() {
    std::random_device rd;
    // Process id and random bits keep test processes running side by side out of each other's
    // directory.
    auto dir = std::filesystem::temp_directory_path() /
               fmt::format("orvane-storage-{}-{:x}", ::getpid(), rd() ^ (uint64_t{rd()} << 32));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "orvane.db").string();
    auto sqlite = SqliteStorage::open(path);
    if (!sqlite) {
      ADD_FAILURE() << "opening " << path << ": " << sqlite.error().message();
      // No object exists yet whose destructor would remove the directory, so each failed exit does
      // it here.
      std::filesystem::remove_all(dir);
      return nullptr;
    }
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
      ADD_FAILURE() << "raw open of " << path << ": " << sqlite3_errmsg(raw);
      // A failed open usually still yields a handle, which holds the message read above and has to
      // be closed after it.
      sqlite3_close(raw);
      std::filesystem::remove_all(dir);
      return nullptr;
    }
    // The storage's connections lock the same file, so the raw one waits up to 5 seconds before
    // reporting it busy.
    sqlite3_busy_timeout(raw, 5000);
    return std::unique_ptr<TestBackend>(new SqliteBackend(dir, path, std::move(*sqlite), raw));
  }

  ~SqliteBackend() override {
    sqlite_.set_fault_hook(nullptr);
    sqlite3_close(raw_);
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  const Storage& storage() const override { return storage_; }

  Result<Storage> open_other() const override {
    auto other = SqliteStorage::open(path_, SqliteStorage::kDefaultPoolSize, false);
    ORVANE_TRY(other);
    return Storage(std::move(*other));
  }

  bool has(Capability c) const override {
    return c != Capability::LosesAnswers && c != Capability::WritesBetweenAnEnqueuesCheckAndItsWrite;
  }

  TextRows query(const std::string& sql) const override {
    TextRows out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // NULL becomes an empty optional, so a test can tell it from empty text.
        if (sqlite3_column_type(st, i) == SQLITE_NULL)
          row.emplace_back();
        else
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
      out.push_back(std::move(row));
    }
    // The loop also ends on an error; the rows read so far are still returned, but the test is
    // marked failed.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw_);
    sqlite3_finalize(st);
    return out;
  }

  void exec(const std::string& sql) const override {
    char* err = nullptr;
    if (sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : sqlite3_errmsg(raw_));
    }
    sqlite3_free(err);
  }

  void inject(FaultPicker pick) const override {
    if (!pick) {
      sqlite_.set_fault_hook(nullptr);
      return;
    }
    sqlite_.set_fault_hook([pick = std::move(pick)](std::string_view sql) -> std::optional<int> {
      auto fault = pick(sql);
      if (!fault) return std::nullopt;
      return sqlite_code(*fault);
    });
  }

 private:
  // Fields are initialised in declaration order, so sqlite_ copies the argument before storage_
  // moves from it; swapping the two fields would copy a moved-from object.
  SqliteBackend(std::filesystem::path dir, std::string path, SqliteStorage sqlite, sqlite3* raw)
      : dir_(std::move(dir)), path_(std::move(path)), sqlite_(sqlite), storage_(std::move(sqlite)), raw_(raw) {}

  std::filesystem::path dir_;
  std::string path_;
  SqliteStorage sqlite_;
  Storage storage_;
  sqlite3* raw_;
};

}  // namespace

// The factory function can return null after recording a failure, so its caller has to check.
BackendFactory sqlite_backend() { return {"sqlite", &SqliteBackend::open}; }

}  // namespace orvane::storage::testing
