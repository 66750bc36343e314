// The wake handle read as a scheduler's wake feed. Thread-safety: the feed is
// read by one thread; the handle it waits on is filled from any thread.
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {
namespace {

class SqliteWakeFeed final : public WakeFeed {
 public:
  explicit SqliteWakeFeed(SqliteStorage storage) : storage_(std::move(storage)) {
    storage_.wake_handle().set_listening();
  }

  std::optional<WakeBatch> next(std::chrono::milliseconds timeout) override {
    if (!storage_.wake_handle().wait(timeout)) return std::nullopt;
    auto [times, due_now] = storage_.wake_handle().drain();
    return WakeBatch{std::move(times), due_now};
  }

 private:
  SqliteStorage storage_;
};

}  // namespace

std::unique_ptr<WakeFeed> SqliteStorage::listen_for_wakes() const {
  return std::make_unique<SqliteWakeFeed>(clone_handle());
}

}  // namespace orvane::storage
