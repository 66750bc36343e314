// Wake sources: what the run loop listens to in push mode. A source delivers
// events (future wake times plus a due-now flag) from outside the loop: the
// storage's in-process wake feed, or a channel fed by a listener or ticker
// thread (None items mean "due now").
//
// Thread-safety: a source is owned by one run loop and read by one thread at
// a time; the channel's and the wake handle's other ends may be on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/channel.hpp"

namespace orvane::storage {
class Storage;
}

namespace orvane::scheduler {

struct WakeEvent {
  std::vector<int64_t> times;  // future wake times
  bool due_now = false;
};

class WakeSource {
 public:
  virtual ~WakeSource() = default;
  // Waits up to `timeout`; none on time-out or once the source has ended.
  virtual std::optional<WakeEvent> next(std::chrono::milliseconds timeout) = 0;
  // A source whose events come from a thread of its own calls `ready` there
  // once an event can be taken by next(0) (storage::WakeFeed::on_ready), so
  // the loop is woken by that thread itself; false for one that cannot, which
  // the loop reads on a relay thread instead.
  virtual bool on_ready(std::function<void()> ready) {
    (void)ready;
    return false;
  }
  // With ready calls: when next(0) next has an event none announces.
  virtual std::chrono::steady_clock::time_point due_by() const { return std::chrono::steady_clock::time_point::max(); }
};

// The storage's own wake-ups (Storage::listen_for_wakes, which marks the
// storage as listened to); none when the backend has no wake-ups of its own.
// On Redis the source listens to the notify channels of `ns` and `queues`.
std::unique_ptr<WakeSource> storage_wake_source(const storage::Storage& storage,
                                                const std::optional<std::string>& ns = std::nullopt,
                                                const std::vector<std::string>& queues = {});
std::unique_ptr<WakeSource> channel_wake_source(runtime::Receiver<std::optional<int64_t>> rx);
// Never delivers (a push-mode worker without queues).
std::unique_ptr<WakeSource> idle_wake_source();

}  // namespace orvane::scheduler
