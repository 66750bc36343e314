// The three wake sources; see wake_source.hpp.
#include "core/scheduler/wake_source.hpp"

#include <thread>

#include "core/scheduler/scheduler_clock.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

namespace orvane::scheduler {

namespace {

class SqliteSource final : public WakeSource {
 public:
  explicit SqliteSource(storage::SqliteStorage storage) : storage_(std::move(storage)) {
    storage_.wake_handle().set_listening();
  }
  std::optional<WakeEvent> next(std::chrono::milliseconds timeout) override {
    if (!storage_.wake_handle().wait(timeout)) return std::nullopt;
    auto [times, due_now] = storage_.wake_handle().drain();
    return WakeEvent{std::move(times), due_now};
  }

 private:
  storage::SqliteStorage storage_;
};

class ChannelSource final : public WakeSource {
 public:
  explicit ChannelSource(runtime::Receiver<std::optional<int64_t>> rx) : rx_(std::move(rx)) {}
  ~ChannelSource() override { rx_.close(); }  // ends the feeding thread

  std::optional<WakeEvent> next(std::chrono::milliseconds timeout) override {
    std::optional<int64_t> item;
    const auto st = rx_.recv_for(item, timeout);
    if (st != runtime::RecvStatus::Received) {
      // An ended channel never delivers again; do not spin on it.
      if (st == runtime::RecvStatus::Closed) std::this_thread::sleep_for(timeout);
      return std::nullopt;
    }
    const int64_t now = wall_now_ms();
    WakeEvent ev;
    do {
      if (!item || *item <= now) ev.due_now = true;
      else ev.times.push_back(*item);
    } while (rx_.try_recv(item) == runtime::RecvStatus::Received);
    return ev;
  }

 private:
  runtime::Receiver<std::optional<int64_t>> rx_;
};

class IdleSource final : public WakeSource {
 public:
  std::optional<WakeEvent> next(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<WakeSource> sqlite_wake_source(const storage::SqliteStorage& storage) {
  return std::make_unique<SqliteSource>(storage.clone_handle());
}

std::unique_ptr<WakeSource> channel_wake_source(runtime::Receiver<std::optional<int64_t>> rx) {
  return std::make_unique<ChannelSource>(std::move(rx));
}

std::unique_ptr<WakeSource> idle_wake_source() { return std::make_unique<IdleSource>(); }

}  // namespace orvane::scheduler
