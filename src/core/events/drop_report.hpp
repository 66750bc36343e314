// The drop summaries of one sink: one line per interval with the drops of a
// full buffer, the rejections and the failures counted since the last line.
//
// Both sides of the sink write them. The delivery thread writes a summary
// when one falls due while it waits for events or between batches; but a
// sink whose address black-holes packets keeps that thread inside one
// delivery attempt and its back-off for the whole outage, while the full
// buffer drops every event emitted. So emit also writes the summary when it
// is due, after a drop it counted: the lines keep coming on their interval
// whatever the delivery thread is doing.
//
//   nothing unreported --a drop is counted--> due at once (first line) or at
//       the last line + interval
//   due --report() from either side--> written; nothing unreported
//
// Thread-safety: safe from any thread. report_if_due() never waits: it
// gives way when another thread is writing the summary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::events {

struct SinkStats;

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;

  DropReport(std::string sink_name, std::chrono::milliseconds interval);

  // Keeps the reason of the latest rejection or failure for the next line.
  void note_reason(std::string reason);
  // When the next summary is due; none while every drop is reported.
  std::optional<Clock::time_point> next_due(const SinkStats& stats);
  // Writes the summary when it is due, or at once with `force` (when there
  // is anything to report).
  void report(const SinkStats& stats, bool force);
  // The publishing side's call: cheap until the interval is over, and
  // skipped while another thread writes the summary.
  void report_if_due(const SinkStats& stats);

 private:
  struct Counts {
    uint64_t buffer_full = 0, rejected = 0, failed = 0;
    uint64_t total() const { return buffer_full + rejected + failed; }
    friend bool operator==(const Counts&, const Counts&) = default;
  };
  static Counts counts_of(const SinkStats& stats);
  std::optional<Clock::time_point> next_due_locked(const SinkStats& stats) const REQUIRES(mutex_);
  void report_locked(const SinkStats& stats, bool force) REQUIRES(mutex_);

  const std::string name_;
  const std::chrono::milliseconds interval_;
  // No line may be written before this time (steady clock ticks); read
  // without the mutex by report_if_due().
  std::atomic<Clock::rep> quiet_until_{0};
  runtime::Mutex mutex_;
  // State below is protected by mutex_.
  Counts reported_ GUARDED_BY(mutex_);
  std::optional<Clock::time_point> last_line_ GUARDED_BY(mutex_);
  std::string last_reason_ GUARDED_BY(mutex_);
};

}  // namespace orvane::events
