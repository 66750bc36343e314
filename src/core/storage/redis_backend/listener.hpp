// The push-dispatch wake listener of a scheduler on Redis: one thread with a
// connection of its own, subscribed to the notify channels of the
// scheduler's (namespace, queue) pairs, that hands each published run time
// to the scheduler through a bounded channel of 64 wake-ups. Polling stays
// the fall-back: a failure here costs latency, never a job.
//
//   connecting --ok--> subscribing --ok--> reading --message/time-out--> reading
//        |                  |                  |
//        +------failed------+------failed------+--> backing off --> connecting
//   any state --feed dropped--> ended
//
// Every successful subscription sends one wake-up without a time (poll now)
// and resets the back-off (0.5 s doubling to 30 s) and its warning, so the
// first failure after a good period is reported at error level again.
//
// Thread-safety: the feed is read by one thread at a time; dropping it stops
// the listener and waits for its thread (a read or a back-off ends at once,
// a connect attempt within its 2 s bound).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/wake_feed.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend::listener {

inline constexpr std::string_view kListenerTarget = "orvane_core::storage::redis_backend::listener";
inline constexpr size_t kWakeCapacity = 64;
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kReadTimeout{1000};
inline constexpr std::chrono::milliseconds kFirstDelay{500};
inline constexpr std::chrono::milliseconds kMaxDelay{30000};

// The back-off between failed attempts; reset by a successful subscription.
struct ListenerBackoff {
  std::chrono::milliseconds delay = kFirstDelay;
  bool warned = false;

  // The wait after this failure; doubles the next one, up to kMaxDelay.
  std::chrono::milliseconds next_wait();
};

// The run time a notify payload carries: a signed 64-bit decimal, optionally
// signed with + or -, blanks around it allowed; none for anything else.
std::optional<int64_t> parse_wake(std::string_view payload);

// Starts the listener on `store`'s server for the notify channels of `ns`
// and each of `queues`. With no queue the feed never delivers and no thread
// runs.
std::unique_ptr<WakeFeed> start(RedisStorage store, const std::optional<std::string>& ns,
                                const std::vector<std::string>& queues);

}  // namespace orvane::storage::redis_backend::listener
