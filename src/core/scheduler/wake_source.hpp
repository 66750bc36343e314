// Wake sources: what the run loop listens to in push mode. A source delivers
// events (future wake times plus a due-now flag) from outside the loop: the
// SQLite storage's in-process wake handle, or a channel fed by a listener or
// ticker thread (None items mean "due now").
//
// Thread-safety: a source is owned by one run loop and read by one thread at
// a time; the channel's and the wake handle's other ends may be on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/runtime/channel.hpp"

namespace orvane::storage {
class SqliteStorage;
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
};

// Sets the handle's listening mark, so completions wake released dependents.
std::unique_ptr<WakeSource> sqlite_wake_source(const storage::SqliteStorage& storage);
std::unique_ptr<WakeSource> channel_wake_source(runtime::Receiver<std::optional<int64_t>> rx);
// Never delivers (a push-mode worker without queues).
std::unique_ptr<WakeSource> idle_wake_source();

}  // namespace orvane::scheduler
