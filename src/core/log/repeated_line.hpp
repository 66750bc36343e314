// One line per interval for an error that repeats.
//
// A store that is full or down fails every poll pass and every checkpoint in
// the same words, several times a second, and a line per failure buries
// everything else in the log. The first line of a run of repeats is written
// at once; repeats within the interval after it are only counted, and the
// first one after the interval is written with that count. A line with other
// words is written at once and starts its own run.
//
//   quiet --admit(text)--> written (0 repeats)
//   written --admit(same text) within interval--> counted, not written
//   written --admit(same text) after interval--> written with the count
//   written --admit(other text)--> written (0 repeats), the count dropped
//
// Thread-safety: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::log {

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{10'000};

  explicit RepeatedLine(std::chrono::milliseconds interval = kInterval, Now now = {});

  // Whether to write the line `text` now: none while it is a counted repeat,
  // else how many repeats were counted since its last line.
  std::optional<uint64_t> admit(std::string_view text);

 private:
  const std::chrono::milliseconds interval_;
  const Now now_;
  runtime::Mutex mutex_;
  std::string last_ GUARDED_BY(mutex_);
  Clock::time_point written_at_ GUARDED_BY(mutex_);
  uint64_t repeats_ GUARDED_BY(mutex_) = 0;
  bool any_ GUARDED_BY(mutex_) = false;
};

// The suffix a line written after counted repeats carries: empty for none,
// else " (repeated N times in the last S s)".
std::string repeats_note(uint64_t repeats, std::chrono::milliseconds interval = RepeatedLine::kInterval);

}  // namespace orvane::log
