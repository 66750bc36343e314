// The PostgreSQL wake source: a ticker offering one wake-up every 250 ms,
// with room for one token only, so a listener that has not read for a while
// finds one wake-up, never a backlog. The ticks are computed from a start
// time, so no thread runs for it and nothing is left behind when the
// listener goes away. It makes no database call and uses no notifications.
// Thread-safety: a feed is read by one thread at a time.
#include <thread>

#include "core/storage/postgres/postgres_internal.hpp"

namespace orvane::storage {
namespace {

class TickerFeed final : public WakeFeed {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTick{250};

  std::optional<WakeBatch> next(std::chrono::milliseconds timeout) override {
    const auto now = Clock::now();
    // The token of the latest tick not taken yet, if it has come.
    auto tick = taken_ + kTick;
    if (tick > now + timeout) {
      std::this_thread::sleep_until(now + timeout);
      return std::nullopt;
    }
    if (tick > now) std::this_thread::sleep_until(tick);
    // Ticks passed while nobody read add up to one token.
    const auto late = Clock::now() - taken_;
    taken_ += (late / kTick) * kTick;
    return WakeBatch{{}, true};
  }

 private:
  Clock::time_point taken_ = Clock::now();
};

}  // namespace

std::unique_ptr<WakeFeed> PostgresStorage::listen_for_wakes() const { return std::make_unique<TickerFeed>(); }

}  // namespace orvane::storage
