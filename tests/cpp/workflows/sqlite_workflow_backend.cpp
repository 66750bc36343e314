// The SQLite arm of the workflow store suite: a core-migrated file in a
// temporary directory of the test's own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

// Owns both the directory and the storage opened in it. Instances come only from open, so each one
// holds a storage that opened successfully.
class SqliteWorkflowBackend final : public WorkflowBackend {
 public:
  static std::unique_ptr<WorkflowBackend> open() {
    // The process id and 64 random bits, joined from two 32-bit draws, keep concurrent test
    // processes and repeated opens apart.
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               fmt::format("orvane-workflows-{}-{:x}", ::getpid(), rd() ^ (uint64_t{rd()} << 32));
    std::filesystem::create_directories(dir);
    auto storage = storage::Storage::open_sqlite((dir / "orvane.db").string());
    // No object exists yet whose destructor would remove the directory, so it is removed here. The
    // failure is recorded without ending the test, and the caller receives null.
    if (!storage) {
      ADD_FAILURE() << "opening " << dir << ": " << storage.error().message();
      std::filesystem::remove_all(dir);
      return nullptr;
    }
    // std::make_unique cannot reach the private constructor.
    return std::unique_ptr<WorkflowBackend>(new SqliteWorkflowBackend(dir, std::move(*storage)));
  }

  ~SqliteWorkflowBackend() override {
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const storage::Storage& storage() const override { return storage_; }

 private:
  SqliteWorkflowBackend(std::filesystem::path dir, storage::Storage storage)
      : dir_(std::move(dir)), storage_(std::move(storage)) {}
  std::filesystem::path dir_;
  storage::Storage storage_;
};

}  // namespace

WorkflowBackendFactory sqlite_workflow_backend() { return {"Sqlite", &SqliteWorkflowBackend::open}; }

}  // namespace orvane::workflows::testing
