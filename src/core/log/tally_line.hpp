// One line per interval for a flood of refusals, counted by reason.
//
// A listener that refuses hostile connections would write a line per
// connection, and a peer that opens and closes them by the thousand could
// fill a disk. The first refusal is summarised at once (an operator with a
// wrong token sees it without waiting); the later ones are counted per reason
// and summarised when the interval since the last summary has passed, with
// the last peer's address. What is counted when the owner stops is summarised
// with `due(true)`.
//
//   quiet --add()--> summary at once (1 counted), counting
//   counting --add() within the interval--> counted only
//   counting --add() or due() after the interval--> summary of the counts
//   counting --due(true)--> summary of the counts; nothing counted: none
//
// At most kMaxReasons distinct reasons are kept per summary (the rest are
// counted together), each cut to kMaxReasonBytes, so neither the count of
// lines nor their length follows what a peer sends.
//
// Thread-safety: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::log {

class TallyLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{10'000};
  static constexpr size_t kMaxReasons = 8;
  static constexpr size_t kMaxReasonBytes = 200;

  struct Summary {
    uint64_t total = 0;
    std::string last_from;
    // "reason (count); other reason (count)", in the order first seen.
    std::string reasons;
  };

  explicit TallyLine(std::chrono::milliseconds interval = kInterval, Now now = {});

  // Counts one refusal; the summary to write now, when one is due.
  std::optional<Summary> add(std::string_view from, std::string_view reason);
  // The summary of what is counted when it is due (always, with `force`);
  // none when nothing is counted.
  std::optional<Summary> due(bool force = false);

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  std::optional<Summary> take_if_due(bool force, Clock::time_point now) REQUIRES(mutex_);

  const std::chrono::milliseconds interval_;
  const Now now_;
  runtime::Mutex mutex_;
  // State below is protected by mutex_.
  std::vector<std::pair<std::string, uint64_t>> reasons_ GUARDED_BY(mutex_);
  uint64_t others_ GUARDED_BY(mutex_) = 0;  // refusals beyond kMaxReasons distinct reasons
  uint64_t total_ GUARDED_BY(mutex_) = 0;
  std::string last_from_ GUARDED_BY(mutex_);
  std::optional<Clock::time_point> summarised_at_ GUARDED_BY(mutex_);
};

}  // namespace orvane::log
