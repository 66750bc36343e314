// RepeatedLine: see repeated_line.hpp.
#include "core/log/repeated_line.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/runtime/mutex.hpp"

namespace orvane::log {

RepeatedLine::RepeatedLine(std::chrono::milliseconds interval, Now now) : interval_(interval), now_(std::move(now)) {}

std::optional<uint64_t> RepeatedLine::admit(std::string_view text) {
  // The clock is read before the lock is taken, so an injected now_ never runs under the mutex.
  const Clock::time_point now = now_ ? now_() : Clock::now();
  runtime::MutexLock lock(mutex_);
  if (!any_ || text != last_) {
    any_ = true;
    last_.assign(text);
    written_at_ = now;
    repeats_ = 0;
    return uint64_t{0};
  }
  if (now - written_at_ < interval_) {
    ++repeats_;
    return std::nullopt;
  }
  written_at_ = now;
  // Returns the count and resets it. With a 10 s interval, the same text at 0, 3, 7 and 12 s gives
  // 0, none, none, 2.
  return std::exchange(repeats_, 0);
}

std::string repeats_note(uint64_t repeats, std::chrono::milliseconds interval) {
  if (repeats == 0) return {};
  // Rounds up to whole seconds: 1500 ms is shown as 2.
  return fmt::format(" (repeated {} times in the last {} s)", repeats, (interval.count() + 999) / 1000);
}

}  // namespace orvane::log
