// The three wake sources; see wake_source.hpp.
#include "core/scheduler/wake_source.hpp"

#include <thread>

#include "core/scheduler/scheduler_clock.hpp"
#include "core/storage/storage.hpp"

namespace orvane::scheduler {

namespace {

// Gives the run loop one way to wait for wake-ups, whatever produces them. One source passes calls
// on to a storage feed, one drains a channel, and one only sleeps. Each returns no event when its
// wait brings nothing, and the factories at the end hand ownership to the caller.
class FeedSource final : public WakeSource {
 public:
  explicit FeedSource(std::unique_ptr<storage::WakeFeed> feed) : feed_(std::move(feed)) {}
  std::optional<WakeEvent> next(std::chrono::milliseconds timeout) override {
    auto batch = feed_->next(timeout);
    if (!batch) return std::nullopt;
    return WakeEvent{std::move(batch->times), batch->due_now};
  }
  bool on_ready(std::function<void()> ready) override { return feed_->on_ready(std::move(ready)); }
  std::chrono::steady_clock::time_point due_by() const override { return feed_->due_by(); }

 private:
  std::unique_ptr<storage::WakeFeed> feed_;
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
    // Read once, so that a whole burst is compared with the same instant.
    const int64_t now = wall_now_ms();
    WakeEvent ev;
    // The first item is already in hand; the loop then takes whatever else is queued without
    // waiting, so a burst becomes one event. At now 1000, the items 900 and 1500 give due_now and
    // times {1500}.
    do {
      if (!item || *item <= now)
        ev.due_now = true;
      else
        ev.times.push_back(*item);
    } while (rx_.try_recv(item) == runtime::RecvStatus::Received);
    return ev;
  }

 private:
  runtime::Receiver<std::optional<int64_t>> rx_;
};

class IdleSource final : public WakeSource {
 public:
  std::optional<WakeEvent> next(std::chrono::milliseconds timeout) override {
    // Sleeping the full timeout keeps a loop that calls this repeatedly from spinning.
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<WakeSource> storage_wake_source(const storage::Storage& storage, const std::optional<std::string>& ns,
                                                const std::vector<std::string>& queues) {
  auto feed = storage.listen_for_wakes(ns, queues);
  // A null source tells the caller that there is no feed to listen to.
  if (!feed) return nullptr;
  return std::make_unique<FeedSource>(std::move(feed));
}

std::unique_ptr<WakeSource> channel_wake_source(runtime::Receiver<std::optional<int64_t>> rx) {
  return std::make_unique<ChannelSource>(std::move(rx));
}

std::unique_ptr<WakeSource> idle_wake_source() { return std::make_unique<IdleSource>(); }

}  // namespace orvane::scheduler
